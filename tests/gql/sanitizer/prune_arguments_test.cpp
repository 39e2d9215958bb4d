#include "gql/sanitizer/prune_arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tarvo::gql::sanitizer {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(PruneArguments, Shapes) {
  const Case cases[] = {
      {"empty", "", ""},
      {"variables, arguments and comment",
       "query Q($id: ID!) { user(id: $id) { name # x\nemail } }",
       "query Q { user { name email } }"},
      {"brackets inside a string do not count", R"x({ a(s: "})") })x", "{ a }"},
      {"input object argument", "{ a(o: {b: {c: 1}}) }", "{ a }"},
      {"two operations on separate lines", "query A { a }\nquery B { b }",
       "query A { a }\nquery B { b }"},
      {"leading space dropped", " { a }", "{ a }"},
      {"leading tab dropped", "\t{ a }", "{ a }"},
      {"no space added", "{a}", "{a}"},
      {"commas stay", "{ a , b }", "{ a , b }"},
      {"aliases, directives and spreads stay", "{ x: a(n: 1) @include(if: $v) { ...F } }",
       "{ x: a @include { ...F } }"},
      {"runs of white space collapse", "{  a \n\t b\r\n}", "{ a b }"},
      {"block string", "{ a(s: \"\"\"x \"q\" y\"\"\") b }", "{ a b }"},
      // A valid query must never fail to shape: a lone quote in a block string
      // or a comment, or a backslash ending a comment line, ends nothing.
      {"lone quote in a block string", "{ a(s: \"\"\"5\" long\"\"\") b }", "{ a b }"},
      {"escaped triple quote in a block string", "{ a(s: \"\"\"x \\\"\"\" y\"\"\") b }", "{ a b }"},
      {"empty block string", "{ a(s: \"\"\"\"\"\") b }", "{ a b }"},
      {"empty string", "{ a(s: \"\") b }", "{ a b }"},
      {"lone quote in a comment", "{ a # it is 5\" long\n b }", "{ a b }"},
      {"backslash ending a comment line", "{ a # C:\\\n b }", "{ a b }"},
      {"string outside arguments vanishes with its quotes", "{ \"desc\" a }", "{ a }"},
      {"backslash drops the next character", "{ a\\b }", "{ a }"},
      {"escaped quote stays inside the string", R"x({ a(s: "x\"}") b })x", "{ a b }"},
      {"comment after the block", "{ a } # bye", "{ a }\n"},
      // The first white space after a top-level block becomes a line feed,
      // unless it is the same character as the text's last one.
      {"trailing line feed after the block", "{ a }\n", "{ a } "},
      {"trailing line feed, two operations", "query A { a }\nquery B { b }\n",
       "query A { a } query\nB { b } "},
      {"space after block, text ends in a brace", "{ a } { b }", "{ a }\n{ b }"},
      {"nested block does not count", "{ a { b } c }", "{ a { b } c }"},
      // The parentheses are not white space, so the spaces on both sides stay.
      {"space before an argument list", "{ a (x: 1) b }", "{ a  b }"},
      {"unicode white space collapses",
       "{\xc2\xa0"
       "a\xe3\x80\x80"
       "b }",
       "{ a b }"},
      {"non-ASCII names are kept", "{ caf\xc3\xa9 }", "{ caf\xc3\xa9 }"},
      {"invalid UTF-8 becomes U+FFFD", "{ a\xff }", "{ a\xef\xbf\xbd }"},
      // Names are copied up to 16 bytes at a time: runs across and up to the
      // end of those steps, and up to the end of the text.
      {"long names", "{ abcdefghijklmnop abcdefghijklmnopq abcdefghijklmnopqrstuvwxyz0123456789 }",
       "{ abcdefghijklmnop abcdefghijklmnopq abcdefghijklmnopqrstuvwxyz0123456789 }"},
      {"long name ends the text", "x\tabcdefghijklmnopqrstuvwxyz", "x abcdefghijklmnopqrstuvwxyz"},
      {"long name before an invalid byte", "{ abcdefghijklmnopq\xff }",
       "{ abcdefghijklmnopq\xef\xbf\xbd }"},
      {"only white space", "   ", ""},
      {"no brackets", "hello world", "hello world"},
  };
  for (const Case& c : cases) {
    PruneResult r = PruneArguments(c.in);
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.shape, c.want) << c.name;
  }
}

TEST(PruneArguments, UnbalancedBracketsFail) {
  const Case cases[] = {
      {"argument list closed by a brace", "{ a(x: 1 }", ""},
      {"block left open", "{ a { b }", ""},
      {"stray closing brace", "{ a } }", ""},
      {"stray closing parenthesis", "{ a) }", ""},
      {"parenthesis closed inside a block", "{ a( { ) } }", ""},
      {"string never closed swallows the closing brace", "{ a(s: \"x) }", ""},
  };
  for (const Case& c : cases) {
    PruneResult r = PruneArguments(c.in);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.shape, "") << c.name;
  }
}

TEST(PruneArguments, SameShapeForDifferentValuesAndLayout) {
  auto a = PruneArguments("query Q($n: Int = 3) {\n  items(first: $n, after: \"x\") { id }\n}");
  auto b = PruneArguments("query   Q { items(first: 10) {\n id # the id\n} }");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_EQ(a.shape, "query Q { items { id } }");
}

TEST(PruneArguments, KitchenSink) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/kitchen-sink-query.graphql",
                   std::ios::binary);
  ASSERT_TRUE(in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PruneResult r = PruneArguments(text);
  ASSERT_TRUE(r.ok);
  // The file ends in a line feed, so the white space after each top-level block
  // becomes a space and the next one a line feed.
  EXPECT_EQ(r.shape,
            "query queryName @onQuery { whoever123is: node { id ... on User @onInlineFragment { "
            "field2 { id alias: field1 @include { id ...frag @onFragmentSpread } } } ... @skip { "
            "id } ... { id } } } mutation\n"
            "likeStory @onMutation { like @onField { story { id @onField } } } subscription\n"
            "StoryLikeSubscription @onSubscription { storyLikeSubscribe { story { "
            "likers { count } likeSentence { text } } } } fragment\n"
            "frag on Friend @onFragmentDefinition { foo } { unnamed query } query\n"
            "{ __typename } ");
}

}  // namespace
}  // namespace tarvo::gql::sanitizer
