// Turning a client's query into an access document: the tree of field names
// it selects, per operation type. Query hashing prints that document to get a
// canonical text of the query, so everything that does not change what is
// selected (operation names, aliases, arguments, variables, directives, field
// order, layout) is dropped here.
#pragma once

#include <string>

#include "gql/access/access_ast/document.h"
#include "gql/toolkit/ast.h"
#include "libs/errors/errors.h"

namespace tarvo::query {

struct MappedSelectionSet {
  // None when the set has no selections.
  access::SelectionSetRef SelectionSet;
  // The last error met, here or in any sub-selection; mapping goes on after
  // an error, so SelectionSet holds the other fields.
  tarvo::Error Err;
};

// Maps the selections of a parsed (not normalised) query: each field becomes
// an access field under its name (never its alias) with its mapped
// sub-selections, a later field of the same name replacing an earlier one.
// A fragment spread or inline fragment gives the error "unknown type: %+v"
// with a description of the selection, e.g.
// "unknown type: {Kind:FragmentSpread Name:F}" or
// "unknown type: {Kind:InlineFragment TypeCondition:User}".
MappedSelectionSet MapSelectionSet(const gql::ast::Document& doc, gql::ast::Ref selectionSet);

// The description used in "unknown type: %s" for a selection that is not a field.
std::string DescribeSelection(const gql::ast::Document& doc, const gql::ast::Selection& selection);

struct MappedQuery {
  access::AccessDocument Document;
  tarvo::Error Err;  // the last mapping error; Document is then partial
};

// One operation entry per operation type, into which the selection sets of
// every operation of that type are merged (MergeSelectionSet).
MappedQuery MapQueryToAccess(const gql::ast::Document& doc);

}  // namespace tarvo::query
