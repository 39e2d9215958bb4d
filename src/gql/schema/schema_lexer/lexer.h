// The lexer of the agent's schema dialect of GraphQL SDL: the shared lexing
// core (lexcore) with the schema dialect's token kinds. Every name is a
// Literal (keywords included), and comments never reach the caller.
#pragma once

#include "gql/lexcore/lexer.h"

namespace tarvo::schema {

using Source = lexcore::Source;
// Where a token stands (see lexcore::BasicPosition).
using Position = lexcore::BasicPosition<const Source*>;

// The error record of the schema lexer and parser.
using SyntaxError = lexcore::SyntaxError;

// The schema dialect for the lexing core (see gql/lexcore/lexer.h). Tokens
// point at a source that outlives them.
struct Dialect {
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
  static constexpr lexcore::KindText kKinds[] = {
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
  static constexpr Kind kName = Kind::Literal;
  using SourceRef = const Source*;
};

using TokenType = lexcore::TokenType<Dialect>;
// Shorthand for the kinds: TK::Bang.
using TK = TokenType::Kind;
using Token = lexcore::Token<Dialect>;
// Lexer(source): the source must outlive the lexer and every token it returns.
using Lexer = lexcore::Lexer<Dialect>;

using lexcore::BlockStringValue;

}  // namespace tarvo::schema
