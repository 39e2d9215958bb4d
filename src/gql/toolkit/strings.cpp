/*
 * Converts string values between GraphQL source text and plain UTF-8. Decoding starts from the raw
 * text without its enclosing quotes and takes one of two routes, chosen by the value's block flag:
 * quoted strings have their escapes resolved, block strings their indentation and outer blank
 * lines removed. Encoding writes a quoted literal with its quotes. The functions share no state.
 */
#include "gql/toolkit/strings.h"

#include <cstdint>
#include <vector>

#include "libs/utf8/utf8.h"

namespace tarvo::gql {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at raw[i..i+4), or -1.
int32_t hex4(std::string_view raw, size_t i) {
  // Callers pass their offset without checking that four digits follow, so an escape cut short by
  // the end of the text is caught here.
  if (i + 4 > raw.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hexDigit(raw[i + k]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

// Leaves out the surrogates U+D800..U+DFFF, which are not characters by themselves and have no
// valid UTF-8 form.
bool isScalar(uint32_t cp) { return cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0x10FFFF); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// On false, `out` holds what was decoded before the bad escape, so callers must not use it.
bool DecodeString(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t chunk = i;
    while (i < n && raw[i] != '\\') ++i;
    out.append(raw.data() + chunk, i - chunk);
    if (i >= n) break;
    if (i + 1 >= n) return false;
    char e = raw[i + 1];
    // Each `continue` goes on with the outer while loop; `u` is the one case that leaves the
    // switch and reaches the code below.
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        i += 2;
        continue;
      case 'b':
        out += '\b';
        i += 2;
        continue;
      case 'f':
        out += '\f';
        i += 2;
        continue;
      case 'n':
        out += '\n';
        i += 2;
        continue;
      case 'r':
        out += '\r';
        i += 2;
        continue;
      case 't':
        out += '\t';
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    if (i + 2 < n && raw[i + 2] == '{') {
      uint32_t cp = 0;
      size_t j = i + 3;
      size_t digits = 0;
      while (j < n && raw[j] != '}') {
        int d = hexDigit(raw[j]);
        // With at most eight digits, cp holds at most seven before the shift, so `cp << 4` cannot
        // wrap around in 32 bits. Leading zeros count as digits.
        if (d < 0 || ++digits > 8 || (cp << 4) > 0x7FFFFFFFu) return false;
        cp = (cp << 4) | static_cast<uint32_t>(d);
        ++j;
      }
      // Rejects a missing `}`, empty braces and surrogates; the brace form has no pairs.
      if (j >= n || digits == 0 || !isScalar(cp)) return false;
      utf8::AppendRune(out, cp);
      i = j + 1;
      continue;
    }
    int32_t cp = hex4(raw, i + 2);
    if (cp < 0) return false;
    if (isScalar(static_cast<uint32_t>(cp))) {
      utf8::AppendRune(out, static_cast<uint32_t>(cp));
      i += 6;
      continue;
    }
    // Only a leading surrogate followed by an escaped trailing one is valid.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < n && raw[i + 6] == '\\' && raw[i + 7] == 'u') {
      int32_t lo = hex4(raw, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8::AppendRune(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                  (static_cast<uint32_t>(lo) - 0xDC00));
        i += 12;
        continue;
      }
    }
    return false;
  }
  return true;
}

std::string DecodeBlockString(std::string_view raw) {
  // Split into lines (views), unescaping \""" as we go only when needed.
  struct Line {
    size_t begin, end;
  };
  std::string text;
  std::string_view src = raw;
  if (src.find("\\\"\"\"") != std::string_view::npos) {
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
      if (raw.compare(i, 4, "\\\"\"\"") == 0) {
        text += "\"\"\"";
        i += 4;
      } else {
        text += raw[i++];
      }
    }
    // From here on src may view `text`, which must stay unchanged; the line offsets below count in
    // src, not in raw.
    src = text;
  }
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < src.size();) {
    char c = src[i];
    if (c == '\n' || c == '\r') {
      lines.push_back({start, i});
      i += (c == '\r' && i + 1 < src.size() && src[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  // The last line has no break after it. Empty input gives one empty line.
  lines.push_back({start, src.size()});

  // For the lines "", "    a", "      b", "  " this finds first = 1, last = 2 and a common indent
  // of 4, and the result is "a\n  b".
  size_t commonIndent = SIZE_MAX;
  size_t first = SIZE_MAX;
  size_t last = 0;
  bool any = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    size_t indent = 0;
    while (lines[k].begin + indent < lines[k].end && isBlank(src[lines[k].begin + indent])) {
      ++indent;
    }
    if (lines[k].begin + indent == lines[k].end) continue;
    if (!any) first = k;
    any = true;
    last = k;
    if (k != 0 && indent < commonIndent) commonIndent = indent;
  }
  std::string out;
  if (!any) return out;
  out.reserve(src.size());
  for (size_t k = first; k <= last; ++k) {
    size_t b = lines[k].begin;
    size_t e = lines[k].end;
    // A blank line between others may be shorter than the common indent; it becomes empty instead
    // of starting past its end.
    if (k != 0 && commonIndent != SIZE_MAX) b = (e - b > commonIndent) ? b + commonIndent : e;
    if (k != first) out += '\n';
    out.append(src.data() + b, e - b);
  }
  return out;
}

std::string DecodeStringValue(const ast::Value& value) {
  if (value.block) return DecodeBlockString(value.text);
  std::string out;
  // An invalid escape yields the raw text, so the caller gets a value and no sign of the failure.
  if (!DecodeString(value.text, out)) return std::string(value.text);
  return out;
}

std::string QuoteString(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    unsigned code = 0;
    if (c == '"') {
      out += "\\\"";
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\b':
          out += "\\b";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\r':
          out += "\\r";
          continue;
        default:
          code = c;
      }
    } else if (c == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F, two bytes in UTF-8.
      code = static_cast<unsigned char>(value[++i]);
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  }
  out += '"';
  return out;
}

}  // namespace tarvo::gql
