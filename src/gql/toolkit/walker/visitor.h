// Visitor interfaces of the walkers: one enter and one leave interface per
// node kind that the walkers visit, so a visitor implements (and is
// registered for) only the kinds it cares about.
#pragma once

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

// The node kinds the walkers visit, in the order children are walked.
// Values and types are leaves read through their owner (an argument, a
// variable definition); type-system definitions are not walked.
#define TARVO_GQL_WALKED_KINDS(X) TARVO_GQL_STRUCTURE_KINDS(X)

#define TARVO_GQL_VISITOR_INTERFACES(kind)      \
  class Enter##kind##Visitor {                  \
   public:                                      \
    virtual ~Enter##kind##Visitor() = default;  \
    virtual void Enter##kind(ast::Ref ref) = 0; \
  };                                            \
  class Leave##kind##Visitor {                  \
   public:                                      \
    virtual ~Leave##kind##Visitor() = default;  \
    virtual void Leave##kind(ast::Ref ref) = 0; \
  };
TARVO_GQL_WALKED_KINDS(TARVO_GQL_VISITOR_INTERFACES)
#undef TARVO_GQL_VISITOR_INTERFACES

// The common root of AllNodesVisitor (it only anchors the base list).
class VisitorRoot {
 public:
  virtual ~VisitorRoot() = default;
};

// Every enter and leave callback, each doing nothing unless overridden.
class AllNodesVisitor : public VisitorRoot
#define TARVO_GQL_BASES(kind) , public Enter##kind##Visitor, public Leave##kind##Visitor
                        TARVO_GQL_WALKED_KINDS(TARVO_GQL_BASES) {
#undef TARVO_GQL_BASES
 public:
#define TARVO_GQL_NOOPS(kind)            \
  void Enter##kind(ast::Ref) override {} \
  void Leave##kind(ast::Ref) override {}
  TARVO_GQL_WALKED_KINDS(TARVO_GQL_NOOPS)
#undef TARVO_GQL_NOOPS
};

}  // namespace tarvo::gql
