/*
 * Feeds short access texts to the lexer and compares the tokens, or the fault that ends them, as
 * readable strings. The helper lex reads one token after another until the end of the text or the
 * first fault, and the tables compare its whole list. The other tests look at single tokens for
 * their positions, at the names of token types and at the two text forms of a syntax error.
 */
#include "gql/access/access_lexer/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::access {
namespace {

// All tokens up to EOF as "Kind(value)" texts, or the fault as
// "LINE:COLUMN: message" in place of the failing token.
std::vector<std::string> lex(const std::string& text) {
  Lexer lexer(std::make_shared<const Source>(Source{"t", text}));
  std::vector<std::string> out;
  // The bound turns a lexer that never reaches the end into a failed comparison instead of a
  // hanging test.
  for (int i = 0; i < 100; ++i) {
    std::optional<SyntaxError> err;
    Token t = lexer.ReadToken(err);
    // The fault is looked at before the token, because a token returned along with one is not part
    // of the expected list.
    if (err) {
      out.push_back(std::to_string(err->Locations[0].Line) + ":" +
                    std::to_string(err->Locations[0].Column) + ": " + err->Message);
      break;
    }
    out.push_back(t.String());
    // Checked after the push, so a complete list ends in "EOF" and differs from one that was cut
    // short.
    if (t.Kind == TK::Eof) break;
  }
  return out;
}

using V = std::vector<std::string>;

TEST(AccessLexer, Tokens) {
  struct Case {
    std::string text;
    V tokens;
  };
  // Commas, white space, a byte order mark and comments separate tokens and yield none. Numbers
  // end where they stop fitting, so 12ab is Int(12) and Name(ab), but a digit after a leading 0 is
  // a fault: 007 fails at column 2. A block string loses its common indentation and its blank
  // first and last lines. A carriage return with a line feed is one line break, which puts the
  // quote in the last but one row at 2:3.
  const Case cases[] = {
      {"", {"EOF"}},
      {" ,\t\r\n\xEF\xBB\xBF# comment\n,,", {"EOF"}},
      {"( ) : . [ ] { } *",
       {"ParenOpen(()", "ParenClose())", "Colon(:)", "Dot(.)", "SquareBracketOpen([)",
        "SquareBracketClose(])", "CurlyBracketOpen({)", "CurlyBracketClose(})", "Wildcard(*)",
        "EOF"}},
      {"query _a1 B", {"Name(query)", "Name(_a1)", "Name(B)", "EOF"}},
      {"15 -0 1.5 1e5 12ab",
       {"Int(15)", "Int(-0)", "Float(1.5)", "Float(1e5)", "Int(12)", "Name(ab)", "EOF"}},
      {R"("a\u0041" "x")", {"String(aA)", "String(x)", "EOF"}},
      {"\"\"\"\n    a\n      b\r\n\n\"\"\"", {"BlockString(a\n  b)", "EOF"}},
      {"007", {"1:2: Invalid number, unexpected digit after 0: \"0\"."}},
      {"-x", {"1:2: Invalid number, expected digit but got: \"x\"."}},
      {"1.", {"1:3: Invalid number, expected digit but got: <EOF>."}},
      {"\"ab\ncd\"", {"1:4: Unterminated string."}},
      {R"("\q")", {"1:3: Invalid character escape sequence: \\q."}},
      {"a\r\n  'x'",
       {"Name(a)",
        "2:3: Unexpected single quote character ('), did you mean to "
        "use a double quote (\")?"}},
      {"\x01", {"1:1: Cannot contain the invalid character \"\\u0001\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

TEST(AccessLexer, CharactersWithoutMeaningAreFaults) {
  for (std::string c : {"!", "$", "=", "@", "|", "&"}) {
    const std::string& shown = c;
    // The valid name in front shows that tokens before a fault are still delivered; with one space
    // after it the character stands in column 3.
    EXPECT_EQ(lex("a " + c),
              (V{"Name(a)", "1:3: Cannot parse the unexpected character \"" + shown + "\"."}))
        << c;
  }
}

// The accented letter takes two bytes in UTF-8 but counts once. The string covers offsets 0 to 3
// with an exclusive end, the space is at 3 and x at 4; counting bytes would give 5. Columns start
// at 1, so x is in column 5.
TEST(AccessLexer, PositionsCountCodePoints) {
  Lexer lexer(std::make_shared<const Source>(Source{"", "\"é\" x"}));
  std::optional<SyntaxError> err;
  Token s = lexer.ReadToken(err);
  Token x = lexer.ReadToken(err);
  EXPECT_EQ(s.Position.Start, 0);
  EXPECT_EQ(s.Position.End, 3);
  EXPECT_EQ(x.Position.Column, 5);
  EXPECT_EQ(x.Position.Start, 4);
}

// Name gives the identifier of a type, while String gives the character itself for punctuation, as
// fault messages show it.
TEST(AccessTokenType, NamesAndTexts) {
  EXPECT_EQ(TokenType(TK::Wildcard).Name(), "Wildcard");
  EXPECT_EQ(TokenType(TK::Wildcard).String(), "*");
  EXPECT_EQ(TokenType(TK::Eof).String(), "<EOF>");
  EXPECT_EQ(TokenType(TK::Name).String(), "Name");
  // Numbers outside the known types, negative ones included, still give a text.
  EXPECT_EQ(TokenType(17).Name(), "Unknown 17");
  EXPECT_EQ(TokenType(-1).String(), "Unknown -1");
}

// The short text carries file and line but no column, and uses "input" when the extensions name no
// file. The JSON has the column too and leaves out the extensions member when it is empty.
TEST(AccessSyntaxError, TextAndJSON) {
  SyntaxError e{"Unexpected Name(x)", {{3, 4}}, {{"file", "role"}}};
  EXPECT_EQ(e.Text(), "role:3: Unexpected Name(x)");
  // The delimiter j is needed because the JSON contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(e.MarshalJSON(),
            R"j({"message":"Unexpected Name(x)","locations":[{"line":3,"column":4}],)j"
            R"j("extensions":{"file":"role"}})j");
  SyntaxError anon{"m", {{1, 1}}, {}};
  EXPECT_EQ(anon.Text(), "input:1: m");
  EXPECT_EQ(anon.MarshalJSON(), R"({"message":"m","locations":[{"line":1,"column":1}]})");
}

}  // namespace
}  // namespace tarvo::access
