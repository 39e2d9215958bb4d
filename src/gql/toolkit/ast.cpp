/*
 * Builds, edits and searches a document held as tables of nodes that refer to each other by index.
 * Root nodes go into an open-addressing table from a name to its first definition and its
 * extensions, which the lookups then only read. Child lists are windows into one shared refs
 * table, so an edit either changes cells in place or copies the window to the end. A separate map
 * from type and field name is optional, and field lookup falls back to scanning without it.
 */
#include "gql/toolkit/ast.h"

#include <algorithm>

namespace tarvo::gql::ast {

std::string_view OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query:
      return "query";
    case OperationType::Mutation:
      return "mutation";
    case OperationType::Subscription:
      return "subscription";
    // Unknown, like a value outside the enum, leaves the switch and gives the empty name.
    case OperationType::Unknown:
      break;
  }
  return {};
}

std::string_view NodeKindName(NodeKind k) {
  switch (k) {
// The kind list expands to one case per kind, with #name turning Field into "Field", so a kind
// added to the list gets its name here too.
#define TARVO_GQL_CASE(name) \
  case NodeKind::name:       \
    return #name;
    TARVO_GQL_NODE_KINDS(TARVO_GQL_CASE)
#undef TARVO_GQL_CASE
    case NodeKind::Unknown:
      break;
  }
  return "Unknown";
}

void Document::Reset() {
  rootNodes.clear();
  operations.clear();
  fragments.clear();
  variableDefinitions.clear();
  selectionSets.clear();
  selections.clear();
  fields.clear();
  fragmentSpreads.clear();
  inlineFragments.clear();
  directives.clear();
  arguments.clear();
  values.clear();
  objectFields.clear();
  types.clear();
  schemaDefinitions.clear();
  rootOperationTypes.clear();
  typeDefinitions.clear();
  fieldDefinitions.clear();
  inputValueDefinitions.clear();
  enumValueDefinitions.clear();
  directiveDefinitions.clear();
  names.clear();
  refs.clear();
  interned_.clear();
  resetIndex(0);
  fieldIndex_.clear();
  // Field lookup scans again until BuildFieldIndex is called for the new content.
  fieldIndexBuilt_ = false;
  fieldLookups_.clear();
  serial_.Renew();
}

// The source must lie outside refs, because a vector cannot insert a range of its own elements. A
// count of 0 gives an empty window at the current end.
RefList Document::MakeList(const Ref* first, uint32_t count) {
  RefList l{static_cast<uint32_t>(refs.size()), count};
  refs.insert(refs.end(), first, first + count);
  return l;
}

void Document::RemoveFromList(RefList& l, uint32_t i) {
  if (i >= l.count) return;
  auto b = refs.begin() + l.begin;
  // The table keeps its size, so other windows stay where they are. Removing element 1 of A, B, C
  // leaves A, C and a leftover cell that only the smaller count hides.
  std::move(b + i + 1, b + l.count, b + i);
  --l.count;
}

RefList Document::Append(RefList l, Ref r) {
  // The list is at the end of the table: grow it in place.
  if (l.begin + l.count == refs.size() && (l.count > 0 || l.begin == refs.size())) {
    // With 5 refs, the list {3, 2} ends at 5 and becomes {3, 3}. With 10 refs it is copied to the
    // end instead and becomes {10, 3}, so the caller must store the returned list.
    refs.push_back(r);
    return RefList{l.begin, l.count + 1};
  }
  RefList out{static_cast<uint32_t>(refs.size()), l.count + 1};
  refs.reserve(refs.size() + l.count + 1);
  for (uint32_t i = 0; i < l.count; ++i) refs.push_back(refs[l.begin + i]);
  refs.push_back(r);
  return out;
}

std::string_view Document::Intern(std::string_view s) {
  // Adding at the end of a deque does not move its existing strings, so earlier views stay valid.
  interned_.emplace_back(s);
  return interned_.back();
}

std::string_view Document::NodeName(Node n) const {
  switch (n.kind) {
    case NodeKind::TypeDefinition:
      return typeDefinitions[n.ref].name;
    case NodeKind::DirectiveDefinition:
      return directiveDefinitions[n.ref].name;
    case NodeKind::FragmentDefinition:
      return fragments[n.ref].name;
    case NodeKind::OperationDefinition:
      return operations[n.ref].name;
    default:
      return {};
  }
}

void Document::resetIndex(size_t expected) {
  // A power of two lets size - 1 serve as the probe mask. For 20 expected names the size goes 16,
  // 32, 64, the first that reaches 40.
  size_t size = 16;
  while (size < expected * 2) size *= 2;
  slots_.assign(size, IndexSlot{});
  slotsUsed_ = 0;
  // The emptied lists stay in the deque and are handed out again, hence the separate count of
  // lists in use.
  for (size_t i = 0; i < extensionListsUsed_; ++i) extensionLists_[i].clear();
  extensionListsUsed_ = 0;
}

const Document::IndexSlot* Document::findSlot(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(name) & mask;; i = (i + 1) & mask) {
    const IndexSlot& s = slots_[i];
    // An unused slot proves the name absent, since slots are never freed one by one. The loop ends
    // because slotFor keeps at least half of them unused.
    if (!s.used) return nullptr;
    if (s.name == name) return &s;
  }
}

Document::IndexSlot& Document::slotFor(std::string_view name) {
  // In 16 slots eight names fit; the next call computes 18 > 16 and doubles the table. Growth
  // moves slots, so a reference returned earlier must not be kept across calls.
  if (slots_.empty() || (slotsUsed_ + 1) * 2 > slots_.size()) {
    std::vector<IndexSlot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, IndexSlot{});
    size_t mask = slots_.size() - 1;
    for (const IndexSlot& s : old) {
      if (!s.used) continue;
      // The mask has changed, so each used slot needs a new position. The names are already
      // distinct and need no comparing.
      size_t i = std::hash<std::string_view>()(s.name) & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>()(name) & mask;
  while (slots_[i].used) {
    if (slots_[i].name == name) return slots_[i];
    i = (i + 1) & mask;
  }
  IndexSlot& s = slots_[i];
  s.used = true;
  s.name = name;
  ++slotsUsed_;
  return s;
}

void Document::indexNode(Node n) {
  if (n.kind == NodeKind::TypeDefinition && typeDefinitions[n.ref].extension) {
    IndexSlot& s = slotFor(typeDefinitions[n.ref].name);
    // A name with extensions only still gets a slot, whose first node stays Unknown.
    if (s.extensions == kNone) {
      if (extensionListsUsed_ == extensionLists_.size()) extensionLists_.emplace_back();
      s.extensions = static_cast<uint32_t>(extensionListsUsed_++);
    }
    extensionLists_[s.extensions].push_back(n.ref);
    return;
  }
  std::string_view name = NodeName(n);
  if (name.empty()) return;
  IndexSlot& s = slotFor(name);
  // All kinds share one set of names, and the earliest root node keeps the slot.
  if (s.first.kind == NodeKind::Unknown) s.first = n;
}

void Document::RebuildIndex() {
  resetIndex(rootNodes.size());
  for (const Node& n : rootNodes) indexNode(n);
  if (fieldIndexBuilt_) BuildFieldIndex();
}

void Document::AddRootNode(Node n) {
  rootNodes.push_back(n);
  indexNode(n);
}

void Document::InsertRootNode(size_t position, Node n) {
  rootNodes.insert(rootNodes.begin() + static_cast<std::ptrdiff_t>(position), n);
  // An earlier node may now shadow a later one of the same name.
  RebuildIndex();
}

Node Document::FirstByName(std::string_view name) const {
  const IndexSlot* s = findSlot(name);
  return s ? s->first : Node{};
}

const std::vector<Ref>& Document::ExtensionsByName(std::string_view name) const {
  // One shared empty list lets a miss return a reference too.
  static const std::vector<Ref> none;
  const IndexSlot* s = findSlot(name);
  return s && s->extensions != kNone ? extensionLists_[s->extensions] : none;
}

void Document::BuildFieldIndex() {
  fieldIndex_.clear();
  for (const TypeDefinition& t : typeDefinitions) {
    for (const Ref* f = begin(t.fields); f != end(t.fields); ++f) {
      // The first field entered under a key wins. Extensions carry the type's name, so their
      // fields share its keys.
      fieldIndex_.try_emplace({t.name, fieldDefinitions[*f].name}, *f);
    }
  }
  fieldIndexBuilt_ = true;
}

Ref Document::FieldDefinitionByName(Ref typeDefinition, std::string_view name) const {
  const TypeDefinition& t = typeDefinitions[typeDefinition];
  if (fieldIndexBuilt_) {
    auto it = fieldIndex_.find({t.name, name});
    // Once the map is built its answer is final, and a miss does not fall back to scanning.
    return it == fieldIndex_.end() ? kNone : it->second;
  }
  for (const Ref* f = begin(t.fields); f != end(t.fields); ++f) {
    if (fieldDefinitions[*f].name == name) return *f;
  }
  if (t.extension) return kNone;
  for (Ref e : ExtensionsByName(t.name)) {
    const TypeDefinition& x = typeDefinitions[e];
    for (const Ref* f = begin(x.fields); f != end(x.fields); ++f) {
      if (fieldDefinitions[*f].name == name) return *f;
    }
  }
  return kNone;
}

// For [ID!]! this steps through NonNull, List and NonNull to the named type ID.
std::string_view Document::NamedTypeName(Ref type) const {
  while (type != kNone && types[type].kind != TypeKind::Named) type = types[type].ofType;
  return type == kNone ? std::string_view{} : types[type].name;
}

std::string_view Document::RootOperationTypeName(OperationType t) const {
  bool sawSchema = false;
  for (const SchemaDefinition& s : schemaDefinitions) {
    // An extension's operations count, but an extension alone does not switch off the default
    // names below.
    sawSchema = sawSchema || !s.extension;
    for (const Ref* r = begin(s.rootOperationTypes); r != end(s.rootOperationTypes); ++r) {
      if (rootOperationTypes[*r].operationType == t) return rootOperationTypes[*r].namedType;
    }
  }
  // A schema definition that leaves an operation out means there is none, even if a type called
  // Mutation exists.
  if (sawSchema) return {};
  std::string_view fallback = t == OperationType::Query          ? "Query"
                              : t == OperationType::Mutation     ? "Mutation"
                              : t == OperationType::Subscription ? "Subscription"
                                                                 : "";
  if (fallback.empty()) return {};
  Node n = FirstByName(fallback);
  return n.kind == NodeKind::TypeDefinition ? NodeName(n) : std::string_view{};
}

}  // namespace tarvo::gql::ast
