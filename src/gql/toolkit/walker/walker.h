// The walker: visits an operation document, optionally against a schema
// document, calling the registered enter and leave callbacks per node kind.
//
// Contract:
//  - Root definitions are walked in root-node order: every operation
//    definition and every fragment definition (fragment spreads are leaves;
//    the walker never follows them). Children are walked in document order:
//    an operation's variable definitions, directives, selection set; a
//    fragment definition's directives, selection set; a variable
//    definition's directives; a field's arguments, directives, selection
//    set; a fragment spread's directives; an inline fragment's directives,
//    selection set; a directive's arguments.
//  - Enter callbacks run in registration order, leave callbacks in reverse
//    registration order. Stop() is checked after every callback: once set,
//    no further callback runs, not even pending leave callbacks.
//  - SkipNode() in an enter callback skips the children of the current node;
//    the remaining enter callbacks of the node and all its leave callbacks
//    still run. Leave always runs for a node whose enter ran (unless stopped).
//  - A callback may remove the current node from the list that holds it
//    (typically the current selection, with Document::RemoveFromList on its
//    selection set's RefList). When an enter callback removed it, its
//    children are not walked (they are no longer part of the document); its
//    leave callbacks still run. The walk then continues with the selection
//    that followed the removed one: every list is re-read after each child,
//    and the walker finds its place again by the identity of the child it
//    last visited. Other edits of a list being walked are allowed; the walk
//    goes on after the last visited child when it is still in the list, and
//    at its former position otherwise.
//  - The walk is iterative: its depth is limited only by memory, never by the
//    stack. Scratch stacks keep their capacity, so a warmed-up walker walks
//    without allocating.
//
// Enclosing type: the type definition (in the schema document) whose fields
// the current node's selection set selects: for an operation and its direct
// children the root operation type; for a fragment definition its type
// condition; for a selection set its own type (a field's named type, an inline
// fragment's type condition or the enclosing type when it has none); for a
// selection, its arguments and directives the type of the selection set that
// holds it. A Node of kind Unknown when the schema does not know the type.
//
// Path: the operation word ("query", "mutation", "subscription") or, inside a
// fragment definition, the name of its type condition; then the alias-or-name
// of each enclosing field. A field is on the path of its children (arguments,
// directives, selection set), not on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/visitor.h"

namespace tarvo::gql {

class Walker {
 public:
  Walker() = default;
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // ---- registration ----
#define TARVO_GQL_REGISTER(kind)                                                              \
  void RegisterEnter##kind##Visitor(Enter##kind##Visitor* v) { enter##kind##_.push_back(v); } \
  void RegisterLeave##kind##Visitor(Leave##kind##Visitor* v) { leave##kind##_.push_back(v); }
  TARVO_GQL_WALKED_KINDS(TARVO_GQL_REGISTER)
#undef TARVO_GQL_REGISTER
  // Registers the visitor for entering and leaving every kind.
  void RegisterAllNodesVisitor(AllNodesVisitor* v);
  // Forgets every registered visitor.
  void ResetVisitors();

  // ---- walking ----
  // Walks `operation` against `definition`; errors go to `report`. The
  // documents must outlive the walk; callbacks may edit `operation` as the
  // contract above allows.
  void Walk(const ast::Document& operation, const ast::Document& definition, Report& report);
  // The same with the walker's own report, emptied first (see report()).
  void Walk(const ast::Document& operation, const ast::Document& definition);
  // Walks without a schema: enclosing types are Unknown.
  void WalkWithoutSchema(const ast::Document& operation, Report& report);

  // ---- inside callbacks ----
  // The nodes whose children are being walked, outermost first: the first is
  // the operation or fragment definition being walked; the current node is
  // not among them.
  const std::vector<ast::Node>& Ancestors() const { return ancestors_; }
  // The enclosing type definition of the current node in the schema document.
  ast::Node EnclosingTypeDefinition() const { return current_.type; }
  // The current path (see above). Items view the documents.
  const std::vector<std::string_view>& Path() const { return path_; }
  // The path as owned strings, as external errors carry it.
  std::vector<std::string> PathStrings() const;
  // In an argument's callbacks: its input-value definition in the schema
  // (from the field definition or directive definition that owns it); in a
  // field's callbacks: its field definition; in a directive's callbacks: its
  // directive definition. kNone when unknown or for other kinds.
  ast::Ref CurrentDefinition() const { return current_.definition; }
  ast::Ref ArgumentInputValueDefinition() const {
    return current_.node.kind == ast::NodeKind::Argument ? current_.definition : ast::kNone;
  }
  // The selections before and after the current selection in its selection
  // set: the innermost selection being walked, i.e. the current node when it
  // is a selection, else the selection whose argument, directive or selection
  // set is current. Windows into the operation's refs table (refs into its
  // selections table); empty outside selection sets.
  ast::RefList SelectionsBefore() const;
  ast::RefList SelectionsAfter() const;
  // Skips the children of the current node (in an enter callback).
  void SkipNode() { skip_ = true; }
  // Ends the walk after the running callback.
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }
  // The report of the running (or last) walk.
  Report& report() { return *report_; }

 private:
  struct Frame {
    ast::Node node;
    ast::Node type;                    // enclosing type of `node` itself
    ast::Ref definition = ast::kNone;  // field or directive definition
    const uint8_t* groups = nullptr;   // the kind's child groups (see walker.cpp)
    uint8_t group = 0;                 // index of the child group being walked
    uint32_t index = 0;                // position of the last visited child
    ast::Ref last = ast::kNone;        // the last visited child (a list entry)
  };
  struct Current {
    ast::Node node;
    ast::Node type;
    ast::Ref definition = ast::kNone;
  };

  void walk(const ast::Document& operation, const ast::Document* definition, Report& report);
  void walkRoot(ast::Node root);
  // Enters a node whose parent is frames_.back() (or a root); pushes a frame
  // when its children are to be walked, else runs its leave callbacks.
  void visit(ast::Node node, ast::Node type, ast::Ref definition);
  // The next child of the frame, or a Node of kind Unknown when done.
  ast::Node nextChild(Frame& f);
  // Whether the last visited child of the frame is still in its list.
  bool lastChildPresent(const Frame& f) const;
  // Where to go on in a list that no longer holds the last child at its place.
  uint32_t resume(ast::RefList list, const Frame& f) const;
  ast::RefList childList(const Frame& f) const;
  ast::Node childType(const Frame& f, ast::Node child) const;
  ast::Ref childDefinition(const Frame& f, ast::Node child, ast::Node type) const;
  bool hasChildren(ast::Node n) const;
  void enter(ast::Node n);
  void leave(ast::Node n);
  const Frame* innermostSelectionSet() const;

  const ast::Document* doc_ = nullptr;
  const ast::Document* schema_ = nullptr;
  Report* report_ = &ownReport_;
  Report ownReport_;
  std::vector<Frame> frames_;
  std::vector<ast::Node> ancestors_;
  std::vector<std::string_view> path_;
  Current current_;
  bool skip_ = false;
  bool stopped_ = false;

#define TARVO_GQL_LISTS(kind)                        \
  std::vector<Enter##kind##Visitor*> enter##kind##_; \
  std::vector<Leave##kind##Visitor*> leave##kind##_;
  TARVO_GQL_WALKED_KINDS(TARVO_GQL_LISTS)
#undef TARVO_GQL_LISTS
};

// The state that the operation checkers share: each walks an operation on a
// walker of its own, or takes part in a walk that several checkers share
// between its Begin and End. Outside those it ignores the shared walker's
// callbacks.
class WalkingChecker {
 protected:
  Walker ownWalker_;
  Walker* walker_ = &ownWalker_;  // the walk under way
  bool active_ = false;
  Report report_;
  const ast::Document* operation = nullptr;
  const ast::Document* definition = nullptr;
};

}  // namespace tarvo::gql
