// The simple walker: no schema, one visitor called on entering and leaving
// every node the walkers know (operation and fragment definitions, variable
// definitions, selection sets, fields, fragment spreads, inline fragments,
// directives, arguments) in document order: definitions in root-node order;
// inside an operation its variable definitions, directives, selection set;
// inside a field its arguments, directives, selection set. Values and types
// are read through their owners. The printers use it.
//
// It follows the walker's contract (walker.h): skip, stop, removal of the
// current selection, iterative walking, no allocation once warmed up.
#pragma once

#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/visitor.h"
#include "gql/toolkit/walker/walker.h"

namespace tarvo::gql {

class SimpleWalker {
 public:
  SimpleWalker() = default;
  SimpleWalker(const SimpleWalker&) = delete;
  SimpleWalker& operator=(const SimpleWalker&) = delete;

  // Sets the one visitor (replacing any earlier one).
  void SetVisitor(AllNodesVisitor* visitor) {
    walker_.ResetVisitors();
    walker_.RegisterAllNodesVisitor(visitor);
  }
  // Walks the document; errors go to `report`.
  void Walk(const ast::Document& document, Report& report) {
    walker_.WalkWithoutSchema(document, report);
  }

  // Inside callbacks: see the walker.
  const std::vector<ast::Node>& Ancestors() const { return walker_.Ancestors(); }
  ast::RefList SelectionsBefore() const { return walker_.SelectionsBefore(); }
  ast::RefList SelectionsAfter() const { return walker_.SelectionsAfter(); }
  void SkipNode() { walker_.SkipNode(); }
  void Stop() { walker_.Stop(); }
  bool Stopped() const { return walker_.Stopped(); }

 private:
  Walker walker_;
};

}  // namespace tarvo::gql
