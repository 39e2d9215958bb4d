// The deprecated-field observer: lists the schema fields marked @deprecated
// that an operation selects, so clients can be told which parts of their
// queries will go away. It only reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/walker.h"

namespace tarvo::gql::observe {

struct Deprecated {
  std::string Type;   // the type the field was selected on
  std::string Field;  // the field's name, never its alias
  bool operator==(const Deprecated&) const = default;
};

// Built once with its walker and reused, one Check at a time; pool it.
class DeprecatedFieldsChecker final : public EnterFieldVisitor, WalkingChecker {
 public:
  DeprecatedFieldsChecker();
  DeprecatedFieldsChecker(const DeprecatedFieldsChecker&) = delete;
  DeprecatedFieldsChecker& operator=(const DeprecatedFieldsChecker&) = delete;

  // Empties the list and walks. Absent documents end the call with an
  // internal error in the checker's own report; the caller sees an empty list.
  void Check(const ast::Document* definition, const ast::Document* operation);

  // Taking part in a walk that several checkers share: register with the
  // walker once, then Begin before each walk of `operation` against
  // `definition` (both present) and End after it. Outside Begin and End the
  // checker ignores that walker's callbacks.
  void RegisterWith(Walker& walker) { walker.RegisterEnterFieldVisitor(this); }
  void Begin(Walker& walker, const ast::Document* definition, const ast::Document* operation);
  void End();

  bool HasDeprecated() const { return !deprecated.empty(); }
  // In order of first occurrence, each (type, field) pair once.
  const std::vector<Deprecated>& GetDeprecated() const { return deprecated; }
  bool IncludesDeprecated(std::string_view typeName, std::string_view fieldName) const;

  void EnterField(ast::Ref ref) override;

 private:
  std::vector<Deprecated> deprecated;
};

}  // namespace tarvo::gql::observe
