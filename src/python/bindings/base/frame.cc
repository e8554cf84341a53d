/*
 * Carries a Python call into a method body and its outcome back out. MethodGroup::install puts
 * descriptors on the type; a call with parameters then goes through match_arguments, which fills
 * one slot per parameter, and on to run_method, which runs the body and turns what it throws into
 * a pending Python error and a NULL return. Bodies turn slots into C++ values with the arg_
 * functions, which fail by throwing and so rely on run_method's handlers. match_arguments runs
 * before those handlers are in place and reports by returning false.
 */
#include "python/bindings/base/frame.h"

#include <exception>
#include <string>

#include "common/format.h"
#include "python/bindings/base/conversions.h"
#include "python/bindings/base/storage_object.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

// Joins names the way Python's own message does: 'a' for one, 'a' and 'b' for two, 'a', 'b', and
// 'c' for three.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// The constant false lets match_arguments set the error and leave in one return statement.
bool set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Re-raises a pending TypeError with the argument prefix; other errors pass.
[[noreturn]] void rethrow_with_prefix(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    // Takes the exception out of the thread state, so PyObject_Str runs with no error pending.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* text = PyObject_Str(exc);
    std::string message = text ? PyUnicode_AsUTF8(text) : "";
    Py_XDECREF(text);
    // The prefixed error is a new exception object, so an explicit cause has to be moved over or
    // it would be lost. PyException_SetCause takes over the reference obtained here.
    PyObject* cause = PyException_GetCause(exc);
    PyErr_SetString(PyExc_TypeError, format("argument '{}': {}", name, message).c_str());
    if (cause) {
      PyObject* fresh = PyErr_GetRaisedException();
      PyException_SetCause(fresh, cause);
      PyErr_SetRaisedException(fresh);
    }
    Py_DECREF(exc);
  }
  throw_pending();
}

}  // namespace

// Places positional arguments first, then keywords, then checks for gaps. The slots in `out` must
// arrive null, because null is what marks a parameter as not yet given.
bool match_arguments(std::string_view function, const Param* params, int count, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (nargs > count) {
    // Counting stops at the first optional parameter, so required ones must come first in a spec.
    // With two required, one optional and five given, the message says "takes from 2 to 3
    // positional arguments but 5 were given".
    int required = 0;
    while (required < count && !params[required].optional) ++required;
    const char* verb = nargs == 1 ? "was" : "were";
    if (required == count)
      return set_type_error(format("{} takes {} positional arguments but {} {} given", function, count, nargs, verb));
    return set_type_error(
        format("{} takes from {} to {} positional arguments but {} {} given", function, required, count, nargs, verb));
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int p = 0; p < count; ++p) {
        if (PyUnicode_EqualToUTF8(key, params[p].name)) {
          slot = p;
          break;
        }
      }
      const char* key_text = PyUnicode_AsUTF8(key);
      if (!key_text) return false;
      if (slot < 0) return set_type_error(format("{} got an unexpected keyword argument '{}'", function, key_text));
      // The slot may have been filled by position or by an earlier keyword.
      if (out[slot]) return set_type_error(format("{} got multiple values for argument '{}'", function, key_text));
      // The fast-call vector holds the keyword values right after the positional ones, in the
      // order of kwnames.
      out[slot] = args[nargs + k];
    }
  }
  std::vector<const char*> missing;
  for (int p = 0; p < count; ++p) {
    if (!out[p] && !params[p].optional) missing.push_back(params[p].name);
    // An explicit None becomes an absent slot only where the default text is "None". For a default
    // such as "10" it stays Py_None and reaches the body, as it does for a required parameter.
    if (out[p] == Py_None && params[p].optional && std::string_view(params[p].default_text) == "None")
      out[p] = nullptr;
  }
  if (!missing.empty()) {
    return set_type_error(format("{} missing {} required positional {}: {}", function, missing.size(),
                                 missing.size() == 1 ? "argument" : "arguments", quoted_names(missing)));
  }
  return true;
}

// The static keeps its reference for good, so callers get a borrowed pointer. With BaseException
// as the base, a plain `except Exception` does not catch it.
PyObject* fatal_error_type() {
  static PyObject* type = [] {
    return PyErr_NewExceptionWithDoc("zarndb._core.FatalError",
                                     "An internal fatal error inside the engine binding.", PyExc_BaseException,
                                     nullptr);
  }();
  return type;
}

PyObject* run_method(PyObject* self, const MethodSpec& spec, PyObject* const* slots) {
  ZarnStorage* storage = storage_of(self);
  if (!storage) {
    PyErr_SetString(PyExc_TypeError, cannot_convert(self, "ZarnStorage").c_str());
    return nullptr;
  }
  // The caller's reference keeps `self` alive; the extra one covers bodies
  // that drop references to it while the lock is released.
  Py_INCREF(self);
  PyObject* result = nullptr;
  try {
    // `slots` is null for a method without parameters, so such a body must not read it.
    result = spec.body(*storage, slots);
  } catch (nb::python_error& e) {
    // Puts the error back into the thread state, where Python looks for it after a NULL return.
    e.restore();
  } catch (nb::builtin_exception& e) {
    // This handler must precede the std::exception one, which would also match and report a
    // FatalError.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (std::exception& e) {
    PyErr_SetString(fatal_error_type(), e.what());
  } catch (...) {
    PyErr_SetString(fatal_error_type(), "an internal fatal error occurred");
  }
  Py_DECREF(self);
  return result;
}

// Relies on add() having pushed to specs_ and funcs_ in step, so that index i names the same
// method in both.
void MethodGroup::install(nb::handle type) const {
  for (size_t i = 0; i < specs_.size(); ++i) {
    const MethodSpec& s = *specs_[i];
    std::string params = "$self";
    for (int p = 0; p < s.param_count; ++p) {
      params += ", ";
      params += s.params[p].name;
      if (s.params[p].optional) {
        params += "=";
        params += s.params[p].default_text;
      }
    }
    // Python splits a docstring of this form at the "--" line and shows the first part as the
    // signature, for example name($self, a, b=None). The descriptor keeps pointing at the
    // definition and the definition at this text, so neither is freed.
    auto* doc = new std::string(format("{}({})\n--\n\n{}", s.name, params, s.doc));
    auto* def = new PyMethodDef{s.name, funcs_[i], s.param_count == 0 ? METH_NOARGS : METH_FASTCALL | METH_KEYWORDS,
                                doc->c_str()};
    PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), def);
    if (!descr || PyObject_SetAttrString(type.ptr(), s.name, descr) != 0) {
      Py_XDECREF(descr);
      throw nb::python_error();
    }
    Py_DECREF(descr);
  }
}

// nanobind::python_error needs a pending Python error to pick up, so a SystemError is supplied
// when there is none.
void throw_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

// Serves the building of error messages, so a failure to read the name is cleared and "object" is
// used instead.
std::string type_name(PyObject* obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

std::string cannot_convert(PyObject* obj, std::string_view expected) {
  return format("'{}' object cannot be converted to '{}'", type_name(obj), expected);
}

// The view points into UTF-8 text cached inside the str, so it is valid only while that object
// lives. A str that cannot be encoded, such as one with a lone surrogate, throws.
std::optional<std::string_view> text_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!p) throw_pending();
  return std::string_view(p, static_cast<size_t>(n));
}

// Passing 5 for `table` gives "argument 'table': 'int' object cannot be converted to 'PyString'".
std::string arg_text(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "PyString")));
  return std::string(*text_view(obj));
}

int64_t arg_i64(PyObject* obj, const char* name) {
  long long v = PyLong_AsLongLong(obj);
  // -1 is both a legal value and the failure mark, so only a pending error tells them apart. An
  // OverflowError passes on without the argument prefix.
  if (v == -1 && PyErr_Occurred()) rethrow_with_prefix(name);
  return v;
}

uint64_t arg_u64(PyObject* obj, const char* name) {
  // PyLong_AsUnsignedLongLong accepts only real ints, so objects with __index__ are converted
  // first. A negative number then fails with OverflowError.
  PyObject* index = PyNumber_Index(obj);
  if (!index) rethrow_with_prefix(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_with_prefix(name);
  return v;
}

double arg_f64(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) rethrow_with_prefix(name);
  return v;
}

bool py_bool_value(PyObject* obj, bool& value) {
  if (obj == Py_True || obj == Py_False) {
    value = obj == Py_True;
    return true;
  }
  // NumPy's boolean scalar ("numpy.bool" / "numpy.bool_").
  PyTypeObject* t = Py_TYPE(obj);
  // Matching by type name recognises the NumPy scalar without needing NumPy's headers or an
  // import.
  std::string_view tn = t->tp_name ? t->tp_name : "";
  if (tn == "numpy.bool" || tn == "numpy.bool_") {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      PyErr_Clear();
      return false;
    }
    value = truth == 1;
    return true;
  }
  return false;
}

// The ints 0 and 1 are refused, as are other merely truthy objects.
bool arg_bool(PyObject* obj, const char* name) {
  bool v = false;
  if (!py_bool_value(obj, v)) raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "PyBool")));
  return v;
}

// Hands back the same borrowed reference; subclasses of dict pass too.
PyObject* arg_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "PyDict")));
  return obj;
}

PyObject* arg_list(PyObject* obj, const char* name) {
  if (!PyList_Check(obj)) raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "PyList")));
  return obj;
}

namespace {

// Walks a sequence argument (never a str) with the iterator protocol.
template <class F>
void for_each_sequence_item(PyObject* obj, const char* name, F&& each) {
  // `each` returns false only with a Python error set, which is then rethrown under the argument's
  // name. Sets, dicts and generators fail the sequence check although they can be iterated.
  if (PyUnicode_Check(obj)) raise_type_error(format("argument '{}': Can't extract `str` to `Vec`", name));
  if (!PySequence_Check(obj)) raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "Sequence")));
  PyObject* it = PyObject_GetIter(obj);
  if (!it) rethrow_with_prefix(name);
  while (PyObject* item = PyIter_Next(it)) {
    bool ok = each(item);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      rethrow_with_prefix(name);
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on failure, so the error state has to be checked
  // after the loop.
  if (PyErr_Occurred()) rethrow_with_prefix(name);
}

// Only guides a reserve, so a failing length counts as 0 and its error is dropped.
Py_ssize_t size_hint(PyObject* obj) {
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return n;
}

}  // namespace

std::vector<int64_t> arg_i64_list(PyObject* obj, const char* name) {
  // A byte string is a sequence of small ints, never meant as ids.
  if (PyBytes_Check(obj) || PyByteArray_Check(obj))
    raise_type_error(format("argument '{}': {}", name, cannot_convert(obj, "a sequence of ints")));
  std::vector<int64_t> out;
  if (!PyUnicode_Check(obj) && PySequence_Check(obj)) out.reserve(static_cast<size_t>(size_hint(obj)));
  for_each_sequence_item(obj, name, [&](PyObject* item) {
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
  return out;
}

std::vector<double> arg_f64_list(PyObject* obj, const char* name) {
  std::vector<double> out;
  for_each_sequence_item(obj, name, [&](PyObject* item) {
    double v = PyFloat_AsDouble(item);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out.push_back(v);
    return true;
  });
  return out;
}

std::vector<std::string> arg_text_list(PyObject* obj, const char* name) {
  std::vector<std::string> out;
  for_each_sequence_item(obj, name, [&](PyObject* item) {
    auto text = text_view(item);
    if (!text) {
      PyErr_SetString(PyExc_TypeError, cannot_convert(item, "PyString").c_str());
      return false;
    }
    // Copied because the view would dangle once the walk drops its reference to the item.
    out.emplace_back(*text);
    return true;
  });
  return out;
}

}  // namespace zarn::python
