// The engine's one error type: a kind plus a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/format.h"

namespace zarn {

// Kinds shared by every layer. Python conversion maps them to exception types
// in the binding layer only.
enum class ErrorKind : uint8_t {
  NotFound,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  WouldBlock,
  NotConnected,
  Interrupted,
  Unsupported,
  OutOfMemory,
  UnexpectedEof,
  Io,     // an operating-system failure (open, read, write, sync, rename, ...)
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  // Builds the message from a "{}" template.
  template <class... Args>
  static Error make(ErrorKind k, std::string_view tmpl, const Args&... args) {
    return Error(k, zarn::format(tmpl, args...));
  }

  const std::string& what() const { return message; }
  bool operator==(const Error& o) const { return kind == o.kind && message == o.message; }
};

// Short constructors for the common kinds.
template <class... A> Error invalid_data(std::string_view t, const A&... a) { return Error::make(ErrorKind::InvalidData, t, a...); }
template <class... A> Error invalid_input(std::string_view t, const A&... a) { return Error::make(ErrorKind::InvalidInput, t, a...); }
template <class... A> Error not_found(std::string_view t, const A&... a) { return Error::make(ErrorKind::NotFound, t, a...); }
template <class... A> Error already_exists(std::string_view t, const A&... a) { return Error::make(ErrorKind::AlreadyExists, t, a...); }
template <class... A> Error unsupported(std::string_view t, const A&... a) { return Error::make(ErrorKind::Unsupported, t, a...); }
template <class... A> Error not_connected(std::string_view t, const A&... a) { return Error::make(ErrorKind::NotConnected, t, a...); }
template <class... A> Error unexpected_eof(std::string_view t, const A&... a) { return Error::make(ErrorKind::UnexpectedEof, t, a...); }
template <class... A> Error other_error(std::string_view t, const A&... a) { return Error::make(ErrorKind::Other, t, a...); }

// An operating-system failure: the message ends with strerror(errnum).
Error os_error(std::string_view what, int errnum);

}  // namespace zarn
