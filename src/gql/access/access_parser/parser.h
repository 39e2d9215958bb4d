// The access-language parser and the merging of access documents.
//
// An access text lists, per operation type, the fields a role may use:
//
//   query {
//     user(id: ID) { name friends: User }
//     products { *(depth: 2) }
//   }
//   mutation { createUser(input: NewUser) { id } }
//   type User { name email }
//   input NewUser { name address { city } }
//
// Grammar (words in quotes are names with that text):
//   Document     := { Definition } EOF
//   Definition   := ("query" | "mutation" | "subscription") SelectionSet
//                 | ("type" | "input") Token SelectionSet
//   SelectionSet := [ "{" { Selection } "}" ]
//   Selection    := "*" [ "(" { Variable } ")" ] | Field
//   Field        := Name [ ":" Name | "(" { Variable } ")" ] [ "{" { Selection } "}" ]
//   Variable     := Name ":" Token
// A later block of the same operation type, type or input name replaces an
// earlier one of the same text; a later field of the same name in one set
// replaces the earlier one. A wildcard's depth is its "depth" variable read
// as a decimal integer (0 when it is not one), 999 when none is written.
//
// The first fault ends the parse. Every recorded fault is also written to the
// fault output (standard output unless SetFaultOutput says otherwise) as
// "error : " and its JSON form indented by two spaces, then a line break.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "gql/access/access_ast/document.h"
#include "gql/access/access_lexer/lexer.h"

namespace tarvo::access {

// Deepest nesting of blocks a text may have; deeper texts fail with
// "Access document nesting is too deep (more than 512 levels)".
inline constexpr int kMaxNesting = 512;

struct ParseResult {
  // The merged document of all sources; none for an empty list or a fault.
  std::optional<AccessDocument> Document;
  // The first fault of any source; no document is returned with it.
  std::optional<SyntaxError> Error;
};

// Parses each source on its own (a fresh lexer and parser, line 1) and merges
// the documents in order with MergeAccessDocuments.
ParseResult Parse(const std::vector<Source>& sources);

// Parses one source without merging.
ParseResult ParseSource(const Source& source);

// Where faults are echoed; nullptr restores standard output. Meant for tests
// and tools; safe to call from any thread.
void SetFaultOutput(std::ostream* out);

// The union of the documents: absent documents are skipped, HasFullSelection
// is true when it is true in any, operations, types and inputs are added by
// name and combined with MergeSelectionSet when already present. None for an
// empty list. The inputs are never changed; the result shares every subtree
// that only one input contributes.
std::optional<AccessDocument> MergeAccessDocuments(const std::vector<const AccessDocument*>& docs);

// The union of two selection sets:
//  - b absent gives a; a absent starts from an empty set;
//  - when a is not a wildcard and b is, the result takes b's depth;
//  - each field of b missing from a is added; for a field in both, a's field
//    stays when its sub-selection is a wildcard, else b's field replaces it
//    when b's sub-selection is a wildcard, else a's field takes b's Access
//    when it has none and its sub-selection becomes the merge of the two.
// Neither input is changed.
SelectionSetRef MergeSelectionSet(const SelectionSetRef& a, const SelectionSetRef& b);

}  // namespace tarvo::access
