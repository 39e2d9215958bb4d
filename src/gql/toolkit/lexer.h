// The GraphQL lexer: one pass over the source text, no allocation per token.
// Tokens are views into the source; ignored tokens (white space, line
// terminators, commas, comments, byte-order marks) are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

enum class TokenKind : uint8_t {
  Sof,
  Eof,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

// "<EOF>", "!", "Name", "BlockString", ...
std::string_view TokenKindName(TokenKind k);
bool IsPunctuator(TokenKind k);

struct Token {
  TokenKind kind = TokenKind::Sof;
  // Name, Int, Float: the token as written. String: the raw text between
  // the quotes; BlockString: between the triple quotes (escapes undecoded).
  std::string_view text;
  uint32_t start = 0;  // byte offsets into the source
  uint32_t end = 0;
  // 1-based; the column counts UTF-16 code units from the line start, as
  // JavaScript tools report it.
  uint32_t line = 0;
  uint32_t column = 0;
};

// Thrown by the lexer and the parser; the message carries no "Syntax Error:"
// prefix (for example "Unterminated string.").
struct SyntaxError {
  uint32_t position;  // byte offset into the source
  std::string message;
};

// Line and column (UTF-16 code units) of a byte offset, counting \r\n, \n
// and \r as line terminators.
ast::Loc LocationAt(std::string_view source, uint32_t position);

// A token description for messages: `"{"`, `<EOF>`, `Name "x"`,
// `String "decoded value"`.
std::string DescribeToken(const Token& t);

class Lexer {
 public:
  // Throws SyntaxError for sources of 4 GiB or more (offsets are 32-bit).
  void Reset(std::string_view source);

  // Reads the next significant token. Throws SyntaxError.
  void Next(Token& t);
  Token Next() {
    Token t;
    Next(t);
    return t;
  }

  std::string_view source() const { return src_; }

 private:
  [[noreturn]] void fail(const char* p, std::string message) const;
  void readString(Token& t, const char* p);
  void readBlockString(Token& t, const char* p);
  void readNumber(Token& t, const char* p);
  const char* readEscape(const char* p);
  const char* skipUtf8(const char* p, bool inString);
  std::string printCodePointAt(const char* p) const;

  std::string_view src_;
  const char* base_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  uint32_t line_ = 1;
  const char* lineStart_ = nullptr;
  // Bytes minus UTF-16 code units seen since lineStart_, so that columns
  // count code units like other GraphQL tools.
  uint32_t lineAdjust_ = 0;
};

}  // namespace tarvo::gql
