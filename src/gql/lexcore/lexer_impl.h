// The lexer's member definitions. Only a dialect's lexer.cpp includes this
// file, and instantiates the lexer for its traits there:
//
//   template class lexcore::Lexer<access::Dialect>;
#pragma once

#include "gql/lexcore/lexer.h"
#include "libs/utf8/utf8.h"

namespace tarvo::lexcore {
namespace detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Accepts digits too, so the first character of a name must be tested separately, as ReadToken
// does.
inline bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace detail

template <class D>
typename Lexer<D>::Position Lexer<D>::Here() const {
  // The column comes from the scan position, not from the start of a token: with endRunes 7 and
  // lineStartRunes 5 it is 3.
  return Position{startRunes, endRunes, line, endRunes - lineStartRunes + 1, src_};
}

template <class D>
void Lexer<D>::advanceChar() {
  // The caller must make sure that end is inside the text. A byte below 0x80 is a whole character;
  // for others DecodeRune sets the width, so that end moves by bytes while endRunes moves by one.
  size_t w = 1;
  if (static_cast<unsigned char>(content()[end]) >= 0x80) utf8::DecodeRune(content(), end, w);
  end += w;
  ++endRunes;
}

template <class D>
void Lexer<D>::ws() {
  std::string_view s = content();
  while (end < s.size()) {
    char c = s[end];
    if (c == '\t' || c == ' ' || c == ',') {
      ++end;
      ++endRunes;
    } else if (c == '\n') {
      ++end;
      ++endRunes;
      ++line;
      lineStartRunes = endRunes;
    } else if (c == '\r') {
      ++end;
      ++endRunes;
      // CR LF is one line break, so the line counter moves once, though both characters count in
      // the offsets.
      if (end < s.size() && s[end] == '\n') {
        ++end;
        ++endRunes;
      }
      ++line;
      lineStartRunes = endRunes;
    } else if (c == '\xEF' && s.substr(end, 3) == "\xEF\xBB\xBF") {
      // The byte-order mark is three bytes but one code point.
      end += 3;
      ++endRunes;
    } else {
      return;
    }
  }
}

template <class D>
void Lexer<D>::readComment() {
  std::string_view s = content();
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    // Stops before the line break and leaves it to ws(), which keeps the line counters. Another
    // control character also ends the comment and then becomes a fault in ReadToken.
    if (c < 0x20 && c != '\t') return;
    advanceChar();
  }
}

template <class D>
Token<D> Lexer<D>::makeToken(TokenType<D> kind) {
  // Uses the current line, which fits tokens that cannot contain a line break; readBlockString
  // passes its own line and column instead.
  return makeValueToken(kind, std::string(content().substr(start, end - start)), line,
                        startRunes - lineStartRunes + 1);
}

template <class D>
Token<D> Lexer<D>::makeValueToken(TokenType<D> kind, std::string value, int tokLine, int column) {
  Token<D> t;
  t.Kind = kind;
  t.Value = std::move(value);
  t.Position = Position{startRunes, endRunes, tokLine, column, src_};
  return t;
}

template <class D>
Token<D> Lexer<D>::makeError(std::optional<SyntaxError>& err, std::string message) {
  Token<D> t;
  t.Kind = TK::Invalid;
  // The fault is placed where end stands, so callers move end to the offending character before
  // they call this.
  t.Position = Here();
  err = SyntaxError::At(*src_, t.Position.Line, t.Position.Column, std::move(message));
  return t;
}

template <class D>
std::string Lexer<D>::describeNext() const {
  // The end of the text is shown without quotes, which tells it apart from a real character.
  // Otherwise the whole character is quoted, not just its first byte.
  if (end >= content().size()) return "<EOF>";
  size_t w = 1;
  if (static_cast<unsigned char>(content()[end]) >= 0x80) utf8::DecodeRune(content(), end, w);
  std::string out(1, '"');
  out.append(content().substr(end, w));
  out += '"';
  return out;
}

template <class D>
Token<D> Lexer<D>::ReadToken(std::optional<SyntaxError>& err) {
  err.reset();
  std::string_view s = content();
  for (;;) {
    ws();
    // Set after the white space is skipped, and again after a comment, so the token's text and
    // offsets exclude both.
    start = end;
    startRunes = endRunes;
    if (end >= s.size()) return makeValueToken(TK::Eof, {}, line, startRunes - lineStartRunes + 1);
    char c = s[end];
    ++end;
    ++endRunes;
    if (const Punctuator p = kPunctuators[static_cast<unsigned char>(c)]; p.kind != 0) {
      if (p.single) return makeToken(TokenType<D>(static_cast<int>(p.kind)));
      // A punctuator of several characters ("...") is one only when spelled
      // out in full; its first character alone is a fault.
      const std::string_view rest = D::kKinds[p.kind].text.substr(1);
      // On a mismatch control falls through to the fault below: for a kind spelled "...", the
      // input ".." leaves one dot after the first, which is not the rest.
      if (s.substr(end, rest.size()) == rest) {
        end += rest.size();
        endRunes += static_cast<int>(rest.size());
        return makeToken(TokenType<D>(static_cast<int>(p.kind)));
      }
    } else if (c == '"') {
      // Two more quotes open a block string. An empty string "" fails this test unless a third
      // quote follows, and readString then meets its closing quote at once.
      if (s.substr(end, 2) == "\"\"") {
        end += 2;
        endRunes += 2;
        return readBlockString(err);
      }
      return readString(err);
    } else if (c == '#') {
      readComment();
      continue;
    }
    // Both readers start with the first byte already consumed; readNumber steps back to it,
    // readName keeps it.
    if (c == '-' || detail::isDigit(c)) return readNumber(err);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return readName();

    // Un-read the byte so that the fault points at it.
    end = start;
    endRunes = startRunes;
    unsigned char u = static_cast<unsigned char>(c);
    // Tab, LF and CR are missing from these ranges because ws() has already consumed them.
    if (u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F)) {
      return makeError(err, "Cannot contain the invalid character \"\\u" + FourDecimal(u) + "\"");
    }
    if (c == '\'') {
      return makeError(err,
                       "Unexpected single quote character ('), did you mean to use a double "
                       "quote (\")?");
    }
    std::string shown;
    utf8::AppendRune(shown, u);  // the byte itself, read as a character
    return makeError(err, "Cannot parse the unexpected character \"" + shown + "\".");
  }
}

template <class D>
Token<D> Lexer<D>::readName() {
  std::string_view s = content();
  while (end < s.size() && detail::isNameChar(s[end])) {
    ++end;
    ++endRunes;
  }
  return makeToken(D::kName);
}

template <class D>
Token<D> Lexer<D>::readNumber(std::optional<SyntaxError>& err) {
  std::string_view s = content();
  // Goes back to the first byte, since a sign and a leading zero have rules of their own. In
  // "-0.5e+3" the steps take "-", "0", ".5" and "e+3", and the result is a Float.
  end = start;
  endRunes = startRunes;
  bool isFloat = false;
  auto accept = [&](char c) {
    if (end < s.size() && s[end] == c) {
      ++end;
      ++endRunes;
      return true;
    }
    return false;
  };
  // Takes a run of digits and returns false, without moving, when there is none; the fault then
  // points at the character found instead.
  auto digits = [&]() -> bool {
    if (end >= s.size() || !detail::isDigit(s[end])) return false;
    while (end < s.size() && detail::isDigit(s[end])) {
      ++end;
      ++endRunes;
    }
    return true;
  };
  auto expectedDigit = [&]() {
    return makeError(err, "Invalid number, expected digit but got: " + describeNext() + ".");
  };
  accept('-');
  if (accept('0')) {
    // A leading zero must stand alone in the integer part: "0" and "0.5" pass, while "01" is a
    // fault placed at the 1.
    if (end < s.size() && detail::isDigit(s[end])) {
      return makeError(err, "Invalid number, unexpected digit after 0: " + describeNext() + ".");
    }
  } else if (!digits()) {
    return expectedDigit();
  }
  if (accept('.')) {
    isFloat = true;
    if (!digits()) return expectedDigit();
  }
  if (accept('e') || accept('E')) {
    isFloat = true;
    // At most one sign is taken, so "1e+-2" fails at the minus.
    if (!accept('+')) accept('-');
    if (!digits()) return expectedDigit();
  }
  return makeToken(isFloat ? TK::Float : TK::Int);
}

template <class D>
Token<D> Lexer<D>::readString(std::optional<SyntaxError>& err) {
  std::string_view s = content();
  // The value excludes the quotes; the position covers them.
  ++start;
  ++startRunes;
  // Until the first escape the value is a plain slice of the source and buf stays empty; from then
  // on buf holds the decoded value.
  std::string buf;
  bool escaped = false;
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c == '\n' || c == '\r') break;
    if (c < 0x20 && c != '\t') {
      return makeError(err, "Invalid character within String: \"\\u" + FourDecimal(c) + "\".");
    }
    if (c == '"') {
      Token<D> t = escaped ? makeValueToken(TK::String, std::move(buf), line,
                                            startRunes - lineStartRunes + 1)
                           : makeToken(TK::String);
      // At this point the offsets exclude both quotes. For "ab" at offset 0 they are 1 and 3, and
      // become 0 and 4.
      t.Position.Start -= 1;
      t.Position.End += 1;
      ++end;
      ++endRunes;
      return t;
    }
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape; testing this first keeps the read of
      // the next byte inside the text.
      if (end + 1 >= s.size()) {
        ++end;
        ++endRunes;
        return makeError(err, "Invalid character escape sequence.");
      }
      if (!escaped) {
        escaped = true;
        // Copies what was read before this first escape, as later characters are appended to buf
        // one at a time.
        buf.assign(s.substr(start, end - start));
      }
      char e = s[end + 1];
      if (e == 'u') {
        // The escape takes six bytes, and one more must follow, because the closing quote is still
        // due. This also keeps the four digit reads in range.
        if (end + 6 >= s.size()) {
          ++end;
          ++endRunes;
          return makeError(
              err, "Invalid character escape sequence: \\" + std::string(s.substr(end)) + ".");
        }
        // Builds the code from four hex digits: 0041 gives 4 * 16 + 1 = 65, the letter A. A bad
        // digit adds 0 and clears ok, so the value is then unused.
        uint32_t r = 0;
        bool ok = true;
        for (size_t k = 2; k < 6; ++k) {
          int h = detail::hexValue(s[end + k]);
          if (h < 0) ok = false;
          r = r * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        if (!ok) {
          ++end;
          ++endRunes;
          // After the step past the backslash, five bytes cover the u and its four digits.
          return makeError(
              err, "Invalid character escape sequence: \\" + std::string(s.substr(end, 5)) + ".");
        }
        utf8::AppendRune(buf, r);
        end += 6;
        endRunes += 6;
        continue;
      }
      switch (e) {
        case '"':
        case '/':
        case '\\':
          buf += e;
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        default: {
          // Steps past the backslash so that the fault points at the escaped character, and so
          // that DecodeRune measures it and the message shows it whole.
          ++end;
          ++endRunes;
          size_t w = 1;
          if (static_cast<unsigned char>(e) >= 0x80) utf8::DecodeRune(s, end, w);
          return makeError(
              err, "Invalid character escape sequence: \\" + std::string(s.substr(end, w)) + ".");
        }
      }
      end += 2;
      endRunes += 2;
      continue;
    }
    size_t from = end;
    advanceChar();
    if (escaped) buf.append(s.substr(from, end - from));
  }
  // Reached at the end of the text or at a raw line break, which is left unread so that the fault
  // keeps the string's line.
  return makeError(err, "Unterminated string.");
}

template <class D>
Token<D> Lexer<D>::readBlockString(std::optional<SyntaxError>& err) {
  std::string_view s = content();
  // Line and column of the opening quotes: line breaks inside the string move
  // the line counters so that later tokens report their true lines.
  const int tokLine = line;
  const int tokColumn = startRunes - lineStartRunes + 1;
  std::string buf;
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    // One or two quotes in a row are ordinary content and fall through to the copy below.
    if (c == '"' && s.substr(end, 3) == "\"\"\"") {
      end += 3;
      endRunes += 3;
      // The indentation can be worked out just now, since it depends on all lines of the text.
      return makeValueToken(TK::BlockString, BlockStringValue(buf), tokLine, tokColumn);
    }
    if (c == '\\' && s.substr(end, 4) == "\\\"\"\"") {
      buf += "\"\"\"";
      end += 4;
      endRunes += 4;
      continue;
    }
    if (c == '\n' || c == '\r') {
      ++end;
      ++endRunes;
      if (c == '\r' && end < s.size() && s[end] == '\n') {
        ++end;
        ++endRunes;
      }
      // LF, CR and CR LF all become one LF, the form BlockStringValue splits on.
      buf += '\n';
      ++line;
      lineStartRunes = endRunes;
      continue;
    }
    if (c < 0x20 && c != '\t') {
      return makeError(err, "Invalid character within String: \"\\u" + FourDecimal(c) + "\".");
    }
    size_t from = end;
    advanceChar();
    buf.append(s.substr(from, end - from));
  }
  return makeError(err, "Unterminated string.");
}

}  // namespace tarvo::lexcore
