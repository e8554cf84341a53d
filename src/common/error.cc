/*
 * Gives each error kind its display text and turns an errno value into an Error, pairing the
 * closest kind with the caller's context and the system's reason.
 */
#include "common/error.h"

#include <cstring>

namespace zarn {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::InvalidInput: return "invalid input";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::WouldBlock: return "would block";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::UnexpectedEof: return "unexpected end of input";
    case ErrorKind::Io: return "I/O error";
    case ErrorKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new kind lacks a case.
  return "other";
}

Error os_error(std::string_view what, int errnum) {
  // Codes not listed below, such as EACCES, keep this kind.
  ErrorKind kind = ErrorKind::Io;
  switch (errnum) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EEXIST: kind = ErrorKind::AlreadyExists; break;
    case EWOULDBLOCK: kind = ErrorKind::WouldBlock; break;
    case EINTR: kind = ErrorKind::Interrupted; break;
    case ENOMEM: kind = ErrorKind::OutOfMemory; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    default: break;
  }
  std::string msg(what);
  // With an empty `what` the message is the bare reason, which map_whole_file relies on.
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(errnum);
  return Error(kind, std::move(msg));
}

}  // namespace zarn
