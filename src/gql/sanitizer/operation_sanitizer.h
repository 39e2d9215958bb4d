// Removes from a parsed operation every field that the schema does not define
// on the enclosing type, before the operation is normalised, and returns the
// response paths of the removed fields. A field whose selections all went is
// removed too (without a path of its own), and so on upwards; inline fragments
// and fragment definitions that lost all their fields stay, empty.
#pragma once

#include <string_view>
#include <vector>

#include "gql/gqltypes/gqltypes.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/walker.h"

namespace tarvo::gql::sanitizer {

// Built once with its walker and reused, one Run at a time; pool it.
class OperationSanitizer final : public EnterFieldVisitor, public LeaveFieldVisitor {
 public:
  OperationSanitizer();
  OperationSanitizer(const OperationSanitizer&) = delete;
  OperationSanitizer& operator=(const OperationSanitizer&) = delete;

  // Sanitises `operation` in place against `definition`. Errors are appended
  // to the report's internal errors (to a fresh report of the sanitizer's own
  // when `report` is null); any error means the sanitation failed and the
  // operation may be partly sanitised. The returned list stays valid until
  // the next Run.
  const std::vector<Path>& Run(const ast::Document* definition, ast::Document* operation,
                               Report* report = nullptr);

  // The walker the sanitizer runs on, for ancestors and the like.
  Walker& walker() { return walker_; }

  void EnterField(ast::Ref ref) override;
  void LeaveField(ast::Ref ref) override;

 private:
  // Removes the field selection that refers to `field` from a selection set.
  bool removeField(ast::Ref selectionSet, ast::Ref field);

  Walker walker_;
  Report ownReport_;
  ast::Document* operation = nullptr;
  const ast::Document* definition = nullptr;
  std::vector<Path> pruned;
};

}  // namespace tarvo::gql::sanitizer
