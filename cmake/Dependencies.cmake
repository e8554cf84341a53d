# Third-party libraries: Arrow C++ from the pyarrow wheel, everything else
# from Debian's -dev packages. Everything the engine links hangs off the
# interface target zarn_deps.

find_package(Python 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT COMMAND_ERROR_IS_FATAL ANY)
find_package(nanobind CONFIG REQUIRED)

# pyarrow ships the Arrow headers and shared libraries; the symlinks give the
# unversioned names the linker looks for.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.get_include()); print(pa.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pa_out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 PYARROW_INCLUDE_DIR)
list(GET _pa_out 1 PYARROW_LIB_DIR)

function(zarn_import_arrow_lib target libname)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${PYARROW_LIB_DIR}/lib${libname}.so"
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endfunction()
zarn_import_arrow_lib(zarn::arrow arrow)
zarn_import_arrow_lib(zarn::arrow_compute arrow_compute)
zarn_import_arrow_lib(zarn::parquet parquet)
zarn_import_arrow_lib(zarn::arrow_flight arrow_flight)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
find_package(mimalloc REQUIRED)
find_package(GTest REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(roaring REQUIRED)
find_package(asmjit REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# RE2 stays private to our binaries: pyarrow's libarrow_compute exports another
# RE2 version under the same symbol names, and calls bound across the two crash.
# Executables take Debian's static libre2.a with its symbols kept out of the
# dynamic symbol table. A shared module cannot (libre2.a is PIE code with
# local-exec TLS), so the module links libre2.so ahead of Arrow, and
# zarndb/__init__.py loads pyarrow.compute before the module, which binds
# Arrow's references to its own copy first.
find_library(RE2_STATIC_LIB NAMES libre2.a REQUIRED)
find_library(RE2_SHARED_LIB NAMES libre2.so REQUIRED)
add_library(zarn_re2 INTERFACE)
set(_zarn_is_exe "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
target_link_libraries(zarn_re2 INTERFACE "$<IF:${_zarn_is_exe},${RE2_STATIC_LIB},${RE2_SHARED_LIB}>" Threads::Threads)
target_link_options(zarn_re2 INTERFACE "$<${_zarn_is_exe}:LINKER:--exclude-libs,libre2.a>")

add_library(zarn_deps INTERFACE)
target_link_libraries(zarn_deps INTERFACE
  zarn_re2  # ahead of Arrow: RE2's references must resolve to our RE2
  zarn::arrow zarn::arrow_compute zarn::parquet zarn::arrow_flight
  ZLIB::ZLIB
  PkgConfig::LZ4
  PkgConfig::ZSTD
  TBB::tbb
  nlohmann_json::nlohmann_json
  ZLIB::ZLIB
  OpenSSL::Crypto
  ICU::uc
  roaring::roaring
  ${CMAKE_DL_LIBS}
  Threads::Threads)
