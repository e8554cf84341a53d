// Precompiled header of the C++ tests: the engine's heavy headers and the
// test framework, which every test file includes.
#pragma once

#include "common/pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
