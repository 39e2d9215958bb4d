// Checks the names and values an operation writes against the regular-expression
// rules of the service configuration: the operation's name, every alias, and every
// argument whose declared type is String. The first value that does not comply
// becomes one GraphQL error with the reason "REQUEST_VALIDATION_ERROR".
//
// Two layers: Validator holds the compiled rules per service and is shared by all
// request threads; requestValidator is the walker-driven check of one operation.
//
// Faults of the caller (a variable missing from the request, a value of a kind the
// rules cannot read, an argument the schema does not define) are thrown as
// std::runtime_error; request processing records them as exceptions.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "controlplane/model/config.h"
#include "gql/gqltypes/gqltypes.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/walker.h"

namespace tarvo::gql::validator {

// The caller's request context. The validator never reads it; only the resolver
// does, to tell which service a request belongs to.
using Context = const void*;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual int64_t Resolve(Context context) const = 0;
};

// The resolver of an agent that serves a single service: always 0.
class noOp final : public Resolver {
 public:
  int64_t Resolve(Context) const override { return 0; }
};

struct Rule {
  // The pattern as configured; quoted in violation messages.
  std::string RegexTmpl;
  // Never null in an installed rule: a pattern that does not compile yields no Rule.
  std::shared_ptr<const re2::RE2> Regex;

  // Unanchored search: a pattern that must cover the whole text carries anchors.
  bool Matches(std::string_view text) const { return re2::RE2::PartialMatch(text, *Regex); }
};

// field name -> argument name -> rule.
using ArgumentsValidationRules =
    std::map<std::string, std::map<std::string, Rule, std::less<>>, std::less<>>;
// scalar type name -> rule.
using ScalarsValidationRules = std::map<std::string, Rule, std::less<>>;

// One compiled rule set; immutable once installed.
struct ValidatorRules {
  std::optional<Rule> OperationName;
  // Compiled from the configuration but applied by no step.
  std::optional<Rule> DirectiveName;
  std::optional<Rule> AliasName;
  ArgumentsValidationRules ArgumentsRules;
  ScalarsValidationRules ScalarTypesRules;
};

// The argument types that are validated at all.
inline constexpr std::array<std::string_view, 1> SUPPORTED_SCALAR_TYPES = {"String"};

// Compiles a configuration. A pattern that does not compile is logged at error
// level with the pattern and RE2's complaint, and only its rule is left out.
std::shared_ptr<const ValidatorRules> CompileRules(const controlplane::ValidationConfig& config);

// The walker-driven check of one operation. Reusable: every Validate starts afresh.
class requestValidator final : public EnterOperationDefinitionVisitor,
                               public EnterFieldVisitor,
                               public EnterArgumentVisitor {
 public:
  requestValidator();
  requestValidator(const requestValidator&) = delete;
  requestValidator& operator=(const requestValidator&) = delete;

  // The first violation in document order, or none. `variables` is the request's
  // variables object (null or absent when it has none). Throws std::runtime_error
  // on the faults listed at the top, and with the report's text when the walk
  // reported any error.
  std::optional<gql::Error> Validate(const ast::Document& definition,
                                     const ast::Document& operation,
                                     const nlohmann::json* variables, const ValidatorRules& rules);

  // Taking part in a walk that several checkers share: register with the
  // walker once, then Begin before each walk of `operation` against
  // `definition` and Finish after it. Finish gives what Validate would have
  // given for the same walk, and throws what it would have thrown; until
  // then a fault only ends this check, never the others' walk. Outside Begin
  // and Finish the validator ignores that walker's callbacks.
  void RegisterWith(Walker& walker);
  void Begin(Walker& walker, const ast::Document& definition, const ast::Document& operation,
             const nlohmann::json* variables, const ValidatorRules& rules);
  std::optional<gql::Error> Finish(const Report& walkReport);

  void EnterOperationDefinition(ast::Ref ref) override;
  void EnterField(ast::Ref ref) override;
  void EnterArgument(ast::Ref ref) override;

 private:
  void enterOperationDefinition(ast::Ref ref);
  void enterField(ast::Ref ref);
  void enterArgument(ast::Ref ref);
  // Runs a callback: in a shared walk a fault is kept for Finish.
  template <typename F>
  void guarded(F&& f);

  enum class Kind { Operation, Alias, Argument, Directive };
  // The value of a String-typed argument as text.
  std::string_view resolveArgStrValue(ast::Ref value);
  void setError(Kind kind, std::string_view text, const Rule& rule, gql::Path path);

  Walker ownWalker_;
  Walker* walker_ = &ownWalker_;  // the walk under way
  bool active_ = false;
  std::exception_ptr fault_;  // a shared walk's fault, thrown by Finish
  const ast::Document* operation = nullptr;
  const ast::Document* definition = nullptr;
  const ValidatorRules* rules = nullptr;
  const nlohmann::json* variables = nullptr;
  std::optional<gql::Error> error;
  std::string_view currentFieldName;
  Report report_;
  std::string decoded_;  // scratch for string literals with escapes
};

std::unique_ptr<requestValidator> NewRequestValidator();

// The long-lived holder of the compiled rules, one set per service.
class Validator {
 public:
  // Without a resolver every request belongs to service 0.
  explicit Validator(std::shared_ptr<const Resolver> service = std::make_shared<noOp>());

  // The reason every violation carries.
  static constexpr std::string_view kReason = "REQUEST_VALIDATION_ERROR";

  // Compiles `config` and installs it for the context's service, replacing the
  // previous set whole; null switches validation off. Compilation happens before
  // the lock is taken.
  void Update(Context context, const controlplane::ValidationConfig* config);

  // The first violation, with the reason "REQUEST_VALIDATION_ERROR", or none;
  // none without walking when the service has no rules. Throws as
  // requestValidator::Validate does.
  std::optional<gql::Error> Validate(Context context, const ast::Document& definition,
                                     const ast::Document& operation,
                                     const nlohmann::json* variables) const;

  // The rule set in force for a context (null when validation is off).
  std::shared_ptr<const ValidatorRules> Rules(Context context) const;

 private:
  std::shared_ptr<const Resolver> service;
  mutable std::shared_mutex mutex;
  std::unordered_map<int64_t, std::shared_ptr<const ValidatorRules>> rules;
};

// The validation rules a configuration carries: its security section's
// validation part, or null when either is missing.
const controlplane::ValidationConfig* ValidationOf(const controlplane::Config& config);

}  // namespace tarvo::gql::validator
