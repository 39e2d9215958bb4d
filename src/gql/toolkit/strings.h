// GraphQL string literals. The document model keeps a string value as the
// raw text between its quotes; these functions turn that text into the value
// it denotes, and a value back into a quoted literal.
#pragma once

#include <string>
#include <string_view>

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

// Decodes the raw text of a quoted string (between the quotes, as written)
// into UTF-8: \" \\ \/ \b \f \n \r \t, \uXXXX (surrogate pairs combined) and
// \u{...}. Returns false, leaving `out` unspecified, on an invalid escape.
bool DecodeString(std::string_view raw, std::string& out);

// The value of a block string from its raw text (between the triple quotes):
// \""" becomes """, lines are split at \r\n, \n and \r, the common indentation
// of all lines but the first is removed, leading and trailing blank lines are
// dropped and the lines are joined with \n.
std::string DecodeBlockString(std::string_view raw);

// The value of a String value node, quoted or block. A quoted string with an
// invalid escape (which the parser never produces) decodes to its raw text.
std::string DecodeStringValue(const ast::Value& value);

// A value as a quoted GraphQL string literal: `"`, `\`, C0 and C1 control
// characters and U+007F escaped (\b \t \n \f \r, else \u00XX), everything
// else as is.
std::string QuoteString(std::string_view value);

}  // namespace tarvo::gql
