// "{}" templates: the engine's messages are written as templates with
// positional placeholders filled in order.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace zarn {

namespace detail {

inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void append_arg(std::string& out, char v) { out.push_back(v); }
inline void append_arg(std::string& out, bool v) { out.append(v ? "true" : "false"); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void append_arg(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest round-trip text, never in exponent notation.
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);

template <class T>
  requires std::is_floating_point_v<T>
void append_arg(std::string& out, T v) {
  append_float(out, v);
}

template <class T>
  requires requires(const T& t) { t.to_string(); }
void append_arg(std::string& out, const T& v) {
  out.append(v.to_string());
}

inline void format_rest(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void format_rest(std::string& out, std::string_view tmpl, const First& first, const Rest&... rest) {
  size_t pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, pos));
  append_arg(out, first);
  format_rest(out, tmpl.substr(pos + 2), rest...);
}

}  // namespace detail

// A value quoted in a message: NUL bytes shown as "\\0", and cut after
// `limit` bytes (at a UTF-8 character boundary) with "..." so that a huge
// name or text never makes a huge message.
std::string excerpt(std::string_view text, size_t limit = 80);

// Replaces each "{}" of the template with the next argument.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  detail::format_rest(out, tmpl, args...);
  return out;
}

}  // namespace zarn
