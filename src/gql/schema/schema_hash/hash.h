// The schema hash: tells whether a newly offered schema differs from the one
// in use, in what matters to request checking. It covers the root operation
// types, scalars, object types, input types, interfaces and enums (with every
// member, index, type reference, argument, default value and directive usage
// in them) and leaves out unions, directive definitions and the directives of
// the schema block.
#pragma once

#include <string>

#include "gql/schema/schema_ast/document.h"

namespace tarvo::schema {

// 32 lowercase hexadecimal digits: the MD5 digest of the JSON form of the
// document with SchemaDirectives, DirectiveDefinitions and Unions written as
// null. No document gives the empty text.
std::string HashSchemaDoc(const SchemaDocument* doc);

}  // namespace tarvo::schema
