#include "base/debug_str.h"

#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

// Decodes one UTF-8 sequence at `pos`; returns the code point and advances `pos`. An invalid
// byte decodes as itself (0x80..0xFF) so it is shown escaped rather than lost.
std::uint32_t next_code_point(std::string_view s, std::size_t& pos, bool& valid) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  valid = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    valid = false;
    return b0;
  }
  std::uint32_t cp = b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b >> 6) != 0x2) {
      ++pos;
      valid = false;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;       // C0, DEL, C1 controls
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F)) return false;  // soft hyphen, zero-width
  if (cp >= 0x2028 && cp <= 0x202E) return false;                  // separators, bidi controls
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  return cp <= 0x10FFFF;
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    bool valid = true;
    std::uint32_t cp = next_code_point(text, pos, valid);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (valid && printable(cp)) {
      out.append(text.substr(start, pos - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "\\u{%x}", cp);
      out += buf;
    }
  }
  out.push_back('"');
}

std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_str(out, text);
  return out;
}

}  // namespace qv
