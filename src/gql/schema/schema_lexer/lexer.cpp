#include "gql/schema/schema_lexer/lexer.h"

#include <cstdint>
#include <cstdio>

#include "libs/utf8/utf8.h"

namespace tarvo::schema {
namespace {

struct KindText {
  const char* name;
  const char* text;
};

constexpr KindText kKinds[] = {
    {"Invalid", "<Invalid>"},
    {"EOF", "<EOF>"},
    {"ParenOpen", "("},
    {"ParenClose", ")"},
    {"Bang", "!"},
    {"Colon", ":"},
    {"SquareBracketOpen", "["},
    {"SquareBracketClose", "]"},
    {"CurlyBracketOpen", "{"},
    {"CurlyBracketClose", "}"},
    {"DollarSign", "$"},
    {"Equal", "="},
    {"AtSign", "@"},
    {"VerticalBar", "|"},
    {"TripleDot", "..."},
    {"Ampersand", "&"},
    {"Int", "Int"},
    {"Float", "Float"},
    {"String", "String"},
    {"BlockString", "BlockString"},
    {"Literal", "Literal"},
    {"Comment", "Comment"},
};
constexpr int kKindCount = static_cast<int>(sizeof(kKinds) / sizeof(kKinds[0]));

std::string fourDecimal(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u", v);
  return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TokenType::Name() const {
  if (value >= 0 && value < kKindCount) return kKinds[value].name;
  return "Unknown " + std::to_string(value);
}

std::string TokenType::String() const {
  if (value >= 0 && value < kKindCount) return kKinds[value].text;
  return "Unknown " + std::to_string(value);
}

std::string Token::String() const {
  if (Value.empty()) return Kind.Name();
  return Kind.Name() + "(" + Value + ")";
}

std::string SyntaxError::Text() const {
  auto it = Extensions.find("file");
  std::string out = it != Extensions.end() && !it->second.empty() ? it->second : "input";
  out += ':';
  out += std::to_string(Locations.empty() ? 0 : Locations.front().Line);
  out += ": ";
  out += Message;
  return out;
}

Position Lexer::Here() const {
  return schema::Position{startRunes, endRunes, line, endRunes - lineStartRunes + 1, Source};
}

void Lexer::advanceChar() {
  size_t w = 1;
  if (static_cast<unsigned char>(content()[end]) >= 0x80) utf8::DecodeRune(content(), end, w);
  end += w;
  ++endRunes;
}

void Lexer::ws() {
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
      if (end < s.size() && s[end] == '\n') {
        ++end;
        ++endRunes;
      }
      ++line;
      lineStartRunes = endRunes;
    } else if (c == '\xEF' && s.substr(end, 3) == "\xEF\xBB\xBF") {
      end += 3;
      ++endRunes;
    } else {
      return;
    }
  }
}

void Lexer::readComment() {
  std::string_view s = content();
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c < 0x20 && c != '\t') return;
    advanceChar();
  }
}

Token Lexer::makeToken(TokenType kind) {
  return makeValueToken(kind, std::string(content().substr(start, end - start)), line,
                        startRunes - lineStartRunes + 1);
}

Token Lexer::makeValueToken(TokenType kind, std::string value, int tokLine, int column) {
  Token t;
  t.Kind = kind;
  t.Value = std::move(value);
  t.Position = schema::Position{startRunes, endRunes, tokLine, column, Source};
  return t;
}

Token Lexer::makeError(std::optional<SyntaxError>& err, std::string message) {
  Token t;
  t.Kind = TK::Invalid;
  t.Position = Here();
  SyntaxError e;
  e.Message = std::move(message);
  e.Locations.push_back({t.Position.Line, t.Position.Column});
  if (!Source->Name.empty()) e.Extensions["file"] = Source->Name;
  err = std::move(e);
  return t;
}

std::string Lexer::describeNext() const {
  if (end >= content().size()) return "<EOF>";
  size_t w = 1;
  if (static_cast<unsigned char>(content()[end]) >= 0x80) utf8::DecodeRune(content(), end, w);
  std::string out = "\"";
  out.append(content().substr(end, w));
  out += '"';
  return out;
}

Token Lexer::ReadToken(std::optional<SyntaxError>& err) {
  err.reset();
  std::string_view s = content();
  for (;;) {
    ws();
    start = end;
    startRunes = endRunes;
    if (end >= s.size()) return makeValueToken(TK::Eof, {}, line, startRunes - lineStartRunes + 1);
    char c = s[end];
    ++end;
    ++endRunes;
    switch (c) {
      case '!':
        return makeToken(TK::Bang);
      case '$':
        return makeToken(TK::DollarSign);
      case '&':
        return makeToken(TK::Ampersand);
      case '(':
        return makeToken(TK::ParenOpen);
      case ')':
        return makeToken(TK::ParenClose);
      case ':':
        return makeToken(TK::Colon);
      case '=':
        return makeToken(TK::Equal);
      case '@':
        return makeToken(TK::AtSign);
      case '[':
        return makeToken(TK::SquareBracketOpen);
      case ']':
        return makeToken(TK::SquareBracketClose);
      case '{':
        return makeToken(TK::CurlyBracketOpen);
      case '|':
        return makeToken(TK::VerticalBar);
      case '}':
        return makeToken(TK::CurlyBracketClose);
      case '.':
        if (s.substr(end, 2) == "..") {
          end += 2;
          endRunes += 2;
          return makeToken(TK::TripleDot);
        }
        break;
      case '"':
        if (s.substr(end, 2) == "\"\"") {
          end += 2;
          endRunes += 2;
          return readBlockString(err);
        }
        return readString(err);
      case '#':
        readComment();
        continue;
      default:
        break;
    }
    if (c == '-' || isDigit(c)) return readNumber(err);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return readName();

    // Un-read the byte so that the fault points at it.
    end = start;
    endRunes = startRunes;
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F)) {
      return makeError(err, "Cannot contain the invalid character \"\\u" + fourDecimal(u) + "\"");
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

Token Lexer::readName() {
  std::string_view s = content();
  while (end < s.size() && isNameChar(s[end])) {
    ++end;
    ++endRunes;
  }
  return makeToken(TK::Literal);
}

Token Lexer::readNumber(std::optional<SyntaxError>& err) {
  std::string_view s = content();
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
  auto digits = [&]() -> bool {
    if (end >= s.size() || !isDigit(s[end])) return false;
    while (end < s.size() && isDigit(s[end])) {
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
    if (end < s.size() && isDigit(s[end])) {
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
    if (!accept('+')) accept('-');
    if (!digits()) return expectedDigit();
  }
  return makeToken(isFloat ? TK::Float : TK::Int);
}

Token Lexer::readString(std::optional<SyntaxError>& err) {
  std::string_view s = content();
  // The value excludes the quotes; the position covers them.
  ++start;
  ++startRunes;
  std::string buf;
  bool escaped = false;
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c == '\n' || c == '\r') break;
    if (c < 0x20 && c != '\t') {
      return makeError(err, "Invalid character within String: \"\\u" + fourDecimal(c) + "\".");
    }
    if (c == '"') {
      Token t = escaped ? makeValueToken(TK::String, std::move(buf), line,
                                         startRunes - lineStartRunes + 1)
                        : makeToken(TK::String);
      t.Position.Start -= 1;
      t.Position.End += 1;
      ++end;
      ++endRunes;
      return t;
    }
    if (c == '\\') {
      if (end + 1 >= s.size()) {
        ++end;
        ++endRunes;
        return makeError(err, "Invalid character escape sequence.");
      }
      if (!escaped) {
        escaped = true;
        buf.assign(s.substr(start, end - start));
      }
      char e = s[end + 1];
      if (e == 'u') {
        if (end + 6 >= s.size()) {
          ++end;
          ++endRunes;
          return makeError(
              err, "Invalid character escape sequence: \\" + std::string(s.substr(end)) + ".");
        }
        uint32_t r = 0;
        bool ok = true;
        for (size_t k = 2; k < 6; ++k) {
          int h = hexValue(s[end + k]);
          if (h < 0) ok = false;
          r = r * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
        }
        if (!ok) {
          ++end;
          ++endRunes;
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
  return makeError(err, "Unterminated string.");
}

Token Lexer::readBlockString(std::optional<SyntaxError>& err) {
  std::string_view s = content();
  // Line and column of the opening quotes: line breaks inside the string move
  // the line counters so that later tokens report their true lines.
  const int tokLine = line;
  const int tokColumn = startRunes - lineStartRunes + 1;
  std::string buf;
  while (end < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[end]);
    if (c == '"' && s.substr(end, 3) == "\"\"\"") {
      end += 3;
      endRunes += 3;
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
      buf += '\n';
      ++line;
      lineStartRunes = endRunes;
      continue;
    }
    if (c < 0x20 && c != '\t') {
      return makeError(err, "Invalid character within String: \"\\u" + fourDecimal(c) + "\".");
    }
    size_t from = end;
    advanceChar();
    buf.append(s.substr(from, end - from));
  }
  return makeError(err, "Unterminated string.");
}

std::string BlockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (;;) {
    size_t nl = raw.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(raw.substr(from));
      break;
    }
    lines.push_back(raw.substr(from, nl - from));
    from = nl + 1;
  }
  auto indentOf = [](std::string_view l) -> size_t {
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i;
  };
  auto blank = [&](std::string_view l) { return indentOf(l) == l.size(); };
  constexpr size_t kNoIndent = 2147483647;
  size_t common = kNoIndent;
  for (std::string_view l : lines) {
    if (blank(l)) continue;
    size_t ind = indentOf(l);
    if (ind < common) common = ind;
    if (common == 0) break;
  }
  if (common != kNoIndent && common != 0) {
    for (size_t i = 1; i < lines.size(); ++i) {
      lines[i] = lines[i].size() < common ? std::string_view() : lines[i].substr(common);
    }
  }
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace tarvo::schema
