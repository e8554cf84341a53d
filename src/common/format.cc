/*
 * Renders floating-point values without exponents and shortens text for messages. Both
 * append_float overloads share append_plain, which takes the shortest round-trip digits and moves
 * the decimal point itself.
 */
#include "common/format.h"

#include <cmath>
#include <cstdlib>

namespace zarn::detail {

namespace {

// Turns to_chars' shortest form ("1e+20", "1.5e-07") into plain digits.
template <class F>
void append_plain(std::string& out, F v) {
  // The sign of a NaN is dropped.
  if (std::isnan(v)) { out.append("NaN"); return; }
  if (std::isinf(v)) { out.append(v < 0 ? "-inf" : "inf"); return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  if (e == std::string_view::npos) { out.append(s); return; }
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  int point = 0;  // digits before the decimal point in mant
  size_t dot = mant.find('.');
  if (dot == std::string_view::npos) { digits = std::string(mant); point = (int)mant.size(); }
  else { digits = std::string(mant.substr(0, dot)) + std::string(mant.substr(dot + 1)); point = (int)dot; }
  // "1.5e-07" has digits "15" and point 1, now -6, giving "0.", six zeros and "15"; "1e+20"
  // reaches point 21, so 20 zeros follow the "1".
  point += exp;
  if (neg) out.push_back('-');
  if (point <= 0) {
    out.append("0.");
    out.append(size_t(-point), '0');
    out.append(digits);
  } else if (point >= (int)digits.size()) {
    out.append(digits);
    out.append(size_t(point - (int)digits.size()), '0');
  } else {
    out.append(digits.substr(0, point));
    out.push_back('.');
    out.append(digits.substr(point));
  }
}

}  // namespace

void append_float(std::string& out, double v) { append_plain(out, v); }
// Kept apart from double: 0.1f widened first would print as 0.10000000149011612.
void append_float(std::string& out, float v) { append_plain(out, v); }

}  // namespace zarn::detail

namespace zarn {

// The limit counts input bytes, so escaped NULs and the dots can make the result longer.
std::string excerpt(std::string_view text, size_t limit) {
  bool cut = false;
  if (text.size() > limit) {
    // Index `limit` is valid here, as the text is longer. With limit 2, "aé" is three bytes and
    // index 2 is a continuation byte, so the cut falls to 1 and leaves "a...".
    size_t end = limit;
    // Back up over continuation bytes so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace zarn
