// The required-fields checker: a security profile may demand that every
// selection of an object of a given type also selects certain fields of it
// (say an identifier an audit trail needs). The checker reports each
// selection set of the operation that lacks one; it blocks nothing itself.
//
// Findings are external errors of the checker's report, in document order,
// each with the message "selection set of the 'T' type is missing following
// required fields [a,b]" and the path of the selection set.
#pragma once

#include <string>
#include <string_view>

#include "controlplane/model/config.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/walker.h"

namespace tarvo::gql::required {

// Built once with its walker and reused, one Check at a time; pool it.
class RequiredFieldsChecker final : public EnterSelectionSetVisitor, WalkingChecker {
 public:
  RequiredFieldsChecker();
  RequiredFieldsChecker(const RequiredFieldsChecker&) = delete;
  RequiredFieldsChecker& operator=(const RequiredFieldsChecker&) = delete;

  // Checks the operation named `operationName` (every operation when empty).
  // The report is emptied first; absent documents leave one internal error
  // and nothing is walked. Read the findings from report() afterwards.
  void Check(std::string_view operationName, const ast::Document* definition,
             const ast::Document* operation, const controlplane::RequireFieldsConfig& required);

  Report& report() { return report_; }

  // Taking part in a walk that several checkers share: register with the
  // walker once, then Begin before each walk of `operation` against
  // `definition` (both present, `required` not empty) and End after it.
  // Outside Begin and End the checker ignores that walker's callbacks.
  void RegisterWith(Walker& walker) { walker.RegisterEnterSelectionSetVisitor(this); }
  void Begin(Walker& walker, std::string_view operationName, const ast::Document* definition,
             const ast::Document* operation, const controlplane::RequireFieldsConfig& required);
  void End();

  void EnterSelectionSet(ast::Ref ref) override;

 private:
  std::string_view operationName;
  const controlplane::RequireFieldsConfig* required = nullptr;
  std::string missing_;  // scratch for the joined names
};

}  // namespace tarvo::gql::required
