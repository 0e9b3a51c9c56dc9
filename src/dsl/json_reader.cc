/*
 * Parses one strict JSON document from a byte view into an nlohmann::json value, or fails with a
 * message giving line and column. parse_json_strict builds a fresh Reader, whose parse_document
 * calls parse_value. parse_value dispatches on the first non-blank byte to the literal, number,
 * string, array and object readers, and arrays and objects recurse back into parse_value. All
 * readers share one cursor, pos_, into text the Reader does not own, while depth_ counts open
 * containers so deep nesting ends in an error before the stack runs out. Each fault returns at
 * once through the Result/Status macros, so nothing after it is read.
 */
#include "dsl/json_reader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace qv {

namespace {

using nlohmann::json;

// The 128th container opened while 127 are still open fails, because enter increments depth_
// before comparing: 127 nested '[' parse, 128 do not.
constexpr int kMaxDepth = 128;

// A recursive-descent reader over bytes. `pos_` is the index of the next unread byte. Faults are
// positioned either at the last byte consumed (`fail`) or at the byte just looked at but not
// consumed (`fail_peek`); both report the line and the number of bytes of that line up to and
// including that byte.
class Reader {
 public:
  // Only a view is kept, so the text must outlive the Reader; parse_json_strict keeps it alive for
  // the whole parse.
  explicit Reader(std::string_view text) : s_(text) {}

  // parse_value skips blanks before the value and this method skips those after it, so " 1 "
  // succeeds while "1 2" fails at the 2.
  Result<json> parse_document() {
    auto value = parse_value();
    if (!value.ok()) return value;
    if (auto c = skip_blanks()) return fail_peek("trailing characters");
    return value;
  }

 private:
  // Bytes come back unsigned so that bytes 0x80 and above compare as large values in range checks
  // rather than as negative chars.
  std::optional<unsigned char> peek() const {
    if (pos_ < s_.size()) return static_cast<unsigned char>(s_[pos_]);
    return std::nullopt;
  }
  std::optional<unsigned char> next() {
    if (pos_ < s_.size()) return static_cast<unsigned char>(s_[pos_++]);
    return std::nullopt;
  }
  // Stops on the first non-blank byte without consuming it and returns it, or nullopt at end of
  // text.
  std::optional<unsigned char> skip_blanks() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return std::nullopt;
  }

  Error fault_at(std::string_view what, std::size_t index) const {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error(std::string(what) + " at line " + std::to_string(line) + " column " +
                 std::to_string(index - line_start));
  }
  Error fail(std::string_view what) const { return fault_at(what, pos_); }
  // Clamped to the text size so that a peek at end of text reports the column just past the last
  // byte.
  Error fail_peek(std::string_view what) const { return fault_at(what, std::min(s_.size(), pos_ + 1)); }

  // Only the literal letters, '-' and '"' are consumed here. '[' and '{' are left for parse_array
  // and parse_object, which consume them after their depth check, and a leading digit is left for
  // parse_number so it can record where the number starts.
  Result<json> parse_value() {
    auto c = skip_blanks();
    if (!c) return fail_peek("EOF while parsing a value");
    switch (*c) {
      // "nul" ends with the EOF fault and "nux" with expected ident, both positioned at the last
      // byte read by parse_ident.
      case 'n': ++pos_; QV_TRY(parse_ident("ull")); return json(nullptr);
      case 't': ++pos_; QV_TRY(parse_ident("rue")); return json(true);
      case 'f': ++pos_; QV_TRY(parse_ident("alse")); return json(false);
      case '-': ++pos_; return parse_number(false);
      case '"': {
        ++pos_;
        QV_ASSIGN_OR_RETURN(std::string s, parse_string());
        return json(std::move(s));
      }
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        if (*c >= '0' && *c <= '9') return parse_number(true);
        return fail_peek("expected value");
    }
  }

  Status parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) return fail("EOF while parsing a value");
      if (*c != static_cast<unsigned char>(expected)) return fail("expected ident");
    }
    return ok_status();
  }

  // Numbers: integers stay integers while they fit (u64 when non-negative, i64 when negative);
  // fractions, exponents and larger integers become doubles. A double that overflows is an error.
  Result<json> parse_number(bool positive) {
    // A negative number starts one byte back, at the '-' consumed by parse_value, so the text
    // given to from_chars or strtod carries the sign.
    std::size_t start = positive ? pos_ : pos_ - 1;
    auto first = next();
    if (!first) return fail("EOF while parsing a value");
    bool is_float = false;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the second digit, and
    // after '-' any non-digit such as "-x" fails in the final else.
    if (*first == '0') {
      if (auto c = peek(); c && *c >= '0' && *c <= '9') return fail_peek("invalid number");
    } else if (*first >= '1' && *first <= '9') {
      while (auto c = peek()) {
        if (*c < '0' || *c > '9') break;
        ++pos_;
      }
    } else {
      return fail("invalid number");
    }
    if (auto c = peek(); c && *c == '.') {
      is_float = true;
      ++pos_;
      bool digit = false;
      while (auto d = peek()) {
        if (*d < '0' || *d > '9') break;
        ++pos_;
        digit = true;
      }
      // "1." at end of text and "1.e5" both fail here, because at least one digit must follow the
      // point.
      if (!digit) return peek() ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    }
    if (auto c = peek(); c && (*c == 'e' || *c == 'E')) {
      is_float = true;
      ++pos_;
      // The exponent sign is optional, but a digit must follow it, so "1e" and "1e+" fail.
      if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) ++pos_;
      auto d = next();
      if (!d) return fail("EOF while parsing a value");
      if (*d < '0' || *d > '9') return fail("invalid number");
      while (auto more = peek()) {
        if (*more < '0' || *more > '9') break;
        ++pos_;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // from_chars fails on overflow, so an integer outside the u64 or i64 range falls through to
    // the double path: "18446744073709551616" and "-9223372036854775809" both become doubles.
    if (!is_float) {
      if (positive) {
        std::uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc()) return json(u);
      } else {
        std::int64_t i = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), i);
        if (r.ec == std::errc()) {
          if (i == 0) return json(std::uint64_t{0});  // "-0" is the integer zero
          return json(i);
        }
      }
    }
    // strtod needs a terminated buffer; the "C" locale reads '.' as the decimal point, which is
    // the only form this grammar lets through.
    std::string buf(text);
    double x = std::strtod(buf.c_str(), nullptr);
    // "1e400" reads as infinity under strtod and is rejected, with the position just past the
    // number.
    if (std::isinf(x)) return fail("number out of range");
    return json(x);
  }

  // After the opening quote. Escapes are decoded; raw bytes must be UTF-8 and not control
  // characters.
  Result<std::string> parse_string() {
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        QV_TRY(parse_escape(out));
        continue;
      }
      // pos_ is advanced before failing so that the reported column includes the offending byte.
      if (c < 0x20) {
        ++pos_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      // A validated multi-byte sequence is copied through unchanged. A bad lead or continuation
      // byte fails with the column ending at the lead byte.
      std::size_t len = utf8_sequence_length(pos_);
      if (len == 0) {
        ++pos_;
        return fail("invalid unicode code point");
      }
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // The length of a valid UTF-8 sequence starting at i, or 0 (overlong forms, surrogates and
  // code points above U+10FFFF are invalid).
  std::size_t utf8_sequence_length(std::size_t i) const {
    // Positions past the end read as -1, which no range accepts, so a sequence cut off by end of
    // text has length 0.
    auto at = [&](std::size_t k) -> int {
      return i + k < s_.size() ? static_cast<unsigned char>(s_[i + k]) : -1;
    };
    int b0 = at(0);
    auto cont = [&](int b) { return b >= 0x80 && b <= 0xBF; };
    // Lead bytes C0 and C1 are excluded because they could only encode overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      int b1 = at(1);
      // After E0 the second byte must be at least A0 to rule out overlong forms, and after ED at
      // most 9F to rule out the surrogates U+D800 to U+DFFF.
      int lo = b0 == 0xE0 ? 0xA0 : 0x80;
      int hi = b0 == 0xED ? 0x9F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      int b1 = at(1);
      // After F0 the second byte must be at least 90 to rule out overlong forms, and after F4 at
      // most 8F, which caps the code point at U+10FFFF; leads F5 and above reach the final return
      // 0.
      int lo = b0 == 0xF0 ? 0x90 : 0x80;
      int hi = b0 == 0xF4 ? 0x8F : 0xBF;
      return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 0;
    }
    return 0;
  }

  Result<std::uint16_t> hex4() {
    // With fewer than four bytes left, the cursor moves to the end so the EOF fault is reported at
    // the end of the text.
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      // Hex digits of either case are accepted, so "00e9" and "00E9" both give 0xE9.
      int v = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return fail("invalid escape");
      n = static_cast<std::uint16_t>((n << 4) | v);
    }
    return n;
  }

  // Writes one code point as UTF-8; its callers pass at most U+10FFFF. Example: 0xE9 is below
  // 0x800 and becomes the two bytes C3 A9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // After a backslash.
  Status parse_escape(std::string& out) {
    auto c = next();
    if (!c) return fail("EOF while parsing a string");
    switch (*c) {
      case '"': out.push_back('"'); return ok_status();
      case '\\': out.push_back('\\'); return ok_status();
      case '/': out.push_back('/'); return ok_status();
      case 'b': out.push_back('\b'); return ok_status();
      case 'f': out.push_back('\f'); return ok_status();
      case 'n': out.push_back('\n'); return ok_status();
      case 'r': out.push_back('\r'); return ok_status();
      case 't': out.push_back('\t'); return ok_status();
      case 'u': break;
      default: return fail("invalid escape");
    }
    QV_ASSIGN_OR_RETURN(std::uint16_t n1, hex4());
    // A trailing surrogate with no leading one before it is rejected. Values outside D800 to DFFF
    // are ordinary code points and are appended directly.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return ok_status();
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
      auto d = peek();
      if (!d) return fail("EOF while parsing a string");
      ++pos_;
      if (*d != static_cast<unsigned char>(expected)) return fail("unexpected end of hex escape");
    }
    QV_ASSIGN_OR_RETURN(std::uint16_t n2, hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(out, cp);
    return ok_status();
  }

  Status enter() {
    // depth_ goes back down only when parse_array or parse_object reaches its closing bracket.
    if (++depth_ >= kMaxDepth) return fail_peek("recursion limit exceeded");
    return ok_status();
  }

  Result<json> parse_array() {
    // The depth check runs before '[' is consumed, so a recursion fault is positioned at that
    // bracket.
    QV_TRY(enter());
    ++pos_;  // '['
    json out = json::array();
    bool first = true;
    while (true) {
      auto c = skip_blanks();
      if (!c) return fail_peek("EOF while parsing a list");
      if (*c == ']') {
        ++pos_;
        --depth_;
        return out;
      }
      // Each element after the first needs a comma, and a comma followed by ']' is rejected, so
      // "[1,]" fails with trailing comma and "[1 2]" with expected `,` or `]`.
      if (!first) {
        if (*c != ',') return fail_peek("expected `,` or `]`");
        ++pos_;
        c = skip_blanks();
        if (!c) return fail_peek("EOF while parsing a value");
        if (*c == ']') return fail_peek("trailing comma");
      }
      first = false;
      QV_ASSIGN_OR_RETURN(json item, parse_value());
      out.push_back(std::move(item));
    }
  }

  Result<json> parse_object() {
    QV_TRY(enter());
    ++pos_;  // '{'
    json out = json::object();
    bool first = true;
    while (true) {
      auto c = skip_blanks();
      if (!c) return fail_peek("EOF while parsing an object");
      if (*c == '}') {
        ++pos_;
        --depth_;
        return out;
      }
      if (!first) {
        if (*c != ',') return fail_peek("expected `,` or `}`");
        ++pos_;
        c = skip_blanks();
        if (!c) return fail_peek("EOF while parsing a value");
        if (*c == '}') return fail_peek("trailing comma");
      }
      first = false;
      // Keys are read by the same parse_string as values, so escapes in keys are decoded and the
      // same UTF-8 rules apply.
      if (*c != '"') return fail_peek("key must be a string");
      ++pos_;
      QV_ASSIGN_OR_RETURN(std::string key, parse_string());
      auto colon = skip_blanks();
      if (!colon) return fail_peek("EOF while parsing an object");
      if (*colon != ':') return fail_peek("expected `:`");
      ++pos_;
      QV_ASSIGN_OR_RETURN(json value, parse_value());
      out[std::move(key)] = std::move(value);  // a later duplicate key wins
    }
  }

  std::string_view s_;
  // Shared by all the readers; each one leaves it on the first byte it did not consume.
  std::size_t pos_ = 0;
  // Number of arrays and objects currently open.
  int depth_ = 0;
};

}  // namespace

// Builds a new Reader on each call, so pos_ and depth_ start at zero for every parse.
Result<nlohmann::json> parse_json_strict(std::string_view text) { return Reader(text).parse_document(); }

}  // namespace qv
