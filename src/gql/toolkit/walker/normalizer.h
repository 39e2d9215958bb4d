// The operation normaliser: rewrites an operation document, against a schema
// document, into the form the rest of the agent works on.
//
// Stages, in order; the first stage that reports an error ends the run and
// the later stages do not run:
//  1. fragment checks: every fragment spread names a known fragment
//     ("Unknown fragment \"F\"."), and no fragment spreads itself directly or
//     through others ("Cannot spread fragment \"F\" within itself." or
//     "... within itself via \"G\", \"H\"."). The document is not changed
//     when this stage fails.
//  2. inlining and merging, per operation: each fragment spread becomes an
//     inline fragment with the fragment's type condition, the spread's
//     directives and the fragment's selections; an inline fragment without
//     directives whose type condition is absent or names the enclosing type
//     is replaced by its selections in the enclosing selection set.
//  3. fragment definitions are removed from the root nodes.
// Values are left as written (no variables are extracted).
//
// The first spread of a fragment takes the fragment's own selection set;
// every further spread gets a deep copy, so that later stages editing one
// place never change another. Inlining can multiply a document's size
// (fragments spreading other fragments several times), so the number of
// selections written by stage 2 is bounded (NormalizerOptions).
//
// Errors go to the report as external errors with the spreads' locations.
// A Normalizer is reusable; once warmed up, a run allocates only what the
// document itself grows by.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"

namespace tarvo::gql {

struct NormalizerOptions {
  // Most selections the inlining stage may visit and create together.
  uint32_t maxSelections = 100000;
};

class Normalizer {
 public:
  Normalizer() = default;
  explicit Normalizer(NormalizerOptions options) : options_(options) {}
  Normalizer(const Normalizer&) = delete;
  Normalizer& operator=(const Normalizer&) = delete;

  void Normalize(ast::Document& operation, const ast::Document& definition, Report& report);

 private:
  struct Pending {
    ast::Ref set;
    ast::Node type;
  };
  struct CopyItem {
    ast::NodeKind kind;
    ast::Ref ref;
  };

  void collectFragments();
  ast::Ref fragmentIndex(std::string_view name) const;  // index into fragments_
  bool checkUnknownFragments();
  bool checkCycles();
  // Preorder spreads of a selection set (document order) into spreadScratch_.
  void collectSpreadsInOrder(ast::Ref set);
  bool inlineOperation(ast::Ref operation);
  bool flatten(ast::Ref set, ast::Node type);
  ast::Ref copySelectionSet(ast::Ref set);
  ast::Ref copyValue(ast::Ref value);
  ast::RefList copyArguments(ast::RefList list);
  ast::RefList copyDirectives(ast::RefList list);
  bool count(uint32_t n);
  void removeFragmentDefinitions();

  NormalizerOptions options_;
  ast::Document* doc_ = nullptr;
  const ast::Document* schema_ = nullptr;
  Report* report_ = nullptr;

  // Root fragment definitions in document order, and a name-sorted index.
  std::vector<ast::Ref> fragments_;
  std::vector<std::pair<std::string_view, uint32_t>> byName_;
  std::vector<uint8_t> used_;
  // Per fragment: its spreads (in the order the cycle check visits them).
  std::vector<uint32_t> spreadBegin_;
  std::vector<ast::Ref> spreads_;
  std::vector<uint8_t> visited_;
  std::vector<int32_t> pathIndex_;
  std::vector<ast::Ref> spreadPath_;
  std::vector<std::pair<uint32_t, uint32_t>> cycleStack_;
  std::vector<ast::Ref> setStack_;
  std::vector<std::pair<ast::Ref, uint32_t>> orderStack_;
  std::vector<ast::Ref> spreadScratch_;

  std::vector<Pending> pending_;
  std::vector<ast::RefList> sources_;
  std::vector<uint32_t> sourcePos_;
  std::vector<ast::Ref> out_;
  std::vector<CopyItem> copyWork_;
  std::vector<ast::Ref> copyScratch_;
  uint32_t budget_ = 0;
};

}  // namespace tarvo::gql
