// Lookups in a schema document shared by the walker and the normaliser.
#pragma once

#include <string_view>

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

// The type definition named `name`: the definition itself, or its first
// extension when the schema only extends it; a Node of kind Unknown when
// there is neither. A directive of the same name does not hide the type.
ast::Node LookupTypeDefinition(const ast::Document& schema, std::string_view name);

// The directive definition named `name`, or kNone.
ast::Ref LookupDirectiveDefinition(const ast::Document& schema, std::string_view name);

// The definition of field `name` on the enclosing type, or kNone.
ast::Ref LookupFieldDefinition(const ast::Document& schema, ast::Node type, std::string_view name);

// The input-value definition `name` among a list of them, or kNone.
ast::Ref LookupInputValue(const ast::Document& schema, ast::RefList list, std::string_view name);

// The name of a type definition node; empty for Unknown.
std::string_view TypeDefinitionName(const ast::Document& schema, ast::Node type);

}  // namespace tarvo::gql
