// The definitions every schema has without writing them: the standard
// scalars, the standard directives and the introspection types, with the
// descriptions a server reports for them.
#pragma once

#include <string_view>

#include "gql/toolkit/ast.h"

namespace tarvo::gql::introspection {

// The definitions as SDL text.
std::string_view BuiltinSchemaText();

// The parsed text, built once; shared read-only by every thread.
const ast::Document& BuiltinSchema();

// String, Int, Float, Boolean, ID.
bool IsStandardScalar(std::string_view name);
// __Schema, __Type, ... (the types of the introspection schema).
bool IsIntrospectionType(std::string_view name);
// include, skip, deprecated, specifiedBy.
bool IsStandardDirective(std::string_view name);

}  // namespace tarvo::gql::introspection
