// The request flow: every step in order, each finding recorded with a reason.
#include <algorithm>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>

#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/sanitizer/prune_arguments.h"
#include "libs/json/json.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/log/log.h"
#include "sidecar/agent/intake.h"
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

}  // namespace

RequestOutcome Sidecar::ProcessRequest(httpmsg::Request& request, RequestData& data) {
  const std::string traceId(ShortTraceId(data.QueryData.TraceId));
  log::Debug()
      .Str("remoteAddr", request.RemoteAddr)
      .Str("requestURI", request.RequestURI)
      .Str("method", request.Method)
      .Str("trace_id", traceId)
      .Msg("processRequest:start");
  RequestOutcome outcome = OutcomeForward;
  try {
    outcome = processRequest(request, data, outcome);
  } catch (const std::exception& e) {
    std::string text = std::string("panic during request processing: ") + e.what();
    try {
      log::Error().Err(text).Str("trace_id", traceId).Msg("processRequest::panic");
      recordException(data, "REQUEST_PANIC", &text, true);
    } catch (...) {
      data.QueryData.Status = std::string(kStatusException);
    }
  } catch (...) {
    std::string text = "panic during request processing: unknown fault";
    try {
      log::Error().Err(text).Str("trace_id", traceId).Msg("processRequest::panic");
      recordException(data, "REQUEST_PANIC", &text, true);
    } catch (...) {
      data.QueryData.Status = std::string(kStatusException);
    }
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

RequestOutcome Sidecar::processRequest(httpmsg::Request& request, RequestData& data,
                                       RequestOutcome& /*outcome*/) {
  auto& q = data.QueryData;
  const std::string traceId(ShortTraceId(q.TraceId));
  // Held for the whole call: every step reads this one snapshot.
  const service::ServiceInfoPtr info = snapshot(data);
  const controlplane::Config* cfg = info->Info.get();

  const int style = GetGQLRequestStyle(request);
  data.Step("gql request style check");
  if (style == 2) {
    log::Error()
        .Str("url", request.RequestURI)
        .Str("method", request.Method)
        .Str("content_type", request.Header.Get("Content-Type"))
        .Msg("invalid GraphQL request style");
    recordGQLError(data, InvalidGraphqlRequestError);
    return OutcomeBlock;
  }
  log::Debug().Str("trace_id", traceId).Msg("processRequest");

  Result<ReadRequest> read = Error();
  if (style == 1) {
    if (disallowHttpGetOperations_.load(std::memory_order_relaxed)) {
      recordGQLError(data, GetRequestNotAllowed);
      return OutcomeBlock;
    }
    read = ReadRequestQueryParam(request.Query());
    data.Step("read request params");
  } else {
    read = readRequestBody(request);
    data.Step("read request body");
  }
  if (!read) {
    log::Error().Err(read.error()).Str("trace_id", traceId).Msg("processRequest");
    std::string text = read.error().Text();
    recordException(data, "REQUEST_READ_ERROR", &text, true);
    return OutcomeForward;
  }
  gql::Request gqlRequest = std::move(read.value().Request);
  const int32_t size = read.value().Size;
  log::Debug()
      .Str("trace_id", traceId)
      .Str("query", gqlRequest.Query)
      .Int("size", size)
      .Msg("processRequest:read");
  q.RequestSize = size;
  q.OperationName = gqlRequest.OperationName;

  gql::sanitizer::PruneResult shape = gql::sanitizer::PruneArguments(gqlRequest.Query);
  if (!shape.ok) {
    q.QueryInput = gqlRequest.Query;
    recordGQLError(data, RequestParseError);
    return OutcomeBlock;
  }
  q.QueryInput = std::move(shape.shape);
  q.QueryHash = queryHash(q.QueryInput);

  if (std::optional<std::string> secret = SidecarJwtSecret()) {
    Error err = identity::CheckClientToken(request, *secret);
    if (err && jwtlib::IsValidationError(err)) {
      log::Error().Err(err).Str("trace_id", traceId).Msg("processRequest:invalid jwt secret");
      recordGQLError(data, InvalidJWTTokenError);
      return OutcomeBlock;
    }
  }

  if (Status st = setProfileAndRoles(request, data); !st) {
    const Error& err = st.error();
    if (!err.Is(identity::ErrConfigurationNotFound) && !err.Is(identity::ErrProfileNotFound) &&
        !err.Is(identity::ErrRoleNotFound)) {
      log::Error().Err(err).Str("trace_id", traceId).Msg("processRequest:getProfile");
      std::string text = err.Text();
      recordException(data, "MISSING_PROFILE", &text, false);
      return OutcomeForward;
    }
  }
  if (data.profile) q.Profile = data.profile->Name;
  // Roles stay as resolved, or none when the profile was not found.
  if (!q.Roles) q.Roles.emplace();
  q.UserId = identity::getUserID(request, cfg);
  data.Step("get profile and user id");
  if (log::Enabled(log::Level::Debug)) {
    log::Debug()
        .Str("trace_id", traceId)
        .Str("profile", q.Profile ? *q.Profile : std::string())
        .Json("roles", nlohmann::json(data.accessRoleNames()))
        .Msg("processRequest:profile");
  }

  const std::shared_ptr<const schema::Schema>& schema = info->Schema;
  if (!schema) {
    recordException(data, "MISSING_SCHEMA", nullptr, false);
    return OutcomeForward;
  }

  if (gqlRequest.Query.find("__schema") != std::string::npos) return OutcomeIntrospection;
  data.Step("check if introspection");

  if (std::optional<gql::Error> err = parseRequest(gqlRequest, data)) {
    recordGQLError(data, *err);
    return OutcomeBlock;
  }
  data.Step("parse request");

  if (cfg && cfg->Access) {
    checkAccess(gqlRequest, data);
    data.Step("check access");
  }

  gql::ast::Document& doc = *data.queryDoc;
  if (!hasSelections(doc)) {
    log::Debug().Str("trace_id", traceId).Msg("processRequest:empty operation");
    recordGQLError(data, EmptyOperationError);
    return OutcomeBlock;
  }

  const bool observe =
      data.profile && data.profile->Observe && data.profile->Observe->DeprecatedExtension;
  auto checks = checksPool_.Get();
  auto observeAlone = [&] {
    if (!observe) return;
    checks->deprecated.Check(&schema->Def, &doc);
    setDeprecatedExtension(data, checks->deprecated);
  };

  gql::Report report;
  gql::analyze::RequestVisitorOutput analysis;
  try {
    analysis = gql::analyze::AnalyzeRequest(gqlRequest.OperationName, doc, schema->Doc, &report);
  } catch (...) {
    observeAlone();
    throw;
  }
  if (report.HasErrors()) {
    observeAlone();
    std::string text = report.Text();
    log::Error().Err(text).Str("trace_id", traceId).Msg("processRequest : request analysis");
    recordException(data, "REQUEST_ANALYZE_ERROR", &text, false);
    return OutcomeForward;
  }
  q.OperationName = analysis.OperationName;
  q.OperationType = upper(analysis.OperationType);
  q.Depth = analysis.Depth;
  q.Height = analysis.Height;
  q.Directives = analysis.DirectiveCount;

  // One walk serves the deprecated-field observer, the argument rules and the
  // required fields; each finding is still recorded at its own step below.
  std::shared_ptr<const gql::validator::ValidatorRules> rules =
      validator_ ? validator_->Rules(nullptr) : nullptr;
  const controlplane::SecurityProfile* security =
      data.profile && data.profile->Security ? &*data.profile->Security : nullptr;
  const bool required = security && security->RequireFields && !security->RequireFields->empty();
  std::optional<gql::Error> violation;
  std::exception_ptr validationFault;
  if (observe || rules || required) {
    const nlohmann::json* vars = gqlRequest.Variables ? &*gqlRequest.Variables : nullptr;
    if (observe) checks->deprecated.Begin(checks->walker, &schema->Def, &doc);
    if (rules) checks->validator.Begin(checks->walker, schema->Def, doc, vars, *rules);
    if (required) {
      checks->required.Begin(checks->walker, analysis.OperationName, &schema->Def, &doc,
                             *security->RequireFields);
    }
    checks->report.Reset();
    struct End {
      OperationChecks& c;
      ~End() {
        c.deprecated.End();
        c.required.End();
      }
    } end{*checks};
    checks->walker.Walk(doc, schema->Def, checks->report);
    if (rules) {
      try {
        violation = checks->validator.Finish(checks->report);
      } catch (...) {
        validationFault = std::current_exception();
      }
    }
  }
  if (observe) setDeprecatedExtension(data, checks->deprecated);
  data.Step("analyze request");

  if (data.profile && data.profile->RateLimit && rateLimiter_) {
    ratelimit::RequestUsage usage{&analysis.PathCounts, analysis.DirectiveCount, analysis.Height};
    if (rateLimiter_->IsExceed(rateLimitKey(data), usage)) {
      log::Error().Str("trace_id", traceId).Msg("processRequest::rate_limit exceeded");
      recordGQLError(data, RateLimitExceedsError);
      return OutcomeBlock;
    }
  }
  data.Step("check rate limit credits");

  if (validationFault) std::rethrow_exception(validationFault);
  if (violation) {
    log::Debug().Err(violation->Text()).Str("trace_id", traceId).Msg("processRequest:validate");
    recordGQLError(data, *violation);
  }
  data.Step("validation");

  securityChecks(size, data, analysis, required ? &checks->required.report() : nullptr);
  log::Debug().Str("trace_id", traceId).Msg("processRequest:securityChecks");

  request.SetBody(updateRequest(doc, gqlRequest));
  data.Step("update request body");

  return q.Status == kStatusBlocked ? OutcomeBlock : OutcomeForward;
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

std::optional<gql::Error> Sidecar::parseRequest(const gql::Request& request, RequestData& data) {
  const std::string traceId(ShortTraceId(data.QueryData.TraceId));
  const service::ServiceInfoPtr info = snapshot(data);
  const std::shared_ptr<const schema::Schema>& schema = info->Schema;
  auto fail = [&](std::string_view phase, const std::string& text) {
    log::Error().Err(text).Msg(phase);
    if (log::Enabled(log::Level::Debug)) {
      log::Debug().Str("trace_id", traceId).Err(text).Msg(StackDump());
    }
    data.queryDoc.reset();
    data.queryText.reset();
    return RequestParseError;
  };
  if (!schema) return fail("parseRequest:schema", "no schema");

  auto text = std::make_shared<const std::string>(request.Query);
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
      isQueryAllowed(request.Query, data.accessRoles.front()->AllowedOperations)) {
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
