/*
 * Splits GraphQL source text into tokens, one per call, and turns byte offsets into lines and
 * columns. Reset points the lexer at a source; Next resumes at cur_, skips ignored characters,
 * then fills the token itself or hands the start of a number or string to a read helper. Next
 * moves cur_ only once a token is complete, and errors leave through fail as a SyntaxError.
 * Columns count UTF-16 units without a rescan: lineAdjust_ holds how many bytes of the current
 * line exceed its units. Token texts are undecoded views, so the source must outlive them.
 */
#include "gql/toolkit/lexer.h"

#include <array>
#include <cstdio>

#include "gql/toolkit/strings.h"
#include "libs/utf8/utf8.h"

namespace tarvo::gql {

namespace {

// Byte classes for the scanning loops.
enum : uint8_t {
  kOther = 0,
  kNameStart = 1,  // A-Z a-z _
  kDigit = 2,
  kStringStop = 4,  // " \ \n \r and every byte >= 0x80 (checked as UTF-8)
  kBlockStop = 8,   // " \ \n \r and every byte >= 0x80
};

// Built at compile time, so a scanning loop tests a byte with one lookup and one mask. Bytes from
// 0x80 up are stops because their sequences must be validated and counted in lineAdjust_.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameStart;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameStart;
  t['_'] |= kNameStart;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  for (int c : {'"', '\\', '\n', '\r'}) t[c] |= kStringStop | kBlockStop;
  for (int c = 0x80; c < 256; ++c) t[c] |= kStringStop | kBlockStop;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

inline bool isNameStart(unsigned char c) { return kClasses[c] & kNameStart; }
// Digits may continue a name but not start one, which is how Next tells a name from a number by
// its first byte.
inline bool isNameContinue(unsigned char c) { return kClasses[c] & (kNameStart | kDigit); }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, so callers can test the sign.
int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length (2..4) of the valid UTF-8 sequence at p (p < end, *p >= 0x80),
// with its code point in cp, or 0 when the bytes are not UTF-8.
inline int decodeUtf8(const char* p, const char* end, uint32_t& cp) {
  char32_t c = 0;
  const size_t len = utf8::ValidRune(std::string_view(p, static_cast<size_t>(end - p)), 0, c);
  cp = c;
  return static_cast<int>(len);
}

// UTF-16 code units of a UTF-8 sequence of `len` bytes.
inline uint32_t units(int len) { return len == 4 ? 2 : 1; }

// Advances over `n` UTF-16 code units (whole characters), clamped to end.
const char* advanceUnits(const char* p, const char* end, int n) {
  while (n > 0 && p < end) {
    uint32_t cp;
    int len = static_cast<unsigned char>(*p) < 0x80 ? 1 : decodeUtf8(p, end, cp);
    // A byte that is not UTF-8 counts as one unit, so the walk still moves forward.
    if (len == 0) len = 1;
    p += len;
    // A four-byte character can take n from 1 to -1; it is then included whole rather than cut in
    // half.
    n -= static_cast<int>(units(len));
  }
  return p;
}

}  // namespace

std::string_view TokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::Sof:
      return "<SOF>";
    case TokenKind::Eof:
      return "<EOF>";
    case TokenKind::Bang:
      return "!";
    case TokenKind::Dollar:
      return "$";
    case TokenKind::Amp:
      return "&";
    case TokenKind::ParenL:
      return "(";
    case TokenKind::ParenR:
      return ")";
    case TokenKind::Spread:
      return "...";
    case TokenKind::Colon:
      return ":";
    case TokenKind::Equals:
      return "=";
    case TokenKind::At:
      return "@";
    case TokenKind::BracketL:
      return "[";
    case TokenKind::BracketR:
      return "]";
    case TokenKind::BraceL:
      return "{";
    case TokenKind::Pipe:
      return "|";
    case TokenKind::BraceR:
      return "}";
    case TokenKind::Name:
      return "Name";
    case TokenKind::Int:
      return "Int";
    case TokenKind::Float:
      return "Float";
    case TokenKind::String:
      return "String";
    case TokenKind::BlockString:
      return "BlockString";
  }
  return "";
}

// Relies on the punctuators standing together in TokenKind, with Bang first and BraceR last. A
// kind added between them counts as a punctuator.
bool IsPunctuator(TokenKind k) { return k >= TokenKind::Bang && k <= TokenKind::BraceR; }

// Punctuators appear in quotes, as in "!", and tokens with a value as kind and quoted value, as in
// Name "id". The remaining kinds, such as <EOF>, are the bare name.
std::string DescribeToken(const Token& t) {
  std::string out;
  if (IsPunctuator(t.kind)) {
    out += '"';
    out += TokenKindName(t.kind);
    out += '"';
    return out;
  }
  out += TokenKindName(t.kind);
  switch (t.kind) {
    case TokenKind::Name:
    case TokenKind::Int:
    case TokenKind::Float:
      out += " \"";
      out += t.text;
      out += '"';
      break;
    case TokenKind::String: {
      std::string value;
      // If the body does not decode, the raw text is shown instead, so a description is still
      // produced.
      if (!DecodeString(t.text, value)) value = t.text;
      out += " \"" + value + '"';
      break;
    }
    case TokenKind::BlockString:
      out += " \"" + DecodeBlockString(t.text) + '"';
      break;
    default:
      break;
  }
  return out;
}

// Finds the line and column by scanning from the start of the source, so it needs no lexer state
// but costs time in proportion to the position. Both count from 1, and columns are in UTF-16 units
// as in Next.
ast::Loc LocationAt(std::string_view source, uint32_t position) {
  uint32_t line = 1;
  size_t lineStart = 0;
  size_t n = position < source.size() ? position : source.size();
  for (size_t i = 0; i < n; ++i) {
    char c = source[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if (c == '\r') {
      ++line;
      // Steps over the \n of a \r\n pair, which would otherwise count as a second line.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      lineStart = i + 1;
    }
  }
  uint32_t column = 1;
  for (size_t i = lineStart; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(source[i]);
    // Continuation bytes add nothing, as the lead byte has counted for the whole character. Leads
    // F0 to F4 open four-byte sequences, which take two UTF-16 units: an é moves the column by 1,
    // an emoji by 2.
    if ((c & 0xC0) == 0x80) continue;
    column += (c >= 0xF0 && c <= 0xF4) ? 2 : 1;
  }
  // A position past the end (never produced) counts like the end.
  if (position > n) column += position - static_cast<uint32_t>(n);
  return ast::Loc{line, column};
}

void Lexer::Reset(std::string_view source) {
  src_ = source;
  base_ = source.data();
  cur_ = base_;
  end_ = base_ + source.size();
  line_ = 1;
  lineStart_ = base_;
  lineAdjust_ = 0;
  // Token offsets are 32-bit, so a larger source could not be addressed. Setting end_ to base_
  // before the throw leaves an empty source, on which Next reports Eof.
  if (source.size() >= UINT32_MAX) {
    end_ = base_;
    throw SyntaxError{0, "Document is too large."};
  }
}

// Always throws, so code after a call is not reached. The offset is in bytes from the start of the
// source. At this point line_, lineStart_ and lineAdjust_ may already be ahead of cur_, so start
// again with Reset rather than calling Next.
void Lexer::fail(const char* p, std::string message) const {
  throw SyntaxError{static_cast<uint32_t>(p - base_), std::move(message)};
}

// Names the character at p for a message: printable ASCII in double quotes, the double quote
// itself in single quotes, and <EOF> at the end of the source.
std::string Lexer::printCodePointAt(const char* p) const {
  if (p >= end_) return "<EOF>";
  unsigned char c = static_cast<unsigned char>(*p);
  if (c >= 0x20 && c <= 0x7E) {
    if (c == '"') return "'\"'";
    return std::string("\"") + static_cast<char>(c) + '"';
  }
  uint32_t cp = c;
  char buf[16];
  // Bytes below 0x80 are not decoded and cp keeps the byte, so a tab reads U+0009. A byte that
  // does not start valid UTF-8, such as FF, is shown as 0xFF.
  if (c >= 0x80 && decodeUtf8(p, end_, cp) == 0) {
    std::snprintf(buf, sizeof buf, "0x%02X", c);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "U+%04X", cp);
  return buf;
}

// p points at a byte >= 0x80 inside a string, block string or comment.
// Returns the pointer after the character, or nullptr when it is not UTF-8.
const char* Lexer::skipUtf8(const char* p, bool) {
  uint32_t cp;
  int len = decodeUtf8(p, end_, cp);
  if (len == 0) return nullptr;
  // Adds the bytes beyond the UTF-16 units: 1 for a two-byte é, 2 for a four-byte emoji.
  // Subtracting this sum from the byte distance gives the right column for later tokens on the
  // line.
  lineAdjust_ += static_cast<uint32_t>(len) - units(len);
  return p + len;
}

// Each pass of the loop either skips one ignored stretch or ends in a token or an error. Line ends
// are counted here as they are skipped, so a token's position is known without looking back.
void Lexer::Next(Token& t) {
  const char* p = cur_;
  for (;;) {
    while (p < end_ && (*p == ' ' || *p == ',')) ++p;
    if (p >= end_) {
      t.kind = TokenKind::Eof;
      t.start = t.end = static_cast<uint32_t>(p - base_);
      t.line = line_;
      t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
      t.text = {};
      // cur_ stays at the end, so further calls return Eof again.
      cur_ = p;
      return;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    TokenKind punct;
    switch (c) {
      case ' ':
      case '\t':
      case ',':
        ++p;
        continue;
      case '\n':
        ++p;
        ++line_;
        lineStart_ = p;
        lineAdjust_ = 0;
        continue;
      case '\r':
        // \r\n is taken in one step and counts as one line end; a lone \r counts as well.
        p += (p + 1 < end_ && p[1] == '\n') ? 2 : 1;
        ++line_;
        lineStart_ = p;
        lineAdjust_ = 0;
        continue;
      // A byte order mark is ignored between tokens, not just at the start of the source. Its
      // three bytes are one UTF-16 unit, hence the 2. Other sequences starting with EF go on to
      // the error below.
      case 0xEF:
        if (p + 2 < end_ && static_cast<unsigned char>(p[1]) == 0xBB &&
            static_cast<unsigned char>(p[2]) == 0xBF) {
          p += 3;
          lineAdjust_ += 2;
          continue;
        }
        break;
      case '#':
        ++p;
        while (p < end_) {
          unsigned char d = static_cast<unsigned char>(*p);
          // The line end is left for the main loop, which does the line counting.
          if (d == '\n' || d == '\r') break;
          if (d < 0x80) {
            ++p;
          } else {
            const char* q = skipUtf8(p, false);
            // This leaves just the comment loop. The main loop then meets the same byte as the
            // start of a token and reports it as an invalid character.
            if (!q) break;
            p = q;
          }
        }
        continue;
      case '!':
        punct = TokenKind::Bang;
        goto punctuator;
      case '$':
        punct = TokenKind::Dollar;
        goto punctuator;
      case '&':
        punct = TokenKind::Amp;
        goto punctuator;
      case '(':
        punct = TokenKind::ParenL;
        goto punctuator;
      case ')':
        punct = TokenKind::ParenR;
        goto punctuator;
      case '.':
        // Only three dots in a row form a token; one or two fall through to the unexpected
        // character error.
        if (p + 2 < end_ && p[1] == '.' && p[2] == '.') {
          t.kind = TokenKind::Spread;
          t.start = static_cast<uint32_t>(p - base_);
          t.end = t.start + 3;
          t.text = std::string_view(p, 3);
          t.line = line_;
          t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
          cur_ = p + 3;
          return;
        }
        break;
      case ':':
        punct = TokenKind::Colon;
        goto punctuator;
      case '=':
        punct = TokenKind::Equals;
        goto punctuator;
      case '@':
        punct = TokenKind::At;
        goto punctuator;
      case '[':
        punct = TokenKind::BracketL;
        goto punctuator;
      case ']':
        punct = TokenKind::BracketR;
        goto punctuator;
      case '{':
        punct = TokenKind::BraceL;
        goto punctuator;
      case '|':
        punct = TokenKind::Pipe;
        goto punctuator;
      case '}':
        punct = TokenKind::BraceR;
        goto punctuator;
      case '"':
        // The position is taken before the body is read: a block string moves line_ and
        // lineStart_, and non-ASCII text in either form raises lineAdjust_.
        t.start = static_cast<uint32_t>(p - base_);
        t.line = line_;
        t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
        // Three quotes open a block string. Two quotes followed by something else are an empty
        // string, which readString handles.
        if (p + 2 < end_ && p[1] == '"' && p[2] == '"') {
          readBlockString(t, p);
        } else {
          readString(t, p);
        }
        return;
      default:
        break;
    }
    // Names are ASCII only, and the longest run is taken.
    if (isNameStart(c)) {
      const char* q = p + 1;
      while (q < end_ && isNameContinue(static_cast<unsigned char>(*q))) ++q;
      t.kind = TokenKind::Name;
      t.start = static_cast<uint32_t>(p - base_);
      t.end = static_cast<uint32_t>(q - base_);
      t.text = std::string_view(p, static_cast<size_t>(q - p));
      t.line = line_;
      t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
      cur_ = q;
      return;
    }
    if (isDigit(c) || c == '-') {
      t.start = static_cast<uint32_t>(p - base_);
      t.line = line_;
      t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
      readNumber(t, p);
      return;
    }
    if (c == '\'') {
      fail(p, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    }
    // Bytes that are not UTF-8 are called invalid; a well-formed character that cannot start a
    // token, such as é, is called unexpected.
    if (c >= 0x80) {
      uint32_t cp;
      if (decodeUtf8(p, end_, cp) == 0) fail(p, "Invalid character: " + printCodePointAt(p) + ".");
    }
    fail(p, "Unexpected character: " + printCodePointAt(p) + ".");

  // Shared ending for the one-byte punctuators; the cases above differ only in the kind they set.
  punctuator:
    t.kind = punct;
    t.start = static_cast<uint32_t>(p - base_);
    t.end = t.start + 1;
    t.text = std::string_view(p, 1);
    t.line = line_;
    t.column = static_cast<uint32_t>(p - lineStart_) + 1 - lineAdjust_;
    cur_ = p + 1;
    return;
  }
}

// Reads an optional minus, an integer part, then an optional fraction and exponent, either of
// which makes the token a Float. Next has already set start, line and column. The digits are
// checked but not converted.
void Lexer::readNumber(Token& t, const char* p) {
  const char* start = p;
  bool isFloat = false;
  // Gives -1 past the end, so the lookahead below needs no bounds checks of its own.
  auto at = [&](const char* q) -> int { return q < end_ ? static_cast<unsigned char>(*q) : -1; };
  auto readDigits = [&](const char* q) {
    // At least one digit is required, which rejects "-", "1." and "1e+".
    if (!isDigit(static_cast<unsigned char>(at(q))) || at(q) < 0) {
      fail(q, "Invalid number, expected digit but got: " + printCodePointAt(q) + ".");
    }
    ++q;
    while (q < end_ && isDigit(static_cast<unsigned char>(*q))) ++q;
    return q;
  };
  if (*p == '-') ++p;
  // A leading zero must stand alone: 0 and 0.5 are numbers, 01 is an error.
  if (at(p) == '0') {
    ++p;
    if (at(p) >= 0 && isDigit(static_cast<unsigned char>(at(p)))) {
      fail(p, "Invalid number, unexpected digit after 0: " + printCodePointAt(p) + ".");
    }
  } else {
    p = readDigits(p);
  }
  if (at(p) == '.') {
    isFloat = true;
    p = readDigits(p + 1);
  }
  if (at(p) == 'e' || at(p) == 'E') {
    isFloat = true;
    ++p;
    if (at(p) == '+' || at(p) == '-') ++p;
    p = readDigits(p);
  }
  // A number may not run straight into a name or another point, so 12abc, 0xF and 1.2.3 are errors
  // rather than two tokens.
  if (at(p) == '.' || (at(p) >= 0 && isNameStart(static_cast<unsigned char>(at(p))))) {
    fail(p, "Invalid number, expected digit but got: " + printCodePointAt(p) + ".");
  }
  t.kind = isFloat ? TokenKind::Float : TokenKind::Int;
  t.end = static_cast<uint32_t>(p - base_);
  t.text = std::string_view(start, static_cast<size_t>(p - start));
  cur_ = p;
}

// p points at a backslash inside a quoted string; returns the pointer after
// the escape sequence.
const char* Lexer::readEscape(const char* p) {
  auto at = [&](const char* q) -> int { return q < end_ ? static_cast<unsigned char>(*q) : -1; };
  int e = at(p + 1);
  switch (e) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 2;
    case 'u':
      break;
    default: {
      // Quotes the backslash and the character after it, whole even when that character takes
      // several bytes.
      const char* q = advanceUnits(p, end_, 2);
      fail(p, "Invalid character escape sequence: \"" + std::string(p, static_cast<size_t>(q - p)) +
                  "\".");
    }
  }
  if (at(p + 2) == '{') {
    // At most eight hex digits; the value must be a Unicode scalar value.
    uint32_t point = 0;
    int size = 3;
    while (size < 12) {
      const char* q = p + size++;
      int c = at(q);
      if (c == '}') {
        if (size < 5 || !(point <= 0xD7FF || (point >= 0xE000 && point <= 0x10FFFF))) break;
        return p + size;
      }
      int d = c < 0 ? -1 : hexDigit(static_cast<unsigned char>(c));
      // With bit 27 set, another digit would shift into bit 31. Such a value is already far above
      // 10FFFF, so reading stops.
      if (d < 0 || (point & 0x08000000u)) break;
      point = (point << 4) | static_cast<uint32_t>(d);
    }
    // size includes the character that stopped the loop, so the message shows the escape up to and
    // including it.
    const char* q = advanceUnits(p, end_, size);
    fail(p, "Invalid Unicode escape sequence: \"" + std::string(p, static_cast<size_t>(q - p)) +
                "\".");
  }
  // Reads four hex digits, or returns -1 at the first byte that is not one. Stopping there also
  // covers a source that ends inside the escape.
  auto hex4 = [&](const char* q) -> int32_t {
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int c = at(q + i);
      int d = c < 0 ? -1 : hexDigit(static_cast<unsigned char>(c));
      if (d < 0) return -1;
      v = (v << 4) | d;
    }
    return v;
  };
  int32_t code = hex4(p + 2);
  if (code >= 0 && (code <= 0xD7FF || code >= 0xE000)) return p + 6;
  if (code >= 0xD800 && code <= 0xDBFF && at(p + 6) == '\\' && at(p + 7) == 'u') {
    int32_t trailing = hex4(p + 8);
    if (trailing >= 0xDC00 && trailing <= 0xDFFF) return p + 12;
  }
  const char* q = advanceUnits(p, end_, 6);
  fail(p,
       "Invalid Unicode escape sequence: \"" + std::string(p, static_cast<size_t>(q - p)) + "\".");
}

// Finds the closing quote and stores the body without quotes and with its escapes unresolved. An
// escaped quote does not end the string, because readEscape steps over it.
void Lexer::readString(Token& t, const char* p) {
  const char* body = p + 1;
  p = body;
  for (;;) {
    while (p < end_ && !(kClasses[static_cast<unsigned char>(*p)] & kStringStop)) ++p;
    if (p >= end_) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      t.kind = TokenKind::String;
      t.text = std::string_view(body, static_cast<size_t>(p - body));
      t.end = static_cast<uint32_t>(p + 1 - base_);
      cur_ = p + 1;
      return;
    }
    if (c == '\\') {
      p = readEscape(p);
      continue;
    }
    // A quoted string may not span lines, so a line end is reported like a missing closing quote,
    // at the place where reading stopped.
    if (c == '\n' || c == '\r') break;
    const char* q = skipUtf8(p, true);
    if (!q) fail(p, "Invalid character within String: " + printCodePointAt(p) + ".");
    p = q;
  }
  fail(p, "Unterminated string.");
}

// Like readString, but line ends are allowed and \""" is the only escape. The body is stored raw,
// with its indentation; DescribeToken decodes it when needed.
void Lexer::readBlockString(Token& t, const char* p) {
  const char* body = p + 3;
  p = body;
  for (;;) {
    while (p < end_ && !(kClasses[static_cast<unsigned char>(*p)] & kBlockStop)) ++p;
    if (p >= end_) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if (p + 2 < end_ && p[1] == '"' && p[2] == '"') {
        t.kind = TokenKind::BlockString;
        t.text = std::string_view(body, static_cast<size_t>(p - body));
        t.end = static_cast<uint32_t>(p + 3 - base_);
        cur_ = p + 3;
        return;
      }
      // One or two quotes in a row are ordinary content.
      ++p;
      continue;
    }
    if (c == '\\') {
      // Skipping all four bytes of \""" keeps its quotes from closing the string. Any other
      // backslash is plain content, so \n here is two characters.
      p += (p + 3 < end_ && p[1] == '"' && p[2] == '"' && p[3] == '"') ? 4 : 1;
      continue;
    }
    if (c == '\n' || c == '\r') {
      // Lines inside the string are counted here, so tokens after the closing quotes get the right
      // line and column.
      p += (c == '\r' && p + 1 < end_ && p[1] == '\n') ? 2 : 1;
      ++line_;
      lineStart_ = p;
      lineAdjust_ = 0;
      continue;
    }
    const char* q = skipUtf8(p, true);
    if (!q) fail(p, "Invalid character within String: " + printCodePointAt(p) + ".");
    p = q;
  }
  fail(p, "Unterminated string.");
}

}  // namespace tarvo::gql
