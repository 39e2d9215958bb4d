// The schema builder: the one place where a schema enters the agent. From SDL
// text or from an introspection result it builds the Schema record every
// other part reads: the normalised SDL text, the toolkit document (for
// checking and normalising operations), the agent's own SchemaDocument, the
// introspection answer and the hash that tells a changed schema from the one
// in use.
//
// The builder keeps no state; calls may run in parallel. A Schema is built
// once and not changed afterwards, apart from Source, which the caller sets
// before publishing it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gql/schema/schema_ast/document.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/introspection/introspection.h"
#include "libs/errors/errors.h"

namespace tarvo::schema {

// Where a schema came from.
using SchemaSource = int;
inline constexpr SchemaSource kSchemaSourceBuilt = 0;
inline constexpr SchemaSource kSchemaSourceHost = 1;    // the host's text or introspection result
inline constexpr SchemaSource kSchemaSourceConfig = 2;  // the configuration's schema text

// The body of an introspection response: {"data": ...}.
struct IntrospectionResponse {
  const gql::introspection::Data* Data = nullptr;
};

struct Schema {
  std::string Hash;  // 32 lowercase hexadecimal digits
  // The schema as SDL, printed by the toolkit without descriptions; this is
  // the text reported to the control plane.
  std::string Str;
  // The toolkit's document of the schema, with a schema definition and the
  // standard scalars added where the text had none. Its names point into
  // DefText.
  gql::ast::Document Def;
  SchemaDocument Doc;  // the agent's own model of Str
  SchemaSource Source = kSchemaSourceBuilt;
  std::string IntrospectionStr;  // {"data":{"__schema":...}}
  gql::introspection::Data IntrospectionDoc;

  // The text Def was parsed from; held on the heap so that moving the Schema
  // keeps Def's views valid.
  std::shared_ptr<const std::string> DefText;
};

// Builds the Schema of an SDL text. Errors: the toolkit parser's report, "schema
// definition is not found", the agent parser's SyntaxError (text
// "schema:LINE: MESSAGE"), "generate: ..." for introspection faults.
Result<Schema> BuildSchemaFromString(std::string_view text);

// Builds the Schema of an introspection result (null: "introspection is
// disabled") through its SDL text.
Result<Schema> BuildSchemaFromIntrospection(const gql::introspection::Data* data);

// The JSON text of the response.
std::string Marshal(const IntrospectionResponse& response);

}  // namespace tarvo::schema
