// The lexer of the access language. It follows the scheme of the schema
// lexer (white space, commas, byte-order marks and comments skipped; numbers,
// strings and block strings read the GraphQL way; positions in code points;
// every fault a SyntaxError with line and column) with its own, smaller set of
// token kinds: the access language has no "!", "$", "=", "@", "|", "&" or
// "...", and those characters are faults here.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/access_ast/document.h"
#include "libs/errors/errors.h"

namespace tarvo::access {

struct TokenType {
  enum class Kind : int {
    Invalid = 0,
    Eof,
    ParenOpen,
    ParenClose,
    Colon,
    Dot,
    SquareBracketOpen,
    SquareBracketClose,
    CurlyBracketOpen,
    CurlyBracketClose,
    Name,
    Int,
    Float,
    String,
    BlockString,
    Comment,
    Wildcard,
  };

  int value = 0;

  constexpr TokenType() = default;
  constexpr TokenType(Kind k)
      : value(static_cast<int>(k)) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit TokenType(int v) : value(v) {}
  friend constexpr bool operator==(TokenType a, TokenType b) { return a.value == b.value; }

  // "Invalid", "EOF", "ParenOpen", ... "Wildcard"; "Unknown N" otherwise.
  std::string Name() const;
  // "<Invalid>", "<EOF>", "(", ... "Name", ... "*"; "Unknown N" otherwise.
  std::string String() const;
};

using TK = TokenType::Kind;

struct Token {
  TokenType Kind;
  std::string Value;
  access::Position Position;

  // The kind's name alone when the value is empty, else "Name(value)".
  std::string String() const;
};

struct SyntaxErrorLocation {
  int Line = 0;
  int Column = 0;
};

// The error record of the access lexer and parser.
struct SyntaxError {
  std::string Message;
  std::vector<SyntaxErrorLocation> Locations;     // exactly one here
  std::map<std::string, std::string> Extensions;  // "file": the source name, when it has one

  // "FILE:LINE: MESSAGE", with "input" when the source has no name.
  std::string Text() const;
  tarvo::Error ToError() const { return tarvo::Error::New(Text()); }
  // {"message":…,"locations":[{"line":…,"column":…}],"extensions":{"file":…}};
  // "locations" and "extensions" are left out when empty.
  std::string MarshalJSON() const;
};

class Lexer {
 public:
  explicit Lexer(std::shared_ptr<const access::Source> source) : source_(std::move(source)) {}

  // The next token. On a fault `err` holds it and the token is of kind
  // Invalid (otherwise `err` is emptied); the lexer does not recover. After
  // the end of the text every call returns an EOF token.
  Token ReadToken(std::optional<SyntaxError>& err);

  // The position where scanning stands now.
  access::Position Here() const;

  const access::Source& Source() const { return *source_; }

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
  void advanceChar();

  std::string_view content() const { return source_->Content; }

  std::shared_ptr<const access::Source> source_;
  size_t start = 0;
  int startRunes = 0;
  size_t end = 0;
  int endRunes = 0;
  int line = 1;
  int lineStartRunes = 0;
};

// The value of a block string's raw text (with \""" already unescaped and
// line breaks already LF): common indentation removed from every line but the
// first, blank leading and trailing lines dropped.
std::string BlockStringValue(std::string_view raw);

}  // namespace tarvo::access
