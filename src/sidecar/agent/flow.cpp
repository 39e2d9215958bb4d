// The request flow: every step in order, each finding recorded with a reason.
#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/astprinter/printer.h"
#include "gql/sanitizer/prune_arguments.h"
#include "libs/json/json.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "sidecar/agent/intake.h"
#include "sidecar/agent/memo.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/identity/identity.h"
#include "sidecar/reqdata/catalogue.h"

namespace tarvo::sidecar {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

std::string pathsJSON(const std::vector<gql::Error>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out.push_back(',');
    errors[i].AppendSerialized(out);
  }
  out.push_back(']');
  return out;
}

bool hasSelections(const gql::ast::Document& doc) {
  if (doc.rootNodes.empty()) return false;
  for (const auto& n : doc.rootNodes) {
    if (n.kind != gql::ast::NodeKind::OperationDefinition) continue;
    const auto& op = doc.operations[n.ref];
    if (op.selectionSet == gql::ast::kNone) continue;
    if (!doc.selectionSets[op.selectionSet].selections.empty()) return true;
  }
  return false;
}

// The operation a server executes, as GraphQL selects it: the one with the
// requested name, or without a name the only operation of the document;
// kNone when that selects nothing (a name no operation has, several
// operations and no name).
gql::ast::Ref selectedOperation(const gql::ast::Document& doc, std::string_view name) {
  gql::ast::Ref op = gql::ast::kNone;
  size_t count = 0;
  for (const auto& n : doc.rootNodes) {
    if (n.kind != gql::ast::NodeKind::OperationDefinition) continue;
    ++count;
    if (name.empty() ? count == 1 : (op == gql::ast::kNone && doc.operations[n.ref].name == name)) {
      op = n.ref;
    }
  }
  return name.empty() && count != 1 ? gql::ast::kNone : op;
}

bool hasOperation(const gql::ast::Document& doc, gql::ast::Ref ref) {
  return std::any_of(doc.rootNodes.begin(), doc.rootNodes.end(), [&](const gql::ast::Node& n) {
    return n.kind == gql::ast::NodeKind::OperationDefinition && n.ref == ref;
  });
}

gql::OperationKey operationKey(const gql::ast::OperationDefinition* op) {
  gql::OperationKind kind = gql::OperationKind::Query;
  if (op->operationType == gql::ast::OperationType::Mutation) kind = gql::OperationKind::Mutation;
  if (op->operationType == gql::ast::OperationType::Subscription) {
    kind = gql::OperationKind::Subscription;
  }
  return gql::OperationKey{kind, std::string(op->name)};
}

// The "observe" extension: the deprecated fields the operation selects.
void setDeprecatedExtension(RequestData& data,
                            const gql::observe::DeprecatedFieldsChecker& checker) {
  if (!checker.HasDeprecated()) return;
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& d : checker.GetDeprecated()) {
    w.BeginObject();
    w.Key("field").String(d.Field);
    w.Key("message").String("field is deprecated");
    w.Key("type").String(d.Type);
    w.EndObject();
  }
  w.EndArray();
  data.appendExtensions.Set("observe", std::move(out));
}

ratelimit::RateLimitKey rateLimitKey(const RequestData& data) {
  const auto& q = data.QueryData;
  return {data.profile ? data.profile->Name : std::string(), q.UserId ? *q.UserId : q.ClientAddr};
}

// What a fault thrown inside the flow was, for the record: the text of a
// standard exception, or a fixed text for anything else. Call from a handler.
std::string currentFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Where every fault of the flow ends: logged and recorded as the request's
// exception; ProcessRequest then lets the failure mode decide the outcome.
void recordFault(RequestData& data, const std::string& traceId, std::string_view fault) noexcept {
  try {
    std::string text = "panic during request processing: " + std::string(fault);
    log::Error().Err(text).Str("trace_id", traceId).Msg("processRequest::panic");
    recordException(data, "REQUEST_PANIC", &text, true);
  } catch (...) {
    data.QueryData.Status = std::string(kStatusException);
  }
}

}  // namespace

// One request's way through the agent. Run lists the steps in order; each
// step records what it finds and either lets the flow go on (nullopt) or ends
// it with the outcome the host acts on. A step that throws ends the flow in
// ProcessRequest, the one place faults are handled.
class RequestFlow {
 public:
  using Next = std::optional<RequestOutcome>;

  RequestFlow(Sidecar& agent, httpmsg::Request& request, RequestData& data)
      : agent_(agent),
        request_(request),
        data_(data),
        q_(data.QueryData),
        traceId_(ShortTraceId(data.QueryData.TraceId)),
        info_(agent.snapshot(data)),
        cfg_(info_->Info.get()) {}

  RequestOutcome Run() {
    // Each step with the timer label it takes; the comment says what ends the
    // flow there and with which outcome.
    // clang-format off
    if (Next o = checkStyle("gql request style check"))         return *o;  // not GraphQL: block
    if (Next o = read("read request params",                                // GET refused: block;
                      "read request body"))                     return *o;  // unreadable: forward
    if (Next o = pruneArguments())                              return *o;  // does not lex: block
    if (Next o = checkClientToken())                            return *o;  // bad token: block
    if (Next o = resolveCaller("get profile and user id"))      return *o;  // fault: forward
    if (Next o = requireSchema())                               return *o;  // no schema: forward
    if (Next o = routeIntrospection("check if introspection"))  return *o;  // introspection
    if (Next o = parse("parse request"))                        return *o;  // invalid: block
    filterAccess("check access");
    if (Next o = requireSelections())                           return *o;  // no selection: block
    if (Next o = analyze("analyze request"))                    return *o;  // fault: forward
    if (Next o = chargeCredits("check rate limit credits"))     return *o;  // no credits: block
    if (Next o = validateArguments("validation"))               return *o;  // fault: forward
    securityLimits();  // each limit takes its own "check ..." label
    rewriteBody("update request body");
    // clang-format on
    return q_.Status == kStatusBlocked ? OutcomeBlock : OutcomeForward;
  }

 private:
  // A fault found as a value rather than thrown: recorded as a thrown one
  // would be, and the failure mode decides what the client gets.
  Next fault(std::string_view what) {
    recordFault(data_, traceId_, what);
    return OutcomeForward;
  }

  Next checkStyle(std::string_view label) {
    style_ = GetGQLRequestStyle(request_);
    data_.Step(label);
    if (style_ == 2) {
      log::Error()
          .Str("url", request_.RequestURI)
          .Str("method", request_.Method)
          .Str("content_type", request_.Header.Get("Content-Type"))
          .Msg("invalid GraphQL request style");
      recordGQLError(data_, InvalidGraphqlRequestError);
      return OutcomeBlock;
    }
    log::Debug().Str("trace_id", traceId_).Msg("processRequest");
    return std::nullopt;
  }

  // The operation from the query parameters of a GET, or from the body.
  Next read(std::string_view paramsLabel, std::string_view bodyLabel) {
    Result<ReadRequest> read = Error();
    if (style_ == 1) {
      if (agent_.disallowHttpGetOperations_.load(std::memory_order_relaxed)) {
        recordGQLError(data_, GetRequestNotAllowed);
        return OutcomeBlock;
      }
      read = ReadRequestQueryParam(request_.Query());
      data_.Step(paramsLabel);
    } else {
      read = readRequestBody(request_);
      data_.Step(bodyLabel);
    }
    if (!read) {
      log::Error().Err(read.error()).Str("trace_id", traceId_).Msg("processRequest");
      std::string text = read.error().Text();
      recordException(data_, "REQUEST_READ_ERROR", &text, true);
      return OutcomeForward;
    }
    gqlRequest_ = std::move(read.value().Request);
    size_ = read.value().Size;
    log::Debug()
        .Str("trace_id", traceId_)
        .Str("query", gqlRequest_.Query)
        .Int("size", size_)
        .Msg("processRequest:read");
    q_.RequestSize = size_;
    q_.OperationName = gqlRequest_.OperationName;
    return std::nullopt;
  }

  // The query's shape (arguments replaced) is what the record keeps and hashes.
  // Both depend on the query text alone, so a query this thread saw lately
  // takes them from the memo.
  Next pruneArguments() {
    struct shaped {
      gql::sanitizer::PruneResult shape;
      std::string hash;
    };
    thread_local TextMemo<shaped> memo;
    bool ok = true;
    memo.With(
        gqlRequest_.Query,
        [](std::string_view query) {
          shaped made{gql::sanitizer::PruneArguments(query), std::string()};
          if (made.shape.ok) made.hash = queryHash(made.shape.shape);
          return made;
        },
        [&](const shaped& s) {
          ok = s.shape.ok;
          if (!ok) return;
          q_.QueryInput = s.shape.shape;
          q_.QueryHash = s.hash;
        });
    if (!ok) {
      q_.QueryInput = gqlRequest_.Query;
      recordGQLError(data_, RequestParseError);
      return OutcomeBlock;
    }
    return std::nullopt;
  }

  Next checkClientToken() {
    if (std::optional<std::string> secret = agent_.SidecarJwtSecret()) {
      Error err = identity::CheckClientToken(request_, *secret);
      if (err && jwtlib::IsValidationError(err)) {
        log::Error().Err(err).Str("trace_id", traceId_).Msg("processRequest:invalid jwt secret");
        recordGQLError(data_, InvalidJWTTokenError);
        return OutcomeBlock;
      }
    }
    return std::nullopt;
  }

  // Profile, roles and user id. A profile or role the configuration lacks is
  // not a fault: the request goes on without them. A token claim of a type
  // the configuration cannot use is the request's fault.
  Next resolveCaller(std::string_view label) {
    if (Status st = agent_.setProfileAndRoles(request_, data_); !st) {
      const Error& err = st.error();
      if (err.Is(identity::ErrUnusableClaim)) return fault(err.Message());
      if (!err.Is(identity::ErrConfigurationNotFound) && !err.Is(identity::ErrProfileNotFound) &&
          !err.Is(identity::ErrRoleNotFound)) {
        log::Error().Err(err).Str("trace_id", traceId_).Msg("processRequest:getProfile");
        std::string text = err.Text();
        recordException(data_, "MISSING_PROFILE", &text, false);
        return OutcomeForward;
      }
    }
    if (data_.profile) q_.Profile = data_.profile->Name;
    // Roles stay as resolved, or none when the profile was not found.
    if (!q_.Roles) q_.Roles.emplace();
    Result<std::optional<std::string>> user = identity::getUserID(request_, cfg_);
    if (!user) return fault(user.error().Message());
    q_.UserId = std::move(*user);
    data_.Step(label);
    if (log::Enabled(log::Level::Debug)) {
      log::Debug()
          .Str("trace_id", traceId_)
          .Str("profile", q_.Profile ? *q_.Profile : std::string())
          .Json("roles", nlohmann::json(data_.accessRoleNames()))
          .Msg("processRequest:profile");
    }
    return std::nullopt;
  }

  Next requireSchema() {
    if (schema() != nullptr) return std::nullopt;
    recordException(data_, "MISSING_SCHEMA", nullptr, false);
    return OutcomeForward;
  }

  // The agent answers introspection itself.
  Next routeIntrospection(std::string_view label) {
    if (gqlRequest_.Query.find("__schema") != std::string::npos) return OutcomeIntrospection;
    data_.Step(label);
    return std::nullopt;
  }

  Next parse(std::string_view label) {
    if (std::optional<gql::Error> err = agent_.parseRequest(gqlRequest_, data_)) {
      recordGQLError(data_, *err);
      return OutcomeBlock;
    }
    data_.Step(label);
    return std::nullopt;
  }

  // Takes out what the caller's roles may not see; only records findings.
  void filterAccess(std::string_view label) {
    if (!cfg_ || !cfg_->Access) return;
    agent_.checkAccess(gqlRequest_, data_);
    data_.Step(label);
  }

  Next requireSelections() {
    if (hasSelections(*data_.queryDoc)) return std::nullopt;
    log::Debug().Str("trace_id", traceId_).Msg("processRequest:empty operation");
    recordGQLError(data_, EmptyOperationError);
    return OutcomeBlock;
  }

  // The operation's figures, then one shared walk for the deprecated-field
  // observer, the argument rules and the required fields; each finding is
  // recorded at its own step.
  Next analyze(std::string_view label) {
    const schema::Schema& schema = *this->schema();
    gql::ast::Document& doc = *data_.queryDoc;
    const service::Profile* profile = data_.profile.get();
    const bool observe = profile && profile->Observe && profile->Observe->DeprecatedExtension;
    checks_.emplace(agent_.checksPool_.Get());
    OperationChecks& checks = **checks_;
    // The observer's finding is kept even when the analysis ends the flow.
    auto observeAlone = [&] {
      if (!observe) return;
      checks.deprecated.Check(&schema.Def, &doc);
      setDeprecatedExtension(data_, checks.deprecated);
    };

    gql::Report report;
    try {
      analyzeRequest(doc, schema, report);
    } catch (...) {
      observeAlone();
      throw;
    }
    if (report.HasErrors()) {
      observeAlone();
      std::string text = report.Text();
      log::Error().Err(text).Str("trace_id", traceId_).Msg("processRequest : request analysis");
      recordException(data_, "REQUEST_ANALYZE_ERROR", &text, false);
      return OutcomeForward;
    }
    q_.OperationName = analysis_.OperationName;
    q_.OperationType = upper(analysis_.OperationType);
    q_.Depth = analysis_.Depth;
    q_.Height = analysis_.Height;
    q_.Directives = analysis_.DirectiveCount;

    std::shared_ptr<const gql::validator::ValidatorRules> rules =
        agent_.validator_ ? agent_.validator_->Rules(nullptr) : nullptr;
    security_ = profile && profile->Security ? &*profile->Security : nullptr;
    required_ = security_ && security_->RequireFields && !security_->RequireFields->empty();
    if (observe || rules || required_) {
      const nlohmann::json* vars = gqlRequest_.Variables ? &*gqlRequest_.Variables : nullptr;
      if (observe) checks.deprecated.Begin(checks.walker, &schema.Def, &doc);
      if (rules) checks.validator.Begin(checks.walker, schema.Def, doc, vars, *rules);
      if (required_) {
        checks.required.Begin(checks.walker, analysis_.OperationName, &schema.Def, &doc,
                              *security_->RequireFields);
      }
      checks.report.Reset();
      struct End {
        OperationChecks& c;
        ~End() {
          c.deprecated.End();
          c.required.End();
        }
      } end{checks};
      checks.walker.Walk(doc, schema.Def, checks.report);
      // The validator must be finished before its lease goes back to the
      // pool; a fault it kept waits for its own step, after the rate limit.
      if (rules) {
        try {
          violation_ = checks.validator.Finish(checks.report);
        } catch (...) {
          validationFault_ = currentFault();
        }
      }
    }
    if (observe) setDeprecatedExtension(data_, checks.deprecated);
    data_.Step(label);
    return std::nullopt;
  }

  // The operation as the server will get it, printed once: the operation
  // is final once access control has run. Null when the printer fails.
  const std::string* printOperation() {
    if (data_.operationPrinted) return &*data_.operationText;
    std::string& text = data_.operationText.emplace();
    thread_local gql::astprinter::Printer printer;
    gql::astprinter::StringSink sink(text);
    if (printer.Print(*data_.queryDoc, sink)) {
      data_.operationText.reset();
      return nullptr;
    }
    data_.operationPrinted = true;
    return &text;
  }

  // Request analysis depends on nothing but the operation, its name and the
  // schema, so a thread keeps the results of its last few operations under
  // those three. Only clean results are reused: an analysis that reported
  // errors runs again, to report them again.
  void analyzeRequest(const gql::ast::Document& doc, const schema::Schema& schema,
                      gql::Report& report) {
    const std::string& name = gqlRequest_.OperationName;
    const std::string* text = printOperation();
    if (!text) {
      analysis_ = gql::analyze::AnalyzeRequest(name, doc, schema.Doc, &report);
      return;
    }
    struct analysed {
      gql::analyze::RequestVisitorOutput out;
      bool clean = false;
    };
    thread_local TextMemo<analysed> memo;
    thread_local std::string key;
    const uint64_t serial = schema.Def.Serial();
    const uint64_t nameSize = name.size();
    key.clear();
    key.append(reinterpret_cast<const char*>(&serial), sizeof serial);
    key.append(reinterpret_cast<const char*>(&nameSize), sizeof nameSize);
    key += name;
    key += *text;
    bool made = false;
    bool clean = false;
    memo.With(
        key,
        [&](std::string_view) {
          made = true;
          analysed a;
          a.out = gql::analyze::AnalyzeRequest(name, doc, schema.Doc, &report);
          a.clean = !report.HasErrors();
          return a;
        },
        [&](const analysed& a) {
          clean = a.clean;
          if (clean || made) analysis_ = a.out;
        });
    if (!clean && !made) analysis_ = gql::analyze::AnalyzeRequest(name, doc, schema.Doc, &report);
  }

  Next chargeCredits(std::string_view label) {
    if (data_.profile && data_.profile->RateLimit && agent_.rateLimiter_) {
      ratelimit::RequestUsage usage{&analysis_.PathCounts, analysis_.DirectiveCount,
                                    analysis_.Height};
      if (agent_.rateLimiter_->IsExceed(rateLimitKey(data_), usage)) {
        log::Error().Str("trace_id", traceId_).Msg("processRequest::rate_limit exceeded");
        recordGQLError(data_, RateLimitExceedsError);
        return OutcomeBlock;
      }
    }
    data_.Step(label);
    return std::nullopt;
  }

  Next validateArguments(std::string_view label) {
    if (validationFault_) {
      recordFault(data_, traceId_, *validationFault_);
      return OutcomeForward;
    }
    if (violation_) {
      log::Debug().Err(violation_->Text()).Str("trace_id", traceId_).Msg("processRequest:validate");
      recordGQLError(data_, *violation_);
    }
    data_.Step(label);
    return std::nullopt;
  }

  void securityLimits() {
    agent_.securityChecks(size_, data_, analysis_,
                          required_ ? &(*checks_)->required.report() : nullptr);
    log::Debug().Str("trace_id", traceId_).Msg("processRequest:securityChecks");
  }

  // The operation printed for the analysis goes into the body; printed
  // again only when that printing failed, which then fails the step.
  void rewriteBody(std::string_view label) {
    if (data_.operationPrinted) {
      request_.SetBody(RequestBody(*data_.operationText, gqlRequest_));
    } else {
      std::string text;
      request_.SetBody(updateRequest(*data_.queryDoc, gqlRequest_, text));
    }
    data_.Step(label);
  }

  const schema::Schema* schema() const { return info_->Schema.get(); }

  Sidecar& agent_;
  httpmsg::Request& request_;
  RequestData& data_;
  querydata::QueryDataInput& q_;
  const std::string traceId_;
  // Held for the whole flow: every step reads this one snapshot.
  const service::ServiceInfoPtr info_;
  const controlplane::Config* cfg_;

  int style_ = 0;
  gql::Request gqlRequest_;
  int32_t size_ = 0;
  gql::analyze::RequestVisitorOutput analysis_;
  std::optional<Pool<OperationChecks>::Lease> checks_;
  const controlplane::SecurityProfile* security_ = nullptr;
  bool required_ = false;
  std::optional<gql::Error> violation_;
  std::optional<std::string> validationFault_;
};

RequestOutcome Sidecar::ProcessRequest(httpmsg::Request& request, RequestData& data) {
  const std::string traceId(ShortTraceId(data.QueryData.TraceId));
  log::Debug()
      .Str("remoteAddr", request.RemoteAddr)
      .Str("requestURI", request.RequestURI)
      .Str("method", request.Method)
      .Str("trace_id", traceId)
      .Msg("processRequest:start");
  // What the workers finished for this thread is freed here, where it was
  // allocated.
  handBack_.Collect();
  RequestOutcome outcome = OutcomeForward;
  try {
    outcome = RequestFlow(*this, request, data).Run();
  } catch (...) {
    recordFault(data, traceId, currentFault());
  }
  log::Debug().Str("trace_id", traceId).Msg("processRequest:end");

  // The failure mode decides what an internal fault means for the client.
  if (outcome == OutcomeForward && data.QueryData.Status == kStatusException && data.ServiceInfo &&
      data.ServiceInfo->Info) {
    const auto& svc = data.ServiceInfo->Info->Service;
    controlplane::FailureMode mode = svc ? svc->FailureMode : controlplane::FailureMode::Open;
    bool block =
        mode == controlplane::FailureMode::Block || (mode == controlplane::FailureMode::QueryOnly &&
                                                     data.QueryData.OperationType == "MUTATION");
    if (block) {
      data.QueryData.Status = std::string(kStatusBlocked);
      outcome = OutcomeBlock;
    }
  }
  return outcome;
}

Status Sidecar::setProfileAndRoles(const httpmsg::Request& request, RequestData& data) {
  const service::ServiceInfoPtr info = snapshot(data);
  const controlplane::Config* cfg = info->Info.get();
  if (!cfg) return identity::ErrConfigurationNotFound;
  auto name = identity::resolveProfileName(request, cfg);
  if (!name) return name.error();
  const service::Profile* profile = info->FindProfile(name.value());
  if (!profile) {
    data.profile.reset();
    return Error::Wrap("profile '" + name.value() + "'", identity::ErrProfileNotFound);
  }
  data.profile = std::shared_ptr<const service::Profile>(info, profile);
  auto roles = identity::resolveRolesNames(request, cfg);
  if (!roles) return roles.error();
  const std::vector<std::string>& names = data.QueryData.Roles.emplace(std::move(roles).value());
  for (const std::string& role : names) {
    const service::AccessRoleInfo* r = info->FindAccessRole(role);
    if (!r) return Error::Wrap("role '" + role + "'", identity::ErrRoleNotFound);
    data.accessRoles.emplace_back(info, r);
  }
  if (log::Enabled(log::Level::Debug)) {
    log::Debug()
        .Str("profile", name.value())
        .Json("roles", nlohmann::json(names))
        .Msg("setProfileAndRoles");
  }
  return {};
}

std::optional<gql::Error> Sidecar::parseRequest(gql::Request& request, RequestData& data) {
  const std::string traceId(ShortTraceId(data.QueryData.TraceId));
  const service::ServiceInfoPtr info = snapshot(data);
  const std::shared_ptr<const schema::Schema>& schema = info->Schema;
  // The query text moves into the request's data, where the document's
  // names point; a request that does not parse gets it back.
  auto text = std::make_shared<std::string>(std::move(request.Query));
  auto fail = [&](std::string_view phase, const std::string& reason) {
    request.Query = std::move(*text);
    log::Error().Err(reason).Msg(phase);
    if (log::Enabled(log::Level::Debug)) {
      log::Debug().Str("trace_id", traceId).Err(reason).Msg(StackDump());
    }
    data.queryDoc.reset();
    data.queryText.reset();
    return RequestParseError;
  };
  if (!schema) return fail("parseRequest:schema", "no schema");

  DocumentPtr doc = NewDocument();
  gql::Report report;
  std::vector<gql::Path> removed;
  {
    auto parser = parserPool_.Get();
    parser->Parse(*text, *doc, report);
    if (report.HasErrors()) return fail("parseRequest:parse", report.Text());
    auto sanitizer = sanitizerPool_.Get();
    removed = sanitizer->Run(&schema->Def, doc.get(), &report);
    if (report.HasErrors()) return fail("parseRequest:sanitizer", report.Text());
    auto normalizer = normalizerPool_.Get();
    normalizer->Normalize(*doc, schema->Def, report);
    if (report.HasErrors()) return fail("parseRequest:normalizer", report.Text());
  }
  data.queryText = std::move(text);
  data.queryDoc = std::move(doc);

  const controlplane::Config* cfg = info->Info.get();
  const bool accessConfigured = cfg && cfg->Access.has_value();
  std::vector<gql::Error> errors;
  errors.reserve(removed.size());
  for (const auto& path : removed) errors.push_back(UnknownFieldError(path, accessConfigured));
  recordGQLError(data, errors);
  if (log::Enabled(log::Level::Debug)) {
    log::Debug()
        .RawJson("pruned", pathsJSON(errors))
        .Int("pruned_count", static_cast<int64_t>(errors.size()))
        .Str("trace_id", traceId)
        .Msg("processRequest:parseRequest");
  }
  return std::nullopt;
}

void Sidecar::checkAccess(gql::Request& request, RequestData& data) {
  if (!data.accessRoles.empty() &&
      isQueryAllowed(*data.queryText, data.accessRoles.front()->AllowedOperations)) {
    return;
  }
  size_t withDocs = 0;
  const service::AccessRoleInfo* withDoc = nullptr;
  for (const auto& role : data.accessRoles) {
    if (role->FullAccess) return;
    if (role->AccessDoc) {
      ++withDocs;
      withDoc = role.get();
    }
  }
  // One role's document comes merged with the snapshot.
  std::optional<access::AccessDocument> merged;
  const access::AccessDocument* rules = nullptr;
  if (withDocs == 1 && withDoc->MergedAccessDoc) {
    rules = withDoc->MergedAccessDoc.get();
  } else {
    std::vector<const access::AccessDocument*> docs;
    docs.reserve(withDocs);
    for (const auto& role : data.accessRoles) {
      if (role->AccessDoc) docs.push_back(role->AccessDoc.get());
    }
    merged = access::MergeAccessDocuments(docs);
    if (!merged) return;
    rules = &*merged;
  }

  // The operation the client asks for is picked from the document as sent:
  // the filter may take whole operations out. One taken out does not run
  // either (the server is not sent it), nor does any other in its place.
  const gql::ast::Ref selected = selectedOperation(*data.queryDoc, request.OperationName);

  // The filter drops variables that only removed arguments used; the
  // forwarded body is written from these variables later.
  auto& vars = request.Variables;
  nlohmann::json variables = vars ? std::move(*vars) : nlohmann::json();
  access::FilterResult result = access::Filter(*rules, *data.queryDoc, variables);
  if (vars) vars = std::move(variables);
  data.executedOperation.reset();
  if (selected != gql::ast::kNone && hasOperation(*data.queryDoc, selected)) {
    data.executedOperation = operationKey(&data.queryDoc->operations[selected]);
  }

  // Every operation's removed fields are reported. Only those of the
  // operation the server runs have a place in the response's data, so only
  // they keep the code that has a null filled in there.
  const std::optional<gql::OperationKey>& executed = data.executedOperation;
  std::vector<gql::Error> errors;
  for (const auto& [key, paths] : result.Removed) {
    const bool runs = executed && key == *executed;
    auto aliased = result.Aliased.find(key);
    for (size_t i = 0; i < paths.size(); ++i) {
      errors.push_back(InvalidAccessError(paths[i]));
      if (!runs) {
        errors.back().code = std::string(kNotExecutedAccessCode);
        continue;
      }
      if (aliased == result.Aliased.end()) continue;
      // The null for a removed field goes where the client looks for it.
      if (auto at = aliased->second.find(i); at != aliased->second.end()) {
        errors.back().ResponsePath = std::move(at->second);
      }
    }
  }
  if (log::Enabled(log::Level::Debug)) {
    int64_t ops = 0;
    for (const auto& kv : result.Removed) ops += kv.second.empty() ? 0 : 1;
    log::Debug()
        .RawJson("pruned", pathsJSON(errors))
        .Int("pruned_count", ops)
        .Str("trace_id", ShortTraceId(data.QueryData.TraceId))
        .Msg("checkAccess");
  }
  for (const auto& text : result.Rejected) recordGQLError(data, InvalidInputAccessError(text));
  recordGQLError(data, errors);
}

void Sidecar::securityChecks(int32_t size, RequestData& data,
                             const gql::analyze::RequestVisitorOutput& analysis,
                             const gql::Report* required) {
  if (!data.profile || !data.profile->Security) {
    log::Warn().Msg("security configuration is not defined for profile '" +
                    (data.profile ? data.profile->Name : std::string()) + "'");
    return;
  }
  const controlplane::SecurityProfile& sec = *data.profile->Security;
  if (sec.RequireOperationName) {
    if (analysis.OperationName.empty()) recordGQLError(data, NamelessOperationError);
    data.Step("check operation name");
  }
  auto limit = [&](const std::optional<int32_t>& max, int32_t value, auto makeError,
                   std::string_view label) {
    if (!max) return;
    if (value > *max) recordGQLError(data, makeError(value, *max));
    if (!label.empty()) data.Step(label);
  };
  limit(sec.MaxRequestSizeBytes, size, MaxRequestSizeExceededError, "check request size");
  limit(sec.MaxDepth, analysis.Depth, MaxDepthExceededError, "check max depth");
  limit(sec.MaxHeight, analysis.Height, MaxHeightExceededError, "check max height");
  limit(sec.MaxDirectives, analysis.DirectiveCount, MaxDirectivesCountExceededError,
        "check max directives");
  limit(sec.MaxRootQueries, analysis.RootLevelQueries, MaxRootQueriesCountExceededError,
        "check max root queries");
  limit(sec.MaxRootMutations, analysis.RootLevelMutations, MaxRootMutationsCountExceededError,
        "check max root mutations");
  limit(sec.MaxAliases, analysis.AliasesCount, MaxAliasesExceededError, "");
  if (sec.RequireFields && !sec.RequireFields->empty()) {
    std::shared_ptr<const schema::Schema> schema =
        data.ServiceInfo ? data.ServiceInfo->Schema : nullptr;
    std::optional<Pool<OperationChecks>::Lease> own;
    if (!required && schema && data.queryDoc) {
      own.emplace(checksPool_.Get());
      gql::required::RequiredFieldsChecker& checker = (*own)->required;
      checker.Check(analysis.OperationName, &schema->Def, data.queryDoc.get(), *sec.RequireFields);
      required = &checker.report();
    }
    if (required) {
      for (const auto& e : required->externalErrors) {
        std::vector<gql::Location> locs;
        for (const auto& l : e.locations) {
          locs.push_back({static_cast<int>(l.line), static_cast<int>(l.column)});
        }
        recordGQLError(data, RequiredFieldMissingError(e.message, joinPath(e.path), locs));
      }
    }
    data.Step("check required fields presence");
  }
}

}  // namespace tarvo::sidecar
