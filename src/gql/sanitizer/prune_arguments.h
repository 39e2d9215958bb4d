// The shape of a query text: what is left once argument values, variable
// definitions, strings, comments and layout are taken away. Two requests that
// differ only in those give the same shape, so the shape (and its hash) groups
// requests by what they select.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::gql::sanitizer {

struct PruneResult {
  std::string shape;
  // False when the brackets of the text do not balance; shape is then empty.
  bool ok = true;
};

// One pass over the text; allocates only the result and, for deeply nested
// texts, the bracket stack.
//
// Argument and variable-definition lists vanish with their parentheses, every
// string (block strings too) vanishes with its quotes, comments vanish (a
// comment ends at its line's end, a block string at three quotes, whatever
// quotes or backslashes they hold), runs of
// white space become one space (leading white space goes), and the first white
// space after a top-level block becomes a line feed, so that operations stay on
// lines of their own. A backslash drops the character after it, inside strings
// or not. Bytes that are not valid UTF-8 are kept as U+FFFD, so the shape is
// always valid UTF-8.
PruneResult PruneArguments(std::string_view text);

}  // namespace tarvo::gql::sanitizer
