#include "python/bindings/base/interrupts.h"

#include <Python.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zarn::python {

namespace {

std::atomic<uint64_t> sigint_count{0};
struct sigaction python_handler;  // the handler ours passes the signal on to

void on_sigint(int sig, siginfo_t* info, void* context) {
  sigint_count.fetch_add(1, std::memory_order_relaxed);
  if (python_handler.sa_flags & SA_SIGINFO) {
    python_handler.sa_sigaction(sig, info, context);
  } else if (python_handler.sa_handler != SIG_IGN && python_handler.sa_handler != SIG_DFL) {
    python_handler.sa_handler(sig);
  }
}

bool is_ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == &on_sigint; }

// Puts our handler in front of the current one. Python may replace it at
// any time (signal.signal); the next look chains again. Only the main
// thread calls this, with the interpreter lock held, so two calls never
// race, and our handler is not installed while `python_handler` changes.
bool chain_sigint() {
  struct sigaction current{};
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  if (is_ours(current)) return true;
  const bool function = (current.sa_flags & SA_SIGINFO) ||
                        (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
  // Ignored or the default action: Ctrl-C is not Python's to raise.
  if (!function) return false;
  python_handler = current;
  struct sigaction ours = current;
  ours.sa_flags |= SA_SIGINFO;
  ours.sa_sigaction = &on_sigint;
  return sigaction(SIGINT, &ours, nullptr) == 0;
}

bool on_main_thread() {
  static const unsigned long main_ident = [] {
    unsigned long ident = 0;
    if (PyObject* threading = PyImport_ImportModule("threading")) {
      if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
        if (PyObject* id = PyObject_GetAttrString(main, "ident")) {
          ident = PyLong_AsUnsignedLong(id);
          Py_DECREF(id);
        }
        Py_DECREF(main);
      }
      Py_DECREF(threading);
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return ident;
  }();
  return main_ident != 0 && PyThread_get_thread_ident() == main_ident;
}

}  // namespace

std::shared_ptr<CancelToken> interrupt_token() {
  if (!on_main_thread()) return nullptr;
  // Calls come often and fast (point reads take microseconds): the handler
  // is looked at again only every tenth of a second, and one token serves
  // every call until a signal has moved the counter (only the counter ever
  // cancels it, and only the main thread, holding the lock, gets here).
  static bool chained = false;
  static std::chrono::steady_clock::time_point checked{};
  static std::shared_ptr<CancelToken> token;
  const auto now = std::chrono::steady_clock::now();
  if (now - checked >= std::chrono::milliseconds(100)) {
    chained = chain_sigint();
    checked = now;
  }
  if (!chained) return nullptr;
  if (!token || token->cancelled()) {
    token = std::make_shared<CancelToken>();
    token->follow_counter(sigint_count);
  }
  return token;
}

bool take_pending_interrupt() { return PyErr_CheckSignals() != 0; }

}  // namespace zarn::python
