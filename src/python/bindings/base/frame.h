// The call frame of every Python-visible method of the storage class.
//
// Methods are CPython method descriptors with the fast calling convention, so
// a call matches its arguments straight from the argument vector (no tuple or
// dict is built) and the argument errors read as Python's own. A body runs
// with the interpreter lock held, converts its arguments with the helpers
// below (TypeErrors carry the "argument '<name>': " prefix), and raises by
// throwing nanobind::python_error with the Python error set; the frame turns
// that into a NULL return. Any other C++ exception is an internal fatal error
// and leaves as FatalError, which derives from BaseException.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

namespace zarn::python {

class ZarnStorage;

inline constexpr int kMaxParams = 8;

struct Param {
  const char* name;
  bool optional = false;            // has a default
  const char* default_text = "None";  // an explicit None counts as absent only for None
};

// A body gets the instance and one slot per parameter (nullptr when absent)
// and answers a new reference.
using MethodBody = PyObject* (*)(ZarnStorage& self, PyObject* const* args);

struct MethodSpec {
  const char* name;
  const Param* params;
  int param_count;
  MethodBody body;
  const char* doc = "";
};

// Fills `out` (kMaxParams slots) from the fast-call arguments; false with a
// TypeError set when they do not match the parameters.
bool match_arguments(std::string_view function, const Param* params, int count, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// Runs the body for the instance `self`, converting C++ exceptions.
PyObject* run_method(PyObject* self, const MethodSpec& spec, PyObject* const* slots);

template <const MethodSpec& S>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* slots[kMaxParams] = {};
  static const std::string function = std::string("ZarnStorage.") + S.name + "()";
  if (!match_arguments(function, S.params, S.param_count, args, PyVectorcall_NARGS(nargsf), kwnames, slots))
    return nullptr;
  return run_method(self, S, slots);
}

template <const MethodSpec& S>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return run_method(self, S, nullptr);
}

// The method definitions of one group, kept for the life of the process.
class MethodGroup {
 public:
  template <const MethodSpec& S>
  MethodGroup& add() {
    specs_.push_back(&S);
    if (S.param_count == 0)
      funcs_.push_back(reinterpret_cast<PyCFunction>(&noargs_method<S>));
    else
      funcs_.push_back(reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_method<S>)));
    return *this;
  }
  // Adds a method descriptor per method to the type.
  void install(nanobind::handle type) const;

 private:
  std::vector<const MethodSpec*> specs_;
  std::vector<PyCFunction> funcs_;
};

// Raises the pending Python error as a C++ exception (for the frame).
[[noreturn]] void throw_pending();
// Sets a Python exception and throws.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);

// "'{}' object cannot be converted to '{}'" with the object's type name.
std::string cannot_convert(PyObject* obj, std::string_view expected);
std::string type_name(PyObject* obj);

// Argument conversions. Each TypeError carries "argument '<name>': ".
std::string arg_text(PyObject* obj, const char* name);
int64_t arg_i64(PyObject* obj, const char* name);
uint64_t arg_u64(PyObject* obj, const char* name);
double arg_f64(PyObject* obj, const char* name);
bool arg_bool(PyObject* obj, const char* name);
PyObject* arg_dict(PyObject* obj, const char* name);
PyObject* arg_list(PyObject* obj, const char* name);
// Any sequence but a str, each item an integer.
std::vector<int64_t> arg_i64_list(PyObject* obj, const char* name);
// Any sequence but a str, each item converted to a float.
std::vector<double> arg_f64_list(PyObject* obj, const char* name);
// Any sequence but a str, each item a str.
std::vector<std::string> arg_text_list(PyObject* obj, const char* name);

// Text of a str (UTF-8), or nullopt without raising when it is not one.
std::optional<std::string_view> text_view(PyObject* obj);

// True for Python and NumPy booleans; sets `value`.
bool py_bool_value(PyObject* obj, bool& value);

// The exception class of internal fatal errors (created on first use).
PyObject* fatal_error_type();

}  // namespace zarn::python
