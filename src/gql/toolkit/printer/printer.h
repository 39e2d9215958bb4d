// The standard multi-line GraphQL printer, for executable and type-system
// documents alike. The layout is the one the reference JavaScript
// implementation prints (two-space blocks, one blank line between
// definitions, argument lists of executable fields broken over lines past 80
// UTF-16 code units, argument definitions broken over lines when one of them
// spans lines), so texts printed here compare equal to texts printed there.
//
// String values are decoded from their raw text and encoded afresh: quoted
// strings with the minimal escape table, block strings in the block form.
#pragma once

#include <string>
#include <string_view>

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

struct PrintOptions {
  // Drop every description (schema, types, fields, arguments, enum values,
  // directive definitions). Argument definitions that spanned lines only
  // because of a description then print on one line.
  bool omitDescriptions = false;
  // Requested by callers whose output is read back by the agent's own schema
  // parser: a space after every "," and ":" outside string literals. The
  // standard layout already writes one there (lists and objects print as
  // `[1, 2]` and `{a: 1}`, arguments as `(a: 1, b: 2)`), so the option
  // changes nothing; it exists so that such callers state the need and the
  // tests hold the printer to it.
  bool spacesAfterSeparators = false;
};

// The whole document: its definitions in order, separated by one blank line,
// without a trailing line break. A definition that prints as nothing (an
// anonymous query with an empty selection set) is left out with its blank
// line.
std::string Print(const ast::Document& doc, const PrintOptions& options = {});

// One node of any kind, laid out as it would be at the start of a line.
std::string PrintNode(const ast::Document& doc, ast::Node node, const PrintOptions& options = {});

// A string value as a quoted GraphQL string literal: `"`, `\`, control
// characters and U+007F..U+009F escaped, everything else as is.
std::string PrintString(std::string_view value);

// A string value as a GraphQL block string, in the block form (a leading and
// a trailing line break when that keeps the value and reads better).
std::string PrintBlockString(std::string_view value);

}  // namespace tarvo::gql
