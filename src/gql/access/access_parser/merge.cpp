// Merging never writes to a node it was given: role documents are shared by
// every request, and requests merge them concurrently. A node changes only
// when both sides contribute to it, and then a new node is made.
#include <memory>

#include "gql/access/access_parser/parser.h"

namespace tarvo::access {

SelectionSetRef MergeSelectionSet(const SelectionSetRef& a, const SelectionSetRef& b) {
  if (!b) return a;
  auto result = a ? std::make_shared<SelectionSet>(*a) : std::make_shared<SelectionSet>();
  if (!result->IsWildcard() && b->IsWildcard()) result->FullSelection = b->FullSelection;
  for (const auto& [name, fb] : b->Fields) {
    auto it = result->Fields.find(name);
    if (it == result->Fields.end()) {
      result->Fields.emplace(name, fb);
      continue;
    }
    const FieldRef& fa = it->second;
    if (!fa || !fb) {
      if (!fa) it->second = fb;
      continue;
    }
    if (fa->SelectionSet && fa->SelectionSet->IsWildcard()) continue;
    if (fb->SelectionSet && fb->SelectionSet->IsWildcard()) {
      it->second = fb;
      continue;
    }
    auto merged = std::make_shared<Field>(*fa);
    if (!merged->Access) merged->Access = fb->Access;
    merged->SelectionSet = MergeSelectionSet(fa->SelectionSet, fb->SelectionSet);
    it->second = std::move(merged);
  }
  return result;
}

namespace {

// Adds each entry of `from` to `into` by name, merging the selection sets of
// entries present in both. Entries are copied before they change.
template <typename Map>
void mergeEntries(std::optional<Map>& into, const std::optional<Map>& from) {
  if (!from) return;
  if (!into) into.emplace();
  for (const auto& [name, entry] : *from) {
    if (!entry) continue;
    auto it = into->find(name);
    if (it == into->end() || !it->second) {
      (*into)[name] = entry;
      continue;
    }
    using Entry = typename Map::mapped_type::element_type;
    auto merged = std::make_shared<std::remove_const_t<Entry>>(*it->second);
    merged->SelectionSet = MergeSelectionSet(it->second->SelectionSet, entry->SelectionSet);
    it->second = std::move(merged);
  }
}

}  // namespace

std::optional<AccessDocument> MergeAccessDocuments(const std::vector<const AccessDocument*>& docs) {
  if (docs.empty()) return std::nullopt;
  AccessDocument result;
  result.Operations.emplace();
  for (const AccessDocument* doc : docs) {
    if (!doc) continue;
    result.HasFullSelection = result.HasFullSelection || doc->HasFullSelection;
    mergeEntries(result.Operations, doc->Operations);
    mergeEntries(result.Types, doc->Types);
    mergeEntries(result.Inputs, doc->Inputs);
  }
  return result;
}

}  // namespace tarvo::access
