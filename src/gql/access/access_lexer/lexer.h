// The lexer of the access language: the shared lexing core (lexcore) with
// the access language's own, smaller set of token kinds. The access language
// has no "!", "$", "=", "@", "|", "&" or "...", and those characters are
// faults here; it has "." and "*", and names are Name tokens.
#pragma once

#include <memory>

#include "gql/access/access_ast/document.h"
#include "gql/lexcore/lexer.h"

namespace tarvo::access {

// The error record of the access lexer and parser.
using SyntaxError = lexcore::SyntaxError;

// The access language for the lexing core (see gql/lexcore/lexer.h). Tokens
// share ownership of their source.
struct Dialect {
  using SourceRef = std::shared_ptr<const access::Source>;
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
  static constexpr lexcore::KindText kKinds[] = {
      {"Invalid", "<Invalid>"},
      {"EOF", "<EOF>"},
      {"ParenOpen", "("},
      {"ParenClose", ")"},
      {"Colon", ":"},
      {"Dot", "."},
      {"SquareBracketOpen", "["},
      {"SquareBracketClose", "]"},
      {"CurlyBracketOpen", "{"},
      {"CurlyBracketClose", "}"},
      {"Name", "Name"},
      {"Int", "Int"},
      {"Float", "Float"},
      {"String", "String"},
      {"BlockString", "BlockString"},
      {"Comment", "Comment"},
      {"Wildcard", "*"},
  };
  static constexpr Kind kName = Kind::Name;
};

using TokenType = lexcore::TokenType<Dialect>;
using TK = TokenType::Kind;
using Token = lexcore::Token<Dialect>;
using Lexer = lexcore::Lexer<Dialect>;

}  // namespace tarvo::access
