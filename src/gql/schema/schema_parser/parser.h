// The parser of the agent's schema dialect: GraphQL SDL as the toolkit's SDL
// printer writes it, into a SchemaDocument. Descriptions are read and thrown
// away, every object type gets the built-in field __typename, values are kept
// as token text, and the first fault ends the parse.
//
// Extensions ("extend type", "extend enum", ...) merge into the element of the
// same name: their members are numbered after the existing ones. An extension
// met before its definition is kept as the element and the definition, when
// it comes, takes the extension's members after its own, so the document does
// not depend on where in the text an extension stands.
//
// Nesting of list types and of values is bounded (kMaxNesting levels), so no
// input can exhaust the stack.
#pragma once

#include <optional>

#include "gql/schema/schema_ast/document.h"
#include "gql/schema/schema_lexer/lexer.h"

namespace tarvo::schema {

inline constexpr int kMaxNesting = 512;

// Parses the source into `doc` (which is replaced). On a fault returns the
// SyntaxError; `doc` then holds an unspecified partial document.
std::optional<SyntaxError> Parse(const Source& source, SchemaDocument& doc);

}  // namespace tarvo::schema
