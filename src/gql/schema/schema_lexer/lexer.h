// The lexer of the agent's schema dialect of GraphQL SDL. It reads one token
// per call from one Source, skipping white space, commas, byte-order marks and
// comments, and reports a lexical fault as a SyntaxError with line and column.
//
// Positions count code points, not bytes, so that they match what an editor
// shows: `Start`/`End` are code-point offsets into `Content` and `Column` is
// a code-point column from 1.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"

namespace tarvo::schema {

struct Source {
  std::string Name;
  std::string Content;
};

struct Position {
  int Start = 0;
  int End = 0;
  int Line = 0;
  int Column = 0;
  const schema::Source* Source = nullptr;
};

// The kind of a token. Names are the kind's name alone; every name is a
// Literal (keywords included), and comments never reach the caller.
struct TokenType {
  enum class Kind : int {
    Invalid = 0,
    Eof,
    ParenOpen,
    ParenClose,
    Bang,
    Colon,
    SquareBracketOpen,
    SquareBracketClose,
    CurlyBracketOpen,
    CurlyBracketClose,
    DollarSign,
    Equal,
    AtSign,
    VerticalBar,
    TripleDot,
    Ampersand,
    Int,
    Float,
    String,
    BlockString,
    Literal,
    Comment,
  };

  int value = 0;

  constexpr TokenType() = default;
  constexpr TokenType(Kind k)
      : value(static_cast<int>(k)) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit TokenType(int v) : value(v) {}
  friend constexpr bool operator==(TokenType a, TokenType b) { return a.value == b.value; }

  // "Invalid", "EOF", "ParenOpen", ...; "Unknown N" for any other value.
  std::string Name() const;
  // "<Invalid>", "<EOF>", "(", ... "Literal"; "Unknown N" for any other value.
  std::string String() const;
};

// Shorthand for the kinds: TK::Bang.
using TK = TokenType::Kind;

struct Token {
  TokenType Kind;
  std::string Value;
  schema::Position Position;

  // The kind's name alone when the value is empty, else "Name(value)".
  std::string String() const;
};

struct SyntaxErrorLocation {
  int Line = 0;
  int Column = 0;
};

// The error record of the schema lexer and parser.
struct SyntaxError {
  std::string Message;
  std::vector<SyntaxErrorLocation> Locations;     // exactly one here
  std::map<std::string, std::string> Extensions;  // "file": the source name, when it has one

  // "FILE:LINE: MESSAGE", with "input" when the source has no name.
  std::string Text() const;
  tarvo::Error ToError() const { return tarvo::Error::New(Text()); }
};

class Lexer {
 public:
  // The source must outlive the lexer and every token it returns.
  explicit Lexer(const schema::Source& source) : Source(&source) {}

  // The next token. On a fault `err` holds it and the token is of kind
  // Invalid (otherwise `err` is emptied); the lexer does not recover. After the
  // end of the text every call returns an EOF token.
  Token ReadToken(std::optional<SyntaxError>& err);

  // The position where scanning stands now (for tokens made up by the parser).
  schema::Position Here() const;

  const schema::Source* Source;

 private:
  void ws();
  void readComment();
  Token makeToken(TokenType kind);
  Token makeValueToken(TokenType kind, std::string value, int line, int column);
  Token makeError(std::optional<SyntaxError>& err, std::string message);
  Token readNumber(std::optional<SyntaxError>& err);
  Token readName();
  Token readString(std::optional<SyntaxError>& err);
  Token readBlockString(std::optional<SyntaxError>& err);
  std::string describeNext() const;
  // Advances over one UTF-8 encoded character (one code point).
  void advanceChar();

  std::string_view content() const { return Source->Content; }

  size_t start = 0;
  int startRunes = 0;
  size_t end = 0;
  int endRunes = 0;
  int line = 1;
  int lineStartRunes = 0;
};

// The block-string value of the raw text between the triple quotes (with \"""
// already unescaped and line breaks already LF): common indentation removed
// from every line but the first, blank leading and trailing lines dropped.
std::string BlockStringValue(std::string_view raw);

}  // namespace tarvo::schema
