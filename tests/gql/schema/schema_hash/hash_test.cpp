/*
 * Checks which parts of a parsed schema document feed its hash and which are left out. SDL text
 * goes through the parse helper and the digests of the resulting documents are compared, so a
 * parser fault also shows up here as a failed expectation.
 */
#include "gql/schema/schema_hash/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "gql/schema/schema_parser/parser.h"

namespace tarvo::schema {
namespace {

// EXPECT and not ASSERT: ASSERT needs a function that returns void. After a fault the test goes on
// with whatever Parse left in doc.
SchemaDocument parse(const std::string& text) {
  Source src{"schema", text};
  SchemaDocument doc;
  auto err = Parse(src, doc);
  EXPECT_FALSE(err) << (err ? err->Text() : "");
  return doc;
}

TEST(HashSchemaDoc, AbsentDocumentHashesToEmptyText) { EXPECT_EQ(HashSchemaDoc(nullptr), ""); }

TEST(HashSchemaDoc, DigestOfTheReducedJSONForm) {
  // MD5 of {"SchemaDirectives":null,...,"DirectiveDefinitions":null,...,"Unions":null}
  // with the one type, computed independently.
  SchemaDocument doc = parse("type Query { a: Int }");
  EXPECT_EQ(HashSchemaDoc(&doc), "683157fc419976fdabd72358dadbb245");
  // Unions, directive definitions and schema-block directives are left out.
  SchemaDocument more =
      parse("type Query { a: Int } union U = Query directive @d on FIELD extend schema @d");
  EXPECT_EQ(HashSchemaDoc(&more), "683157fc419976fdabd72358dadbb245");
}

// The variants change a root operation, a default value, nullability, an applied directive or the
// field list, or add a definition of a further kind.
TEST(HashSchemaDoc, CoveredPartsChangeTheHash) {
  const std::string base = "schema { query: Query } type Query { a(x: Int = 1): Int @d }";
  SchemaDocument b = parse(base);
  const std::string h = HashSchemaDoc(&b);
  // A braced list in a range for needs one element type, so the plain literals are wrapped to
  // match the std::string that base + "..." yields.
  for (const std::string& other : {
           std::string(
               "schema { query: Query mutation: Query } type Query { a(x: Int = 1): Int @d }"),
           std::string("schema { query: Query } type Query { a(x: Int = 2): Int @d }"),
           std::string("schema { query: Query } type Query { a(x: Int = 1): Int! @d }"),
           std::string("schema { query: Query } type Query { a(x: Int = 1): Int }"),
           std::string("schema { query: Query } type Query { b: Int a(x: Int = 1): Int @d }"),
           base + " scalar S",
           base + " input I { a: Int }",
           base + " interface N { a: Int }",
           base + " enum E { A }",
       }) {
    SchemaDocument o = parse(other);
    EXPECT_NE(HashSchemaDoc(&o), h) << other;
  }
}

}  // namespace
}  // namespace tarvo::schema
