/*
 * Checks names and string arguments of an operation against configured patterns and reports the
 * first violation. Update compiles a configuration into an immutable rule set stored under the id
 * its resolver gives; Validate fetches that set and runs a per-thread requestValidator over the
 * operation. The requestValidator is a walker visitor that can drive its own walk, or join a
 * shared one between Begin and Finish. Violations are returned as errors, while input that cannot
 * be checked, such as a missing variable, ends in an exception.
 */
#include "gql/validator/validator.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "gql/toolkit/strings.h"
#include "libs/log/log.h"

namespace tarvo::gql::validator {

namespace {

// A rule for a configured pattern; none when the pattern is empty or does not
// compile. A broken pattern must never reach the hot path, and dropping only
// its rule keeps the other rules of the same configuration working.
std::optional<Rule> compile(std::string_view which, const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  re2::RE2::Options options;
  // RE2 would otherwise write its own message in addition to the one logged below.
  options.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(pattern, options);
  if (!re->ok()) {
    log::Error()
        .Str("rule", which)
        .Str("pattern", pattern)
        .Err(re->error())
        .Msg("Validator : pattern does not compile, rule dropped");
    return std::nullopt;
  }
  // The pattern text is kept beside the compiled form because setError quotes it.
  return Rule{pattern, std::move(re)};
}

bool supported(std::string_view typeName) {
  return std::find(SUPPORTED_SCALAR_TYPES.begin(), SUPPORTED_SCALAR_TYPES.end(), typeName) !=
         SUPPORTED_SCALAR_TYPES.end();
}

}  // namespace

// Does not fail on a bad pattern: that rule is left unset, and the checks below treat an unset
// rule as nothing to check.
std::shared_ptr<const ValidatorRules> CompileRules(const controlplane::ValidationConfig& config) {
  auto out = std::make_shared<ValidatorRules>();
  out->OperationName = compile("operation_name", config.OperationName);
  out->DirectiveName = compile("directive_name", config.DirectiveName);
  out->AliasName = compile("alias_name", config.AliasName);
  if (config.Arguments && !config.Arguments->String.empty()) {
    if (auto r = compile("arguments.String", config.Arguments->String)) {
      out->ScalarTypesRules.emplace("String", std::move(*r));
    }
  }
  return out;
}

// ---- requestValidator ----

requestValidator::requestValidator() { RegisterWith(ownWalker_); }

// Called once per walker, as registrations stay across walks. On a shared walker the callbacks
// then arrive in each of its walks, and active_ decides whether they count.
void requestValidator::RegisterWith(Walker& walker) {
  walker.RegisterEnterOperationDefinitionVisitor(this);
  walker.RegisterEnterFieldVisitor(this);
  walker.RegisterEnterArgumentVisitor(this);
}

std::unique_ptr<requestValidator> NewRequestValidator() {
  return std::make_unique<requestValidator>();
}

// Runs the whole check on the validator's own walker. The returned error carries no reason yet;
// Validator::Validate adds it, whereas Finish does so itself for shared walks.
std::optional<gql::Error> requestValidator::Validate(const ast::Document& definition_,
                                                     const ast::Document& operation_,
                                                     const nlohmann::json* variables_,
                                                     const ValidatorRules& rules_) {
  Begin(ownWalker_, definition_, operation_, variables_, rules_);
  // Switches the validator off even when a callback or the report check throws.
  struct Off {
    bool& on;
    ~Off() { on = false; }
  } off{active_};
  ownWalker_.Walk(operation_, definition_, report_);
  if (report_.HasErrors()) throw std::runtime_error(report_.Text());
  return std::move(error);
}

// Stores only pointers to the arguments, so they must stay alive until the walk and Finish are
// done. The results of the previous run are dropped here.
void requestValidator::Begin(Walker& walker, const ast::Document& definition_,
                             const ast::Document& operation_, const nlohmann::json* variables_,
                             const ValidatorRules& rules_) {
  definition = &definition_;
  operation = &operation_;
  variables = variables_;
  rules = &rules_;
  error.reset();
  currentFieldName = {};
  report_.Reset();
  fault_ = nullptr;
  walker_ = &walker;
  active_ = true;
}

// Closes a shared walk. The order decides what the caller sees: an exception caught in a callback
// comes first, then errors of the walk itself, and only then the violation.
std::optional<gql::Error> requestValidator::Finish(const Report& walkReport) {
  active_ = false;
  walker_ = &ownWalker_;
  // The exchange empties fault_ before the throw, so the same exception cannot come up twice.
  if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
  if (walkReport.HasErrors()) throw std::runtime_error(walkReport.Text());
  std::optional<gql::Error> out = std::move(error);
  error.reset();
  if (out) out->SetReason(Validator::kReason);
  return out;
}

// In a walk of its own, an exception passes through the walker to the caller of Validate. In a
// shared walk it would end the other checkers' work too, so it is kept for Finish and this
// validator ignores the remaining callbacks.
template <typename F>
void requestValidator::guarded(F&& f) {
  if (!active_) return;
  if (walker_ == &ownWalker_) {
    f();
    return;
  }
  try {
    f();
  } catch (...) {
    fault_ = std::current_exception();
    active_ = false;
  }
}

void requestValidator::EnterOperationDefinition(ast::Ref ref) {
  guarded([&] { enterOperationDefinition(ref); });
}

void requestValidator::EnterField(ast::Ref ref) {
  guarded([&] { enterField(ref); });
}

void requestValidator::EnterArgument(ast::Ref ref) {
  guarded([&] { enterArgument(ref); });
}

void requestValidator::enterOperationDefinition(ast::Ref ref) {
  std::string_view name = operation->operations[ref].name;
  // An anonymous operation has no name to check and passes.
  if (name.empty() || !rules->OperationName) return;
  bool ok = rules->OperationName->Matches(name);
  if (!ok) setError(Kind::Operation, name, *rules->OperationName, gql::Path());
  log::Debug().Str("operation name", name).Bool("result", ok).Msg("operation name validation");
}

void requestValidator::enterField(ast::Ref ref) {
  const ast::Field& field = operation->fields[ref];
  // Kept for the argument callbacks. The walker visits a field's arguments and directives before
  // its selection set, so nested fields have not overwritten the name by then.
  currentFieldName = field.name;
  bool ok = true;
  if (field.hasAlias() && rules->AliasName) {
    // The pattern is matched against the alias, while the error path uses the field's real name.
    ok = rules->AliasName->Matches(field.alias);
    if (!ok) setError(Kind::Alias, field.alias, *rules->AliasName, MakePath(currentFieldName));
  }
  log::Debug()
      .Str("fieldName", currentFieldName)
      .Bool("result", ok)
      .Msg("Validator : validate field");
}

void requestValidator::enterArgument(ast::Ref ref) {
  const ast::Argument& argument = operation->arguments[ref];
  ast::Ref inputValue = walker_->ArgumentInputValueDefinition();
  if (inputValue == ast::kNone) {
    throw std::runtime_error("Validator : input value definition is not found.");
  }
  std::string_view typeName =
      definition->NamedTypeName(definition->inputValueDefinitions[inputValue].type);
  // This has to come before the value is read, because resolveArgStrValue throws for any value
  // that is neither a string literal nor a variable.
  if (!supported(typeName)) {
    if (auto e = log::Debug(); e.Enabled()) {
      e.Msg("Validator : not supported type of argument - '" + std::string(typeName) +
            "'. Skipping argument validation.");
    }
    return;
  }
  // Resolved before a rule is looked for, so a missing or non-string variable throws even if no
  // rule applies. The view may point into decoded_, which the next call can overwrite.
  std::string_view value = resolveArgStrValue(argument.value);
  // The level is tested first so that the text is not put together when debug logging is off.
  if (auto e = log::Debug(); e.Enabled()) {
    e.Msg("Validator : entered argument " + std::string(currentFieldName) + ":" +
          std::string(argument.name) + " with type " + std::string(typeName));
  }

  // At most one rule applies, the most specific one. For argument id of field user, the entry
  // user, id in ArgumentsRules wins; only without it is the rule for the argument's type name
  // used.
  const Rule* rule = nullptr;
  bool global = false;
  if (auto field = rules->ArgumentsRules.find(currentFieldName);
      field != rules->ArgumentsRules.end()) {
    if (auto r = field->second.find(argument.name); r != field->second.end()) rule = &r->second;
  }
  if (!rule) {
    if (auto r = rules->ScalarTypesRules.find(typeName); r != rules->ScalarTypesRules.end()) {
      rule = &r->second;
      global = true;
    }
  }
  bool ok = true;
  if (rule) {
    ok = rule->Matches(value);
    if (!ok) setError(Kind::Argument, value, *rule, MakePath(currentFieldName));
  }
  if (auto e = log::Debug(); e.Enabled()) {
    e.Bool("found", rule != nullptr)
        .Bool("isGlobalRule", global)
        .Str("argument", std::string(currentFieldName) + ":" + std::string(argument.name))
        .Str("type", typeName)
        .Bool("result", ok)
        .Msg("Validator : validate argument");
  }
}

std::string_view requestValidator::resolveArgStrValue(ast::Ref ref) {
  const ast::Value& value = operation->values[ref];
  switch (value.kind) {
    case ast::ValueKind::String:
      // Most literals carry no escapes and no block layout: read them in place.
      if (!value.block && value.text.find('\\') == std::string_view::npos) return value.text;
      // Stored in a member because the returned view needs text that outlives this call.
      decoded_ = DecodeStringValue(value);
      return decoded_;
    case ast::ValueKind::Variable: {
      const nlohmann::json* found = nullptr;
      // A null pointer, a document that is not an object and an absent key all count as not
      // provided.
      if (variables && variables->is_object()) {
        auto it = variables->find(value.text);
        if (it != variables->end()) found = &*it;
      }
      if (!found) {
        throw std::runtime_error(
            "Validator : required variable is not provided. This must to be handled before.");
      }
      // A JSON null is not a string either, so it ends here.
      if (!found->is_string()) {
        throw std::runtime_error(
            "Validator : wrong variable type is provided. This must to be handled before.");
      }
      // The view points into the caller's variables, with no copy made.
      return found->get_ref<const std::string&>();
    }
    default:
      throw std::runtime_error("Validator : not supported type of argument is passed.");
  }
}

void requestValidator::setError(Kind kind, std::string_view text, const Rule& rule,
                                gql::Path path) {
  // Only the first violation counts. A walk of its own ends here; a shared
  // walk goes on for the other checkers without this one.
  if (walker_ == &ownWalker_) {
    // Takes effect once the running callback returns, so the logging after the call still happens.
    walker_->Stop();
  } else {
    active_ = false;
  }
  std::string_view word;
  switch (kind) {
    case Kind::Operation:
      word = "operation name";
      break;
    case Kind::Alias:
      word = "alias name";
      break;
    case Kind::Argument:
      word = "argument name";
      break;
    case Kind::Directive:
      word = "directive name";
      break;
  }
  gql::Error e;
  // The fixed text takes 32 characters, so 40 leaves room. Alias x1 against rule ^[a-z]+$ gives 10
  // + 2 + 8 + 32 = 52 characters, with 60 reserved.
  e.Message.reserve(word.size() + text.size() + rule.RegexTmpl.size() + 40);
  e.Message.append(word).append(" '").append(text).append("' does not comply with rule '");
  e.Message.append(rule.RegexTmpl).append("'");
  e.Path = std::move(path);
  error = std::move(e);
}

// ---- Validator ----

Validator::Validator(std::shared_ptr<const Resolver> service_)
    : service(service_ ? std::move(service_) : std::make_shared<noOp>()) {}

// Compiles before taking the lock, so requests are not held up by it. A null config stores a null
// set, which turns validation off for that id. Requests under way keep the old set through their
// own shared pointer.
void Validator::Update(Context context, const controlplane::ValidationConfig* config) {
  std::shared_ptr<const ValidatorRules> compiled;
  if (config) compiled = CompileRules(*config);
  int64_t id = service->Resolve(context);
  std::unique_lock lock(mutex);
  rules[id] = std::move(compiled);
}

// An unknown id and an id stored with a null set look the same to the caller.
std::shared_ptr<const ValidatorRules> Validator::Rules(Context context) const {
  int64_t id = service->Resolve(context);
  std::shared_lock lock(mutex);
  auto it = rules.find(id);
  return it == rules.end() ? nullptr : it->second;
}

namespace {

// One requestValidator per thread, so that a request never builds a walker. A
// nested use on the same thread (which the request flow never makes) gets its own.
struct Cached {
  std::unique_ptr<requestValidator> validator = NewRequestValidator();
  bool busy = false;
};

}  // namespace

std::optional<gql::Error> Validator::Validate(Context context, const ast::Document& definition,
                                              const ast::Document& operation,
                                              const nlohmann::json* variables) const {
  // This shared pointer keeps the rules alive for the whole call; the validator holds only a bare
  // pointer to them.
  std::shared_ptr<const ValidatorRules> set = Rules(context);
  if (!set) return std::nullopt;

  thread_local Cached cached;
  std::unique_ptr<requestValidator> own;
  requestValidator* rv = cached.validator.get();
  bool borrowed = !cached.busy;
  if (borrowed) {
    cached.busy = true;
  } else {
    own = NewRequestValidator();
    rv = own.get();
  }
  // Frees the cached validator on exceptions too. Only the call that borrowed it may do so: a
  // nested call clearing busy would offer it again while the outer one still uses it.
  struct Release {
    Cached* c;
    bool on;
    ~Release() {
      if (on) c->busy = false;
    }
  } release{&cached, borrowed};

  std::optional<gql::Error> err = rv->Validate(definition, operation, variables, *set);
  if (err) err->SetReason(Validator::kReason);
  return err;
}

// The result points into config and is valid only as long as that is. Null means that no
// validation is configured, which Update accepts.
const controlplane::ValidationConfig* ValidationOf(const controlplane::Config& config) {
  if (!config.Security || !config.Security->Validation) return nullptr;
  return &*config.Security->Validation;
}

}  // namespace tarvo::gql::validator
