/*
 * Flattens the operations of a GraphQL document in place, so that their selections no longer
 * depend on named fragments. A run indexes the root fragments by name, looks for unknown and
 * cyclic spreads, and only when both checks pass walks the operations. That walk is a work list:
 * flatten rewrites one selection set and queues the sets below it in pending_, calling
 * copySelectionSet when a fragment body is already in use. The traversals keep explicit stacks in
 * members instead of recursing, and these scratch vectors are shared, so a method must be done
 * with one before another method clears it.
 */
#include "gql/toolkit/walker/normalizer.h"

#include <algorithm>
#include <string>

#include "gql/toolkit/walker/schema_lookup.h"

namespace tarvo::gql {

using ast::Node;
using ast::NodeKind;
using ast::Ref;
using ast::RefList;
using ast::SelectionKind;

namespace {

std::string quoted(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '"';
  s += name;
  s += '"';
  return s;
}

}  // namespace

void Normalizer::Normalize(ast::Document& operation, const ast::Document& definition,
                           Report& report) {
  doc_ = &operation;
  schema_ = &definition;
  report_ = &report;

  // Most operations have nothing to inline or merge: no fragments, spreads or
  // inline fragments. The walk below would then only count the selections,
  // and it can refuse no more of them than the document holds.
  if (doc_->fragments.empty() && doc_->fragmentSpreads.empty() && doc_->inlineFragments.empty() &&
      doc_->selections.size() <= options_.maxSelections) {
    return;
  }

  collectFragments();
  // Both checks run before either result is tested, so one run reports unknown fragments and
  // cycles together. Inlining relies on both: a fragment that spreads itself would be copied until
  // the budget ran out.
  bool known = checkUnknownFragments();
  bool acyclic = checkCycles();
  if (!known || !acyclic) return;

  budget_ = options_.maxSelections;
  // Reset once per run, not per operation: a fragment whose body went to the first operation must
  // be copied when a second operation spreads it.
  used_.assign(fragments_.size(), 0);
  for (size_t i = 0; i < doc_->rootNodes.size(); ++i) {
    Node root = doc_->rootNodes[i];
    if (root.kind == NodeKind::OperationDefinition && !inlineOperation(root.ref)) return;
  }
  removeFragmentDefinitions();
}

// ---- stage 1: fragment checks ----

void Normalizer::collectFragments() {
  fragments_.clear();
  byName_.clear();
  for (const Node& n : doc_->rootNodes) {
    if (n.kind != NodeKind::FragmentDefinition) continue;
    // The second member is a position in fragments_, not a Ref into the document. Fragments B, A,
    // B in document order sort to (A,1), (B,0), (B,2), and a lookup of B gives 0.
    byName_.emplace_back(doc_->fragments[n.ref].name, static_cast<uint32_t>(fragments_.size()));
    fragments_.push_back(n.ref);
  }
  // By name, then document order: a lookup finds the first of equal names.
  std::sort(byName_.begin(), byName_.end());
}

Ref Normalizer::fragmentIndex(std::string_view name) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != byName_.end() && it->first == name ? it->second : ast::kNone;
}

// Depth-first over frames of (selection set, next position). Spreads are noted but not followed
// into their fragments, so { a { ...X } ...Y } gives X, Y whatever X itself contains.
void Normalizer::collectSpreadsInOrder(Ref set) {
  const ast::Document& d = *doc_;
  spreadScratch_.clear();
  orderStack_.clear();
  if (set != ast::kNone) orderStack_.emplace_back(set, 0);
  while (!orderStack_.empty()) {
    auto [s, pos] = orderStack_.back();
    RefList list = d.selectionSets[s].selections;
    if (pos >= list.count) {
      orderStack_.pop_back();
      continue;
    }
    // Advance the parent before a child is pushed: the push changes which frame is on top, and the
    // parent must resume after this selection.
    ++orderStack_.back().second;
    const ast::Selection& sel = d.selections[d.at(list, pos)];
    Ref child = ast::kNone;
    switch (sel.kind) {
      case SelectionKind::Field:
        child = d.fields[sel.ref].selectionSet;
        break;
      case SelectionKind::InlineFragment:
        child = d.inlineFragments[sel.ref].selectionSet;
        break;
      case SelectionKind::FragmentSpread:
        spreadScratch_.push_back(sel.ref);
        break;
    }
    if (child != ast::kNone) orderStack_.emplace_back(child, 0);
  }
}

bool Normalizer::checkUnknownFragments() {
  bool ok = true;
  for (const Node& n : doc_->rootNodes) {
    Ref set = ast::kNone;
    if (n.kind == NodeKind::OperationDefinition) set = doc_->operations[n.ref].selectionSet;
    if (n.kind == NodeKind::FragmentDefinition) set = doc_->fragments[n.ref].selectionSet;
    if (set == ast::kNone) continue;
    collectSpreadsInOrder(set);
    // Reported per spread, not per name, so two spreads of one missing fragment give two errors,
    // each with its own location.
    for (Ref s : spreadScratch_) {
      const ast::FragmentSpread& spread = doc_->fragmentSpreads[s];
      if (fragmentIndex(spread.name) != ast::kNone) continue;
      ok = false;
      report_->AddExternal(
          ExternalError{"Unknown fragment " + quoted(spread.name) + ".", {}, {spread.loc}});
    }
  }
  return ok;
}

// Works in two steps: the spreads of all fragments are laid out in one flat array, then a
// depth-first search over fragments looks for a spread whose target is still on the current path.
// Fragments that no operation uses are checked too.
bool Normalizer::checkCycles() {
  const ast::Document& d = *doc_;
  const uint32_t n = static_cast<uint32_t>(fragments_.size());
  if (n == 0) return true;

  // Each fragment's spreads: those written directly in a selection set
  // first, then those of the nested sets, last pushed first.
  spreads_.clear();
  // Fragment i owns spreads_ from spreadBegin_[i] up to, not including, spreadBegin_[i + 1]. With
  // 2, 0 and 1 spreads the array is 0, 2, 2, 3; the extra last entry closes the range of the last
  // fragment.
  spreadBegin_.assign(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    spreadBegin_[i] = static_cast<uint32_t>(spreads_.size());
    setStack_.clear();
    Ref root = d.fragments[fragments_[i]].selectionSet;
    if (root != ast::kNone) setStack_.push_back(root);
    while (!setStack_.empty()) {
      Ref s = setStack_.back();
      setStack_.pop_back();
      RefList list = d.selectionSets[s].selections;
      for (const Ref* r = d.begin(list); r != d.end(list); ++r) {
        const ast::Selection& sel = d.selections[*r];
        if (sel.kind == SelectionKind::FragmentSpread) {
          spreads_.push_back(sel.ref);
        } else {
          Ref child = sel.kind == SelectionKind::Field ? d.fields[sel.ref].selectionSet
                                                       : d.inlineFragments[sel.ref].selectionSet;
          if (child != ast::kNone) setStack_.push_back(child);
        }
      }
    }
  }
  spreadBegin_[n] = static_cast<uint32_t>(spreads_.size());

  visited_.assign(n, 0);
  pathIndex_.assign(n, -1);
  spreadPath_.clear();
  cycleStack_.clear();
  bool ok = true;

  // Returns true only when f was pushed on cycleStack_. On false the caller has to take back the
  // spread it put on spreadPath_. Marks in visited_ last for the whole check, so a fragment's
  // spreads are followed once, however many routes lead to it.
  auto enterFragment = [&](uint32_t f) {
    if (visited_[f]) return false;
    visited_[f] = 1;
    if (spreadBegin_[f] == spreadBegin_[f + 1]) return false;
    // The slot that the next spread taken inside f will occupy, so a cycle back to f starts at
    // this index of spreadPath_. The value -1 means that f is not on the current path.
    pathIndex_[f] = static_cast<int32_t>(spreadPath_.size());
    cycleStack_.emplace_back(f, spreadBegin_[f]);
    return true;
  };

  for (uint32_t start = 0; start < n; ++start) {
    enterFragment(start);
    while (!cycleStack_.empty()) {
      auto [f, pos] = cycleStack_.back();
      if (pos == spreadBegin_[f + 1]) {
        // Leaving f takes it off the path. Without this, two fragments that both spread f would
        // look like a cycle when the second one reached it.
        pathIndex_[f] = -1;
        cycleStack_.pop_back();
        // The spread that led into f belongs to the caller's iteration.
        if (!cycleStack_.empty()) spreadPath_.pop_back();
        continue;
      }
      ++cycleStack_.back().second;
      Ref spread = spreads_[pos];
      std::string_view name = d.fragmentSpreads[spread].name;
      Ref target = fragmentIndex(name);
      // A spread of an unknown fragment is treated as a dead end here; checkUnknownFragments has
      // reported it.
      int32_t cycleIndex = target == ast::kNone ? -1 : pathIndex_[target];
      spreadPath_.push_back(spread);
      if (cycleIndex < 0) {
        // When the target is entered its spread stays on spreadPath_, and is popped once the
        // target has been left.
        if (target != ast::kNone && enterFragment(target)) continue;
      } else {
        ok = false;
        ExternalError e;
        e.message = "Cannot spread fragment " + quoted(name) + " within itself";
        size_t first = static_cast<size_t>(cycleIndex);
        // The closing spread is left out of the "via" list but keeps its location. For A spreading
        // B, B spreading C and C spreading A, the path is B, C, A and first is 0: the message
        // names "B", "C" and three locations follow. A fragment that spreads itself directly has a
        // path of one and gets no "via".
        for (size_t i = first; i + 1 < spreadPath_.size(); ++i) {
          e.message += i == first ? " via " : ", ";
          e.message += quoted(d.fragmentSpreads[spreadPath_[i]].name);
        }
        e.message += '.';
        for (size_t i = first; i < spreadPath_.size(); ++i) {
          e.locations.push_back(d.fragmentSpreads[spreadPath_[i]].loc);
        }
        report_->AddExternal(std::move(e));
      }
      spreadPath_.pop_back();
    }
  }
  return ok;
}

// ---- stage 2: inlining and merging ----

bool Normalizer::count(uint32_t n) {
  // Comparing before subtracting keeps the unsigned budget from wrapping. Visits and copies both
  // draw on it: an operation with two mergeable spreads of a fragment of three plain fields costs
  // 2 for the spreads, 3 for the first body, 3 to copy it and 3 to visit the copy, 11 in all.
  if (budget_ >= n) {
    budget_ -= n;
    return true;
  }
  report_->AddExternal(ExternalError{"Fragment inlining exceeds the limit of " +
                                         std::to_string(options_.maxSelections) + " selections.",
                                     {},
                                     {}});
  return false;
}

bool Normalizer::inlineOperation(Ref operation) {
  Ref set = doc_->operations[operation].selectionSet;
  if (set == ast::kNone) return true;
  // If the schema lacks the root type this is an Unknown node. The walk still goes on, but then
  // only inline fragments without a type condition can merge at this level.
  Node type = LookupTypeDefinition(
      *schema_, schema_->RootOperationTypeName(doc_->operations[operation].operationType));
  pending_.clear();
  pending_.push_back({set, type});
  while (!pending_.empty()) {
    // Taken by value, because the entry is popped and flatten pushes new entries on the same
    // vector. Last in, first out is fine here, since each set carries its own type and is
    // rewritten on its own.
    Pending p = pending_.back();
    pending_.pop_back();
    if (!flatten(p.set, p.type)) return false;
  }
  return true;
}

// Rewrites one selection set: spreads become inline fragments, mergeable
// inline fragments give way to their selections (recursively), and the
// selection sets below are queued. The list is rebuilt only when something
// was merged.
bool Normalizer::flatten(Ref set, Node type) {
  ast::Document& d = *doc_;
  std::string_view typeName = TypeDefinitionName(*schema_, type);
  out_.clear();
  sources_.clear();
  sourcePos_.clear();
  // sources_ and sourcePos_ are parallel stacks and must be pushed and popped together. A merged
  // fragment's list goes on top and is read to its end before the enclosing list resumes, so a,
  // ...F, b with F holding x, y comes out as a, x, y, b.
  sources_.push_back(d.selectionSets[set].selections);
  sourcePos_.push_back(0);
  bool merged = false;
  while (!sources_.empty()) {
    if (sourcePos_.back() >= sources_.back().count) {
      sources_.pop_back();
      sourcePos_.pop_back();
      continue;
    }
    Ref selRef = d.at(sources_.back(), sourcePos_.back()++);
    if (!count(1)) return false;
    ast::Selection sel = d.selections[selRef];
    if (sel.kind == SelectionKind::FragmentSpread) {
      // A copy, not a reference: copySelectionSet may add to fragmentSpreads while the spread is
      // still needed below.
      ast::FragmentSpread spread = d.fragmentSpreads[sel.ref];
      Ref index = fragmentIndex(spread.name);
      if (index == ast::kNone) {
        report_->AddExternal(
            ExternalError{"Unknown fragment " + quoted(spread.name) + ".", {}, {spread.loc}});
        return false;
      }
      const ast::FragmentDefinition& fragment = d.fragments[fragments_[index]];
      Ref typeCondition = fragment.typeCondition;
      Ref body = fragment.selectionSet;
      // The first spread takes over the fragment's own set, later ones copy that set in its
      // present state. Nested spreads already turned into inline fragments are then copied as
      // such, together with their contents.
      if (used_[index] && body != ast::kNone) {
        body = copySelectionSet(body);
        if (body == ast::kNone) return false;
      }
      used_[index] = 1;
      // The spread's directives move to the inline fragment, so a spread with @include does not
      // pass the merge test below and stays a fragment.
      Ref inlined = d.Add(d.inlineFragments,
                          ast::InlineFragment{typeCondition, spread.directives, body, spread.loc});
      sel = ast::Selection{SelectionKind::InlineFragment, inlined};
      // Overwriting the selection in place makes the change hold even when nothing merges and the
      // list is not rebuilt.
      d.selections[selRef] = sel;
    }
    if (sel.kind == SelectionKind::Field) {
      out_.push_back(selRef);
      const ast::Field& f = d.fields[sel.ref];
      if (f.selectionSet != ast::kNone) {
        Ref fd = LookupFieldDefinition(*schema_, type, f.name);
        // Stays Unknown when the schema does not have the field. The set below is still queued, as
        // its spreads need inlining all the same.
        Node childType;
        if (fd != ast::kNone) {
          childType = LookupTypeDefinition(
              *schema_, schema_->NamedTypeName(schema_->fieldDefinitions[fd].type));
        }
        pending_.push_back({f.selectionSet, childType});
      }
      continue;
    }
    const ast::InlineFragment& fragment = d.inlineFragments[sel.ref];
    std::string_view condition = fragment.typeCondition == ast::kNone
                                     ? std::string_view{}
                                     : d.NamedTypeName(fragment.typeCondition);
    // Only equal names count. Inside User, "... on User" merges, while a condition on an interface
    // that User implements is kept. The test for an empty typeName keeps conditioned fragments
    // apart when the enclosing type is unknown.
    bool sameType =
        fragment.typeCondition == ast::kNone || (!typeName.empty() && condition == typeName);
    if (fragment.directives.empty() && sameType && fragment.selectionSet != ast::kNone) {
      merged = true;
      sources_.push_back(d.selectionSets[fragment.selectionSet].selections);
      sourcePos_.push_back(0);
      continue;
    }
    out_.push_back(selRef);
    if (fragment.selectionSet != ast::kNone) {
      Node childType =
          fragment.typeCondition == ast::kNone ? type : LookupTypeDefinition(*schema_, condition);
      pending_.push_back({fragment.selectionSet, childType});
    }
  }
  if (merged) d.selectionSets[set].selections = d.MakeList(out_);
  return true;
}

// ---- deep copies (iterative; the copies' lists are rebuilt one node at a time) ----

Ref Normalizer::copySelectionSet(Ref set) {
  ast::Document& d = *doc_;
  copyWork_.clear();
  // Copies start shallow: a new node still points at the original's children until its item is
  // taken from copyWork_ and its lists are replaced. The result is independent of the original
  // only once the work list is empty.
  Ref root = d.Add(d.selectionSets, d.selectionSets[set]);
  copyWork_.push_back({NodeKind::SelectionSet, root});
  // The directives and selection set of a field or an inline fragment, the
  // set queued for its selections. Each copy is made before the node is
  // indexed again: copying may grow `nodes`.
  auto copyDirectivesAndSet = [&](auto& nodes, Ref ref) {
    RefList directives = copyDirectives(nodes[ref].directives);
    nodes[ref].directives = directives;
    Ref s = nodes[ref].selectionSet;
    if (s != ast::kNone) {
      s = d.Add(d.selectionSets, d.selectionSets[s]);
      copyWork_.push_back({NodeKind::SelectionSet, s});
    }
    nodes[ref].selectionSet = s;
  };
  while (!copyWork_.empty()) {
    CopyItem item = copyWork_.back();
    copyWork_.pop_back();
    switch (item.kind) {
      case NodeKind::SelectionSet: {
        RefList list = d.selectionSets[item.ref].selections;
        // The whole list is charged before its selections are copied. The kNone returned here
        // means that the limit was hit and already reported, so callers just stop.
        if (!count(list.count)) return ast::kNone;
        // copyScratch_ serves one list at a time: selections, arguments, directives and value
        // items all gather here until MakeList. While it is being filled, children may only be
        // queued, not copied in depth.
        copyScratch_.clear();
        for (uint32_t i = 0; i < list.count; ++i) {
          ast::Selection sel = d.selections[d.at(list, i)];
          switch (sel.kind) {
            case SelectionKind::Field:
              sel.ref = d.Add(d.fields, d.fields[sel.ref]);
              copyWork_.push_back({NodeKind::Field, sel.ref});
              break;
            case SelectionKind::InlineFragment:
              sel.ref = d.Add(d.inlineFragments, d.inlineFragments[sel.ref]);
              copyWork_.push_back({NodeKind::InlineFragment, sel.ref});
              break;
            case SelectionKind::FragmentSpread:
              // A copied body can still hold spreads that have not been inlined. They get their
              // own nodes and are resolved when flatten reaches the copy.
              sel.ref = d.Add(d.fragmentSpreads, d.fragmentSpreads[sel.ref]);
              copyWork_.push_back({NodeKind::FragmentSpread, sel.ref});
              break;
          }
          copyScratch_.push_back(d.Add(d.selections, sel));
        }
        d.selectionSets[item.ref].selections = d.MakeList(copyScratch_);
        break;
      }
      case NodeKind::Field: {
        RefList arguments = copyArguments(d.fields[item.ref].arguments);
        d.fields[item.ref].arguments = arguments;
        copyDirectivesAndSet(d.fields, item.ref);
        break;
      }
      case NodeKind::InlineFragment:
        copyDirectivesAndSet(d.inlineFragments, item.ref);
        break;
      case NodeKind::FragmentSpread: {
        RefList directives = copyDirectives(d.fragmentSpreads[item.ref].directives);
        d.fragmentSpreads[item.ref].directives = directives;
        break;
      }
      case NodeKind::Directive: {
        RefList arguments = copyArguments(d.directives[item.ref].arguments);
        d.directives[item.ref].arguments = arguments;
        break;
      }
      case NodeKind::Value: {
        RefList items = d.values[item.ref].items;
        copyScratch_.clear();
        // Items are refs to values in a list but refs to object fields in an object, so an object
        // needs one more level of copying. copyValue queues no other kinds.
        if (d.values[item.ref].kind == ast::ValueKind::List) {
          for (uint32_t i = 0; i < items.count; ++i) {
            copyScratch_.push_back(copyValue(d.at(items, i)));
          }
        } else {
          for (uint32_t i = 0; i < items.count; ++i) {
            ast::ObjectField of = d.objectFields[d.at(items, i)];
            of.value = copyValue(of.value);
            copyScratch_.push_back(d.Add(d.objectFields, of));
          }
        }
        d.values[item.ref].items = d.MakeList(copyScratch_);
        break;
      }
      default:
        break;
    }
  }
  return root;
}

// Copies one value node and leaves the items of a non-empty list or object to the work list. It
// must not touch copyScratch_, which its callers are filling.
Ref Normalizer::copyValue(Ref value) {
  if (value == ast::kNone) return value;
  ast::Document& d = *doc_;
  Ref copy = d.Add(d.values, d.values[value]);
  const ast::Value& v = d.values[copy];
  if ((v.kind == ast::ValueKind::List || v.kind == ast::ValueKind::Object) && !v.items.empty()) {
    copyWork_.push_back({NodeKind::Value, copy});
  }
  return copy;
}

RefList Normalizer::copyArguments(RefList list) {
  ast::Document& d = *doc_;
  copyScratch_.clear();
  for (uint32_t i = 0; i < list.count; ++i) {
    ast::Argument a = d.arguments[d.at(list, i)];
    a.value = copyValue(a.value);
    copyScratch_.push_back(d.Add(d.arguments, a));
  }
  return d.MakeList(copyScratch_);
}

RefList Normalizer::copyDirectives(RefList list) {
  ast::Document& d = *doc_;
  copyScratch_.clear();
  for (uint32_t i = 0; i < list.count; ++i) {
    Ref copy = d.Add(d.directives, d.directives[d.at(list, i)]);
    // Arguments are queued rather than copied at once, because copyArguments would clear the
    // copyScratch_ that this loop is filling.
    copyWork_.push_back({NodeKind::Directive, copy});
    copyScratch_.push_back(copy);
  }
  return d.MakeList(copyScratch_);
}

// ---- stage 3 ----

void Normalizer::removeFragmentDefinitions() {
  auto& roots = doc_->rootNodes;
  auto end = std::remove_if(roots.begin(), roots.end(),
                            [](const Node& n) { return n.kind == NodeKind::FragmentDefinition; });
  // A document that only had inline fragments ends up here; its root nodes are unchanged and the
  // index need not be rebuilt.
  if (end == roots.end()) return;
  roots.erase(end, roots.end());
  doc_->RebuildIndex();
}

}  // namespace tarvo::gql
