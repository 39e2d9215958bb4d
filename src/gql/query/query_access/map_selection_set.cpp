/*
 * Maps the selections of a parsed operation onto the access language's own tree of named fields.
 * mapSet does the work recursively, for a single set through MapSelectionSet or for all operations
 * of a document through MapQueryToAccess, which merges operations of the same type into one entry.
 * A fault does not stop the mapping, so callers must look at Err before they rely on the result.
 */
#include "gql/query/query_access/map_selection_set.h"

#include <memory>
#include <string>

#include "gql/access/access_parser/parser.h"

namespace tarvo::query {

namespace ast = gql::ast;

// A "%+v"-like description of a selection that cannot be mapped.
std::string DescribeSelection(const ast::Document& doc, const ast::Selection& sel) {
  // Expects a selection that is not a field: whatever is not a fragment spread is looked up as an
  // inline fragment.
  if (sel.kind == ast::SelectionKind::FragmentSpread) {
    return "{Kind:FragmentSpread Name:" + std::string(doc.fragmentSpreads[sel.ref].name) + "}";
  }
  const ast::InlineFragment& f = doc.inlineFragments[sel.ref];
  std::string type = f.typeCondition == ast::kNone
                         ? std::string()
                         : std::string(doc.NamedTypeName(f.typeCondition));
  return "{Kind:InlineFragment TypeCondition:" + type + "}";
}

namespace {

access::SelectionSetRef mapSet(const ast::Document& doc, ast::Ref setRef, tarvo::Error& err) {
  if (setRef == ast::kNone) return nullptr;
  const ast::SelectionSet& set = doc.selectionSets[setRef];
  // An absent and an empty set both map to null, so a leaf field carries a null SelectionSet.
  if (set.selections.empty()) return nullptr;
  auto out = std::make_shared<access::SelectionSet>();
  for (const ast::Ref* r = doc.begin(set.selections); r != doc.end(set.selections); ++r) {
    const ast::Selection& sel = doc.selections[*r];
    if (sel.kind != ast::SelectionKind::Field) {
      // Fragments are not expanded. The selection is left out and its siblings are still mapped;
      // with several such selections, err keeps the last one reported.
      err = tarvo::Error::New("unknown type: " + DescribeSelection(doc, sel));
      continue;
    }
    const ast::Field& f = doc.fields[sel.ref];
    auto field = std::make_shared<access::Field>();
    // Keyed by the schema name; the alias plays no part.
    field->Name = std::string(f.name);
    field->SelectionSet = mapSet(doc, f.selectionSet, err);
    out->Fields.insert_or_assign(field->Name, std::move(field));
  }
  return out;
}

}  // namespace

MappedSelectionSet MapSelectionSet(const gql::ast::Document& doc, gql::ast::Ref selectionSet) {
  MappedSelectionSet out;
  out.SelectionSet = mapSet(doc, selectionSet, out.Err);
  return out;
}

MappedQuery MapQueryToAccess(const gql::ast::Document& doc) {
  MappedQuery out;
  // Makes the operations map present even when the document has no operation.
  out.Document.Operations.emplace();
  std::map<std::string, access::SelectionSetRef, std::less<>> sets;
  for (const ast::Node& n : doc.rootNodes) {
    if (n.kind != ast::NodeKind::OperationDefinition) continue;
    const ast::OperationDefinition& op = doc.operations[n.ref];
    // Two queries share one slot: the first inserts it, the second finds it and is merged in.
    auto [it, inserted] = sets.try_emplace(std::string(ast::OperationTypeName(op.operationType)));
    access::SelectionSetRef mapped = mapSet(doc, op.selectionSet, out.Err);
    // The first operation of a type needs no merge: merging into an empty set
    // would only copy it.
    it->second = inserted ? std::move(mapped) : access::MergeSelectionSet(it->second, mapped);
  }
  for (auto& [name, set] : sets) {
    auto entry = std::make_shared<access::OperationDefinition>();
    entry->Operation = name;
    // Replaces a null set by an empty one, so that the entry's SelectionSet is never null.
    entry->SelectionSet = set ? std::move(set) : std::make_shared<access::SelectionSet>();
    out.Document.Operations->emplace(name, std::move(entry));
  }
  return out;
}

}  // namespace tarvo::query
