/*
 * Pins down the token stream, token positions and fault messages of the schema lexer, together
 * with the dedenting of block strings and the text form of syntax errors. The tests mostly run a
 * source through lexAll, which calls ReadToken until EOF or the first fault, and compare the
 * collected tokens. Token lists are compared by their printed form through strings, while
 * positions and faults are checked on the raw tokens and the error. A fault ends the run, so a
 * case in the fault table can show one error at most.
 */
#include "gql/schema/schema_lexer/lexer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::schema {
namespace {

struct Lexed {
  std::vector<Token> tokens;  // up to and excluding EOF, or up to the fault
  // Empty when the source was read up to EOF.
  std::optional<SyntaxError> err;
};

// Takes the source by reference because token positions point back to it; the caller must keep it
// alive while it looks at the tokens.
Lexed lexAll(const Source& src) {
  Lexer lx(src);
  Lexed out;
  // The bound turns a lexer that never reaches EOF into a test failure instead of an endless loop.
  // It also limits the sources used here to fewer than 1000 tokens.
  for (int i = 0; i < 1000; ++i) {
    std::optional<SyntaxError> err;
    Token t = lx.ReadToken(err);
    if (err) {
      EXPECT_EQ(t.Kind, TK::Invalid);
      // The Invalid token is kept as the last element so that Faults can compare its position with
      // that of the error.
      out.tokens.push_back(t);
      out.err = err;
      return out;
    }
    if (t.Kind == TK::Eof) return out;
    out.tokens.push_back(t);
  }
  ADD_FAILURE() << "no EOF";
  return out;
}

// Suits fault-free text only: a fault fails the expectation, and the list then ends with the
// Invalid token.
std::vector<std::string> strings(const std::string& text) {
  Source src{"", text};
  Lexed l = lexAll(src);
  EXPECT_FALSE(l.err) << (l.err ? l.err->Text() : "");
  std::vector<std::string> out;
  for (const Token& t : l.tokens) out.push_back(t.String());
  return out;
}

TEST(TokenType, NamesAndTexts) {
  EXPECT_EQ(TokenType(TK::Eof).Name(), "EOF");
  EXPECT_EQ(TokenType(TK::Eof).String(), "<EOF>");
  EXPECT_EQ(TokenType(TK::Invalid).String(), "<Invalid>");
  EXPECT_EQ(TokenType(TK::VerticalBar).String(), "|");
  EXPECT_EQ(TokenType(TK::CurlyBracketOpen).Name(), "CurlyBracketOpen");
  EXPECT_EQ(TokenType(TK::BlockString).String(), "BlockString");
  EXPECT_EQ(TokenType(TK::Comment).Name(), "Comment");
  // A number that belongs to no kind still prints, negative ones included, so a corrupt kind stays
  // readable in a message.
  EXPECT_EQ(TokenType(22).Name(), "Unknown 22");
  EXPECT_EQ(TokenType(-1).String(), "Unknown -1");
  EXPECT_EQ((Token{TK::Literal, "type", {}}).String(), "Literal(type)");
  EXPECT_EQ((Token{TK::CurlyBracketOpen, "{", {}}).String(), "CurlyBracketOpen({)");
  EXPECT_EQ((Token{TK::Eof, "", {}}).String(), "EOF");
}

// Commas, blanks, line ends, comments and the byte order mark (EF BB BF) yield no token. The mark
// is skipped in the middle of the text as well as at its start, as the third input shows.
TEST(Lexer, IgnoredInputYieldsEof) {
  for (std::string text : {"", " \t,,\n\r\n\r", "\xEF\xBB\xBF# comment\n,\xEF\xBB\xBF", "# only"}) {
    EXPECT_TRUE(strings(text).empty()) << text;
  }
  // Every further call keeps returning EOF.
  Source src{"", "a"};
  Lexer lx(src);
  std::optional<SyntaxError> err;
  EXPECT_EQ(lx.ReadToken(err).Kind, TK::Literal);
  EXPECT_EQ(lx.ReadToken(err).Kind, TK::Eof);
  EXPECT_EQ(lx.ReadToken(err).Kind, TK::Eof);
  EXPECT_FALSE(err);
}

TEST(Lexer, Punctuation) {
  EXPECT_EQ(
      strings("! $ & ( ) : = @ [ ] { | } ..."),
      (std::vector<std::string>{
          "Bang(!)", "DollarSign($)", "Ampersand(&)", "ParenOpen(()", "ParenClose())", "Colon(:)",
          "Equal(=)", "AtSign(@)", "SquareBracketOpen([)", "SquareBracketClose(])",
          "CurlyBracketOpen({)", "VerticalBar(|)", "CurlyBracketClose(})", "TripleDot(...)"}));
}

// A fraction or an exponent alone makes a Float, so 1e5 is one without a dot. A number ends at the
// first character that cannot continue it, with no separator needed: 12ab gives Int(12) and then
// Literal(ab).
TEST(Lexer, NumbersAndNames) {
  EXPECT_EQ(strings("1e5 1.5 15 -0 12ab 1.5E-3 -7 _x9"),
            (std::vector<std::string>{"Float(1e5)", "Float(1.5)", "Int(15)", "Int(-0)", "Int(12)",
                                      "Literal(ab)", "Float(1.5E-3)", "Int(-7)", "Literal(_x9)"}));
}

TEST(Lexer, Strings) {
  struct Case {
    std::string text;
    std::string value;
    TK kind;
  };
  const Case cases[] = {
      {R"("plain")", "plain", TK::String},
      {R"("a\u0041")", "aA", TK::String},
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t", TK::String},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC", TK::String},
      {"\"h\xC3\xA9llo\"", "h\xC3\xA9llo", TK::String},
      {"\"\"", "", TK::String},
      {"\"\"\"\n    a\n      b\n    \"\"\"", "a\n  b", TK::BlockString},
      {"\"\"\"  \n\n  x\r\n  y\n\n\"\"\"", "x\ny", TK::BlockString},
      {"\"\"\"a \\\"\"\" b\"\"\"", "a \"\"\" b", TK::BlockString},
      // Text on the first line counts for the common indentation.
      {"\"\"\"first\n    second\"\"\"", "first\n    second", TK::BlockString},
  };
  for (const Case& c : cases) {
    Source src{"", c.text};
    Lexed l = lexAll(src);
    ASSERT_FALSE(l.err) << c.text << ": " << l.err->Message;
    ASSERT_EQ(l.tokens.size(), 1u) << c.text;
    EXPECT_EQ(l.tokens[0].Kind, c.kind) << c.text;
    EXPECT_EQ(l.tokens[0].Value, c.value) << c.text;
  }
}

TEST(Lexer, PositionsCountCodePoints) {
  // "é" is two bytes but one code point; CR LF is one line terminator.
  Source src{"", "\"\xC3\xA9\" ab\r\ncd\r  ef \"\"\"x\ny\"\"\" gh"};
  Lexed l = lexAll(src);
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.tokens.size(), 6u);
  auto pos = [&](size_t i) {
    const Position& p = l.tokens[i].Position;
    return std::vector<int>{p.Start, p.End, p.Line, p.Column};
  };
  EXPECT_EQ(pos(0), (std::vector<int>{0, 3, 1, 2}));  // the string covers its quotes
  EXPECT_EQ(pos(1), (std::vector<int>{4, 6, 1, 5}));
  EXPECT_EQ(pos(2), (std::vector<int>{8, 10, 2, 1}));
  EXPECT_EQ(pos(3), (std::vector<int>{13, 15, 3, 3}));
  EXPECT_EQ(pos(4), (std::vector<int>{16, 25, 3, 6}));
  // Line breaks inside a block string count for the tokens after it.
  EXPECT_EQ(pos(5), (std::vector<int>{26, 28, 4, 6}));
  // The position refers to the caller's own Source object, not to a copy of it.
  EXPECT_EQ(l.tokens[0].Position.Source, &src);
}

// The column names the spot where reading failed, not where the token began. In 007 it is the
// second character, and the message quotes that digit. A bad escape is placed at the character
// after the backslash, and input that ends too early is placed one past its last character, so
// "1." gives column 3.
TEST(Lexer, Faults) {
  struct Case {
    std::string text;
    std::string message;
    int line;
    int column;
  };
  const Case cases[] = {
      {"007", "Invalid number, unexpected digit after 0: \"0\".", 1, 2},
      {"-a", "Invalid number, expected digit but got: \"a\".", 1, 2},
      {"1.", "Invalid number, expected digit but got: <EOF>.", 1, 3},
      {"1.x", "Invalid number, expected digit but got: \"x\".", 1, 3},
      {"2e+", "Invalid number, expected digit but got: <EOF>.", 1, 4},
      {"a ..b", "Cannot parse the unexpected character \".\".", 1, 3},
      {"\n  'x'", "Unexpected single quote character ('), did you mean to use a double quote (\")?",
       2, 3},
      {"a \x07", "Cannot contain the invalid character \"\\u0007\"", 1, 3},
      {"\x1F", "Cannot contain the invalid character \"\\u0031\"", 1, 1},
      {"?", "Cannot parse the unexpected character \"?\".", 1, 1},
      {"\"abc\ndef\"", "Unterminated string.", 1, 5},
      {"\"abc", "Unterminated string.", 1, 5},
      {"\"a\x01\"", "Invalid character within String: \"\\u0001\".", 1, 3},
      {"\"a\\q\"", "Invalid character escape sequence: \\q.", 1, 4},
      {"\"a\\", "Invalid character escape sequence.", 1, 4},
      {"\"\\u12\"", "Invalid character escape sequence: \\u12\".", 1, 3},
      {"\"\\u12G4\"", "Invalid character escape sequence: \\u12G4.", 1, 3},
      {"\"\"\"abc", "Unterminated string.", 1, 7},
      {"\"\"\"a\x02\"\"\"", "Invalid character within String: \"\\u0002\".", 1, 5},
  };
  for (const Case& c : cases) {
    Source src{"schema", c.text};
    Lexed l = lexAll(src);
    ASSERT_TRUE(l.err) << c.text;
    EXPECT_EQ(l.err->Message, c.message) << c.text;
    ASSERT_EQ(l.err->Locations.size(), 1u);
    EXPECT_EQ(l.err->Locations[0].Line, c.line) << c.text;
    EXPECT_EQ(l.err->Locations[0].Column, c.column) << c.text;
    // The last token is the Invalid one that lexAll stored; it has to agree with the error.
    EXPECT_EQ(l.tokens.back().Position.Column, c.column) << c.text;
    EXPECT_EQ(l.err->Extensions.at("file"), "schema");
  }
}

// The text form is file, line and message; the column is not shown. Without a file extension the
// word input takes its place.
TEST(SyntaxError, Text) {
  SyntaxError e{"boom", {{3, 7}}, {{"file", "schema"}}};
  EXPECT_EQ(e.Text(), "schema:3: boom");
  EXPECT_EQ(e.ToError().Text(), "schema:3: boom");
  SyntaxError anonymous{"boom", {{1, 1}}, {}};
  EXPECT_EQ(anonymous.Text(), "input:1: boom");
  // A source without a name puts no file into the error.
  Source src{"", "?"};
  EXPECT_EQ(lexAll(src).err->Extensions.count("file"), 0u);
}

// The first line is measured but never shortened. In the third case the smallest indentation is 2,
// so the later lines lose two blanks while the first keeps its own.
TEST(BlockStringValue, Dedent) {
  EXPECT_EQ(BlockStringValue("\n    a\n      b\n    "), "a\n  b");
  // The first line takes part in finding the common indentation.
  EXPECT_EQ(BlockStringValue("x\n    a\n    b"), "x\n    a\n    b");
  EXPECT_EQ(BlockStringValue("  x\n    a\n  b"), "  x\n  a\nb");
  // Blank lines at either end are dropped, so text made of nothing else becomes empty. In the next
  // case the blank line in the middle stays as an empty line and its two blanks do not lower the
  // common indentation of 4.
  EXPECT_EQ(BlockStringValue(" \t \n\n"), "");
  EXPECT_EQ(BlockStringValue("    a\n  \n    b"), "    a\n\nb");
}

}  // namespace
}  // namespace tarvo::schema
