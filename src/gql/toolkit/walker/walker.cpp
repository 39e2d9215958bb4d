/*
 * Walks a document depth first with an explicit stack of frames instead of recursion. Each
 * operation or fragment definition is entered through visit; a loop then takes the top frame's
 * next child, derives its type and schema definition from that frame, and visits it in turn. A
 * frame remembers the group and child it has reached, so a list edited by a callback can be picked
 * up again. Current node, ancestors and path change in a fixed order around enter and leave,
 * because callbacks read them through the walker. Without a schema the same walk runs with types
 * and definitions unknown.
 */
#include "gql/toolkit/walker/walker.h"

#include "gql/toolkit/walker/schema_lookup.h"

namespace tarvo::gql {

using ast::Node;
using ast::NodeKind;
using ast::Ref;
using ast::RefList;

namespace {

// The groups of children a node kind has, in walking order.
enum class Group : uint8_t { Variables, Directives, Arguments, Selections, SelectionSet, End };

// The arrays are static because a Frame keeps a bare pointer into one while it is on the stack.
// Group::End is what stops nextChild, so a new array must end with it too. A kind added here also
// needs a case in hasChildren, or it never gets a frame.
const Group* groupsOf(NodeKind k) {
  static constexpr Group kOperation[] = {Group::Variables, Group::Directives, Group::SelectionSet,
                                         Group::End};
  static constexpr Group kFragment[] = {Group::Directives, Group::SelectionSet, Group::End};
  static constexpr Group kDirectivesOnly[] = {Group::Directives, Group::End};
  static constexpr Group kSelectionSet[] = {Group::Selections, Group::End};
  static constexpr Group kField[] = {Group::Arguments, Group::Directives, Group::SelectionSet,
                                     Group::End};
  static constexpr Group kArgumentsOnly[] = {Group::Arguments, Group::End};
  static constexpr Group kNothing[] = {Group::End};
  switch (k) {
    case NodeKind::OperationDefinition:
      return kOperation;
    case NodeKind::FragmentDefinition:
    case NodeKind::InlineFragment:
      return kFragment;
    case NodeKind::VariableDefinition:
    case NodeKind::FragmentSpread:
      return kDirectivesOnly;
    case NodeKind::SelectionSet:
      return kSelectionSet;
    case NodeKind::Field:
      return kField;
    case NodeKind::Directive:
      return kArgumentsOnly;
    default:
      return kNothing;
  }
}

// kNone covers both a field without a selection set and a kind that cannot have one, so nextChild
// treats them alike.
Ref selectionSetOf(const ast::Document& d, Node n) {
  switch (n.kind) {
    case NodeKind::OperationDefinition:
      return d.operations[n.ref].selectionSet;
    case NodeKind::FragmentDefinition:
      return d.fragments[n.ref].selectionSet;
    case NodeKind::Field:
      return d.fields[n.ref].selectionSet;
    case NodeKind::InlineFragment:
      return d.inlineFragments[n.ref].selectionSet;
    default:
      return ast::kNone;
  }
}

// listOf and childNode sit on the walk's hottest path: each is inlined into
// nextChild's loop, where the group is often known.
[[gnu::always_inline]] inline RefList listOf(const ast::Document& d, Node n, Group g) {
  // The ref indexes the table that fits the group. That relies on groupsOf giving Variables only
  // to operations, Selections only to selection sets, and Arguments only to fields and directives.
  switch (g) {
    case Group::Variables:
      return d.operations[n.ref].variables;
    case Group::Directives:
      return ast::DirectivesOf(d, n);
    case Group::Arguments:
      return n.kind == NodeKind::Field ? d.fields[n.ref].arguments : d.directives[n.ref].arguments;
    case Group::Selections:
      return d.selectionSets[n.ref].selections;
    default:
      return {};
  }
}

[[gnu::always_inline]] inline Node childNode(const ast::Document& d, Group g, Ref entry) {
  switch (g) {
    case Group::Variables:
      return {NodeKind::VariableDefinition, entry};
    case Group::Directives:
      return {NodeKind::Directive, entry};
    case Group::Arguments:
      return {NodeKind::Argument, entry};
    // The list entry is a ref into the selections table, and the record there names the actual
    // node. Frame::last keeps the entry, not the node's ref, so places that compare against it
    // must use entries as well.
    case Group::Selections: {
      const ast::Selection& s = d.selections[entry];
      switch (s.kind) {
        case ast::SelectionKind::Field:
          return {NodeKind::Field, s.ref};
        case ast::SelectionKind::FragmentSpread:
          return {NodeKind::FragmentSpread, s.ref};
        case ast::SelectionKind::InlineFragment:
          return {NodeKind::InlineFragment, s.ref};
      }
      return {};
    }
    case Group::SelectionSet:
      return {NodeKind::SelectionSet, entry};
    default:
      return {};
  }
}

}  // namespace

// Adds the visitor to both lists of each walked kind. The lists hold bare pointers, so the visitor
// has to stay alive until ResetVisitors or for as long as walks are run.
void Walker::RegisterAllNodesVisitor(AllNodesVisitor* v) {
#define TARVO_GQL_REGISTER_ALL(kind) \
  enter##kind##_.push_back(v);       \
  leave##kind##_.push_back(v);
  TARVO_GQL_WALKED_KINDS(TARVO_GQL_REGISTER_ALL)
#undef TARVO_GQL_REGISTER_ALL
}

void Walker::ResetVisitors() {
#define TARVO_GQL_CLEAR(kind) \
  enter##kind##_.clear();     \
  leave##kind##_.clear();
  TARVO_GQL_WALKED_KINDS(TARVO_GQL_CLEAR)
#undef TARVO_GQL_CLEAR
}

void Walker::Walk(const ast::Document& operation, const ast::Document& definition, Report& report) {
  walk(operation, &definition, report);
}

void Walker::Walk(const ast::Document& operation, const ast::Document& definition) {
  ownReport_.Reset();
  walk(operation, &definition, ownReport_);
}

void Walker::WalkWithoutSchema(const ast::Document& operation, Report& report) {
  walk(operation, nullptr, report);
}

void Walker::walk(const ast::Document& operation, const ast::Document* definition, Report& report) {
  doc_ = &operation;
  schema_ = definition;
  report_ = &report;
  // A Stop from an earlier walk would otherwise end this one before its first root.
  stopped_ = false;
  // Callbacks may remove root nodes; the size is read again every time.
  for (size_t i = 0; i < doc_->rootNodes.size() && !stopped_; ++i) {
    Node root = doc_->rootNodes[i];
    if (root.kind == NodeKind::OperationDefinition || root.kind == NodeKind::FragmentDefinition) {
      walkRoot(root);
    }
  }
  // This also runs after Stop, when frames are still on the stack. The path items are views into
  // the documents and must not be read after them. Clearing keeps the capacity for the next walk.
  frames_.clear();
  ancestors_.clear();
  path_.clear();
  current_ = {};
}

void Walker::walkRoot(Node root) {
  // A finished root leaves its first path item behind, since only fields pop theirs, and an
  // exception from a callback skips the cleanup at the end of walk.
  frames_.clear();
  ancestors_.clear();
  path_.clear();
  Node type;
  if (root.kind == NodeKind::OperationDefinition) {
    ast::OperationType t = doc_->operations[root.ref].operationType;
    path_.push_back(ast::OperationTypeName(t));
    if (schema_) type = LookupTypeDefinition(*schema_, schema_->RootOperationTypeName(t));
  } else {
    std::string_view condition = doc_->NamedTypeName(doc_->fragments[root.ref].typeCondition);
    path_.push_back(condition);
    if (schema_) type = LookupTypeDefinition(*schema_, condition);
  }
  // A root has no parent frame and no schema definition of its own, hence kNone.
  visit(root, type, ast::kNone);
  while (!frames_.empty() && !stopped_) {
    // This reference is good only until visit, which may push a frame and move the whole vector.
    Frame& f = frames_.back();
    Node child = nextChild(f);
    if (child.kind == NodeKind::Unknown) {
      // Copied because pop_back destroys the frame. Popping comes before leave so that a node is
      // left with the ancestors and path it was entered with: in query { a { b } }, a is entered
      // and left with path "query", while b sees "query", "a".
      Frame done = f;
      frames_.pop_back();
      ancestors_.pop_back();
      if (done.node.kind == NodeKind::Field) path_.pop_back();
      // The last descendant left its own values in current_, so the node's are put back before its
      // leave callbacks read them.
      current_ = {done.node, done.type, done.definition};
      leave(done.node);
      continue;
    }
    // The type comes first because childDefinition looks a field's name up in it.
    Node type = childType(f, child);
    Ref definition = childDefinition(f, child, type);
    visit(child, type, definition);
  }
}

void Walker::visit(Node node, Node type, Ref definition) {
  current_ = {node, type, definition};
  // A SkipNode called from an earlier leave callback would otherwise hit this node.
  skip_ = false;
  enter(node);
  if (stopped_) return;
  // Asked after the enter callbacks, so edits they made to the node's own lists count. A node
  // without children gets no frame and is left at once.
  bool walkChildren = !skip_ && hasChildren(node);
  skip_ = false;
  // nextChild recorded this node in the parent's frame before the visit, which is how a removal by
  // an enter callback shows here.
  if (walkChildren && !frames_.empty() && !lastChildPresent(frames_.back())) walkChildren = false;
  if (walkChildren) {
    Frame f;
    f.node = node;
    f.type = type;
    f.definition = definition;
    f.groups = reinterpret_cast<const uint8_t*>(groupsOf(node.kind));
    frames_.push_back(f);
    ancestors_.push_back(node);
    // Pushed only together with a frame, and after enter; walkRoot pops it when that frame is
    // done, so the two must stay paired.
    if (node.kind == NodeKind::Field) path_.push_back(doc_->fields[node.ref].aliasOrName());
    return;
  }
  current_ = {node, type, definition};
  leave(node);
}

// True may be given for a node that turns out to have no children: its frame simply runs out on
// the first nextChild. False must be exact, because the children are then never looked at.
bool Walker::hasChildren(Node n) const {
  const ast::Document& d = *doc_;
  switch (n.kind) {
    case NodeKind::OperationDefinition:
    case NodeKind::FragmentDefinition:
    case NodeKind::InlineFragment:
      return true;
    case NodeKind::VariableDefinition:
    case NodeKind::FragmentSpread:
      return !ast::DirectivesOf(d, n).empty();
    case NodeKind::SelectionSet:
      return !d.selectionSets[n.ref].selections.empty();
    case NodeKind::Field: {
      const ast::Field& f = d.fields[n.ref];
      return !f.arguments.empty() || !f.directives.empty() || f.selectionSet != ast::kNone;
    }
    case NodeKind::Directive:
      return !d.directives[n.ref].arguments.empty();
    default:
      return false;
  }
}

// Goes through the frame's groups in order, taking one child per call. Within a group, last ==
// kNone means that nothing has been visited yet; otherwise index and last together mark the place.
Node Walker::nextChild(Frame& f) {
  const ast::Document& d = *doc_;
  const Group* groups = reinterpret_cast<const Group*>(f.groups);
  // The child after the last one in `list`, or none past its end. The common
  // case is kept short: the list is unchanged since the last child.
  auto nextIn = [&](RefList list, Group g) -> Node {
    uint32_t next = 0;
    if (f.last != ast::kNone) {
      next = f.index + 1;
      // The bounds test comes first because a callback may have shortened the list below the old
      // index.
      if (f.index >= list.count || d.at(list, f.index) != f.last) next = resume(list, f);
    }
    if (next >= list.count) return {};
    f.index = next;
    f.last = d.at(list, next);
    return childNode(d, g, f.last);
  };
  for (;;) {
    Group g = groups[f.group];
    if (g == Group::End) return {};
    if (g == Group::Selections) {
      Node n = nextIn(d.selectionSets[f.node.ref].selections, g);
      if (n.kind != NodeKind::Unknown) return n;
    } else if (g == Group::SelectionSet) {
      Ref s = selectionSetOf(d, f.node);
      // A selection set is a single ref, not a list, so last only marks it as done: the second
      // call finds it set and moves on to the next group.
      if (f.last == ast::kNone && s != ast::kNone) {
        f.last = s;
        return {NodeKind::SelectionSet, s};
      }
    } else {
      Node n = nextIn(listOf(d, f.node, g), g);
      if (n.kind != NodeKind::Unknown) return n;
    }
    // Place markers belong to one group; a leftover last would make the next group start by
    // searching for a foreign entry.
    ++f.group;
    f.index = 0;
    f.last = ast::kNone;
  }
}

// Take a list a, b, c with b last visited at index 1. If a was removed, b is found at 0 and the
// walk goes on at 1 with c. If b was removed, index 1 already holds c. The result can reach the
// count, which nextIn treats as the end.
uint32_t Walker::resume(RefList list, const Frame& f) const {
  // The list changed: continue after the last visited child if it is still
  // there, else at its former position (the children after it moved up).
  for (uint32_t i = 0; i < list.count; ++i) {
    if (doc_->at(list, i) == f.last) return i + 1;
  }
  return f.index;
}

bool Walker::lastChildPresent(const Frame& f) const {
  Group g = reinterpret_cast<const Group*>(f.groups)[f.group];
  if (g == Group::End) return false;
  if (g == Group::SelectionSet) return selectionSetOf(*doc_, f.node) == f.last;
  RefList list = listOf(*doc_, f.node, g);
  return f.index < list.count && doc_->at(list, f.index) == f.last;
}

// Only a selection set can change the type; other children take over the one their parent has.
Node Walker::childType(const Frame& f, Node child) const {
  if (child.kind != NodeKind::SelectionSet || !schema_) return f.type;
  switch (f.node.kind) {
    case NodeKind::Field: {
      // An unknown field gives an Unknown type, so lookups below it run against no type
      // definition.
      if (f.definition == ast::kNone) return {};
      // The field's lookup entry was made (or confirmed) when it was entered.
      ast::Document::FieldLookup* memo = doc_->fieldLookup(f.node.ref);
      // The entry counts only for the same schema, serial and field definition. A remembered
      // Unknown type is reused too, while the ref of a type definition must still fit the table.
      if (memo && memo->schema == schema_ && memo->schemaSerial == schema_->Serial() &&
          memo->definition == f.definition && memo->selectedTypeKnown &&
          (memo->selectedType.kind != NodeKind::TypeDefinition ||
           memo->selectedType.ref < schema_->typeDefinitions.size())) {
        return memo->selectedType;
      }
      Node t = LookupTypeDefinition(
          *schema_, schema_->NamedTypeName(schema_->fieldDefinitions[f.definition].type));
      if (memo && memo->schema == schema_ && memo->schemaSerial == schema_->Serial() &&
          memo->definition == f.definition) {
        memo->selectedType = t;
        memo->selectedTypeKnown = true;
      }
      return t;
    }
    case NodeKind::InlineFragment: {
      Ref condition = doc_->inlineFragments[f.node.ref].typeCondition;
      if (condition == ast::kNone) return f.type;
      return LookupTypeDefinition(*schema_, doc_->NamedTypeName(condition));
    }
    default:
      return f.type;
  }
}

Ref Walker::childDefinition(const Frame& f, Node child, Node type) const {
  if (!schema_) return ast::kNone;
  switch (child.kind) {
    case NodeKind::Field: {
      const std::string_view name = doc_->fields[child.ref].name;
      // The name is compared by address and length rather than by text. An entry holding kNone is
      // not reused, so a failed lookup is done again.
      ast::Document::FieldLookup* memo = doc_->fieldLookup(child.ref);
      const Ref enclosing = type.kind == NodeKind::TypeDefinition ? type.ref : ast::kNone;
      // The schema's serial tells a schema since replaced at the same address
      // from the one the entry was made with.
      if (memo && memo->schema == schema_ && memo->schemaSerial == schema_->Serial() &&
          memo->enclosingType == enclosing && memo->name == name.data() &&
          memo->nameSize == name.size() && memo->definition != ast::kNone &&
          memo->definition < schema_->fieldDefinitions.size()) {
        return memo->definition;
      }
      Ref def = LookupFieldDefinition(*schema_, type, name);
      // The new entry starts with its selected type not known, so childType resolves it afresh for
      // this definition.
      if (memo) {
        *memo = {schema_, schema_->Serial(), enclosing, name.data(), name.size(), def, {}, false};
      }
      return def;
    }
    case NodeKind::Directive:
      return LookupDirectiveDefinition(*schema_, doc_->directives[child.ref].name);
    case NodeKind::Argument: {
      // With an unknown field or directive there is no argument list to search.
      if (f.definition == ast::kNone) return ast::kNone;
      std::string_view name = doc_->arguments[child.ref].name;
      if (f.node.kind == NodeKind::Field) {
        return LookupInputValue(*schema_, schema_->fieldDefinitions[f.definition].arguments, name);
      }
      if (f.node.kind == NodeKind::Directive) {
        return LookupInputValue(*schema_, schema_->directiveDefinitions[f.definition].arguments,
                                name);
      }
      return ast::kNone;
    }
    default:
      return ast::kNone;
  }
}

// The size is read on each turn, so indexing stays valid if a callback changes the list's length.
void Walker::enter(Node n) {
  switch (n.kind) {
#define TARVO_GQL_ENTER(kind)                            \
  case NodeKind::kind:                                   \
    for (size_t i = 0; i < enter##kind##_.size(); ++i) { \
      enter##kind##_[i]->Enter##kind(n.ref);             \
      if (stopped_) return;                              \
    }                                                    \
    return;
    TARVO_GQL_WALKED_KINDS(TARVO_GQL_ENTER)
#undef TARVO_GQL_ENTER
    default:
      return;
  }
}

// Going backwards makes visitors nest: the one entered last is left first.
void Walker::leave(Node n) {
  switch (n.kind) {
#define TARVO_GQL_LEAVE(kind)                          \
  case NodeKind::kind:                                 \
    for (size_t i = leave##kind##_.size(); i-- > 0;) { \
      leave##kind##_[i]->Leave##kind(n.ref);           \
      if (stopped_) return;                            \
    }                                                  \
    return;
    TARVO_GQL_WALKED_KINDS(TARVO_GQL_LEAVE)
#undef TARVO_GQL_LEAVE
    default:
      return;
  }
}

// Searches from the top of the stack, so inside nested selection sets the closest one wins.
const Walker::Frame* Walker::innermostSelectionSet() const {
  for (size_t i = frames_.size(); i-- > 0;) {
    if (frames_[i].node.kind == NodeKind::SelectionSet) return &frames_[i];
  }
  return nullptr;
}

// The frame's index is the current selection's position, hence also the number before it. It is
// capped at the count in case callbacks shortened the list.
RefList Walker::SelectionsBefore() const {
  const Frame* f = innermostSelectionSet();
  if (!f || f->last == ast::kNone) return {};
  RefList list = doc_->selectionSets[f->node.ref].selections;
  return RefList{list.begin, f->index < list.count ? f->index : list.count};
}

RefList Walker::SelectionsAfter() const {
  const Frame* f = innermostSelectionSet();
  if (!f || f->last == ast::kNone) return {};
  RefList list = doc_->selectionSets[f->node.ref].selections;
  // In a, b, c with b current at index 1, the rest starts at 2. Once b has been removed, c sits at
  // 1, so the rest starts at the index itself.
  uint32_t from = lastChildPresent(*f) ? f->index + 1 : f->index;
  if (from >= list.count) return RefList{list.begin + list.count, 0};
  return RefList{list.begin + from, list.count - from};
}

// Copies the text, so the result may outlive the documents that path_ views.
std::vector<std::string> Walker::PathStrings() const {
  std::vector<std::string> out;
  out.reserve(path_.size());
  for (std::string_view p : path_) out.emplace_back(p);
  return out;
}

}  // namespace tarvo::gql
