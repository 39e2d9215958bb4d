// Response processing on the request's thread, post-processing on a worker,
// finishing a request, and the agent's own answers (errors, introspection).
#include <chrono>
#include <exception>
#include <utility>

#include "gql/access/access_parser/parser.h"
#include "gql/astprinter/printer.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/sanitizer/prune_arguments.h"
#include "libs/log/log.h"
#include "sidecar/agent/memo.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/response/response.h"

namespace tarvo::sidecar {

namespace {

// Room for the errors and the extension the agent adds to a body.
constexpr size_t kInsertionRoom = 1024;

ratelimit::RateLimitKey rateLimitKey(const RequestData& data) {
  const auto& q = data.QueryData;
  return {data.profile ? data.profile->Name : std::string(), q.UserId ? *q.UserId : q.ClientAddr};
}

// Rethrows the stored exception to get its type back. The pointer must not be null, since
// rethrowing a null one is undefined; the callers pass std::current_exception() from inside a
// catch block, which meets that.
std::string faultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The operation document as printed, made once per request; the request
// must have a document.
const std::string& printedOperation(RequestData& d) {
  if (!d.operationText) {
    std::string& text = d.operationText.emplace();
    thread_local gql::astprinter::Printer printer;
    gql::astprinter::StringSink sink(text);
    tarvo::Error err = printer.Print(*d.queryDoc, sink);
    d.operationPrinted = !err;
    if (err) {
      log::Error()
          .Err(err)
          .Str("trace_id", ShortTraceId(d.QueryData.TraceId))
          .Msg("processRequest");
    }
  }
  return *d.operationText;
}

}  // namespace

std::optional<gql::Error> Sidecar::ProcessResponse(const std::shared_ptr<RequestData>& data,
                                                   httpmsg::Response& response) {
  RequestData& d = *data;
  const std::string traceId(ShortTraceId(d.QueryData.TraceId));
  log::Debug().Str("trace_id", traceId).Msg("processResponse:start");
  handBack_.Collect();
  std::optional<gql::Error> sizeError;
  std::optional<PostProcessingDetails> queued;
  try {
    if (IsMiddleware) d.TimerStart();
    processResponse(data, response, sizeError, queued);
  } catch (...) {
    std::string text = "panic during response processing: " + faultText(std::current_exception());
    try {
      log::Error().Err(text).Str("trace_id", traceId).Msg("processResponse:panic");
      recordException(d, "RESPONSE_PANIC", &text, true);
    } catch (...) {
      d.QueryData.Status = std::string(kStatusException);
    }
    queued.reset();
  }
  auto& q = d.QueryData;
  auto elapsed = std::chrono::system_clock::now() - q.ObservedAt;
  q.Duration =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  q.SidecarProcessTime = q.Duration - q.ServerProcessTime;
  if (IsMiddleware) d.TimerStop();
  // The hand-over to a worker comes last: from then on the worker owns the
  // request, and nothing here may touch it again.
  if (queued) {
    queued->Slot = handBack_.ThisThreadSlot();
    d.willBePostProcessed = true;
    log::Debug().Str("trace_id", traceId).Msg("processResponse:end");
    if (postProcessQueue_.Push(std::move(*queued))) return sizeError;
    d.willBePostProcessed = false;
    log::Error().Str("trace_id", traceId).Msg("postprocessing queue is closed");
  }
  if (IsMiddleware) FinishRequestProcessing(d);
  log::Debug().Str("trace_id", traceId).Msg("processResponse:end");
  return sizeError;
}

// Replaces the body with a working copy, then checks it, adds the rate limiter's extension and
// attaches the recorded errors. A request whose status weighs as much as blocked, or more, skips
// the checks and gets the errors only. queued is filled as the very last step, so an early return
// or a fault leaves it empty.
void Sidecar::processResponse(const std::shared_ptr<RequestData>& data, httpmsg::Response& response,
                              std::optional<gql::Error>& sizeError,
                              std::optional<PostProcessingDetails>& queued) {
  RequestData& d = *data;
  auto& q = d.QueryData;
  const std::string traceId(ShortTraceId(q.TraceId));
  // The request's own snapshot: its profile, roles and operation document
  // came from it, and the removed fields' paths were made against its schema.
  const service::ServiceInfoPtr info = snapshot(d);
  const controlplane::Config* cfg = info->Info.get();
  // The body is worked on where the response holds it, and the one copy kept
  // is the body as received, for post-processing. The working copy is made
  // before anything is moved, so a failure leaves the response as it was;
  // its spare room takes the agent's insertions without another copy.
  std::string working;
  // Filling nulls needs the schema's types, starting from the root type of the executed operation,
  // or "Query" when no operation was determined. Without recorded errors or without a schema the
  // body is copied unchanged.
  if (q.Errors && info->Schema) {
    const schema::SchemaDocument& doc = info->Schema->Doc;
    std::string_view root = d.executedOperation ? RootTypeName(doc, d.executedOperation->Kind)
                                                : std::string_view("Query");
    working = fillNulls(response.Body, *q.Errors, doc, root);
  } else {
    // Reserving first matters: a 4000-byte body gets room for 5024 bytes, whereas a plain copy
    // need not have any to spare.
    working.reserve(response.Body.size() + kInsertionRoom);
    working.append(response.Body);
  }
  // From here on buffer is another name for response.Body, so each change to it changes the
  // response itself. ContentLength does not follow by itself and has to be set again after a
  // change.
  std::string original = std::exchange(response.Body, std::move(working));
  std::string& buffer = response.Body;
  response.ContentLength = static_cast<int64_t>(buffer.size());
  d.Step("get response body");
  // The recorded errors and extensions go into the body last, either way.
  auto attach = [&] {
    Status st = appendDataToResponse(d, buffer, &response, cfg);
    d.Step("response attach errors");
    if (!st) {
      log::Error()
          .Err(st.error())
          .Str("trace_id", traceId)
          .Msg("processResponse:appendDataToResponse");
    }
    return st.ok();
  };

  if (requestStatusWeight(q.Status) < requestStatusWeight(kStatusBlocked)) {
    // The field has 32 bits, so larger sizes are capped: 3000000000 bytes are recorded as
    // 2147483647. The size is taken after null filling but before checkPII.
    q.ResponseSize = buffer.size() > static_cast<size_t>(INT32_MAX)
                         ? INT32_MAX
                         : static_cast<int32_t>(buffer.size());
    checkPII(d, buffer);
    // Taken again in case checkPII changed the length of the body.
    response.ContentLength = static_cast<int64_t>(buffer.size());
    d.Step("check pii");
    std::optional<gql::Error> tooLarge = checkSizeConstraints(d, buffer);
    d.Step("check max response size");
    // The error is recorded before it is moved out, as it must still be whole then. Returning here
    // skips both attach and the queue, so an oversized response is neither analysed nor charged to
    // the rate limiter.
    if (tooLarge) {
      recordGQLError(d, *tooLarge);
      sizeError = std::move(tooLarge);
      return;
    }
    // This only adds the extension. The response's own usage is charged later, in
    // postProcessResponse, so it is not yet counted when the extension is made.
    if (d.profile && d.profile->RateLimit && rateLimiter_) {
      std::string ext;
      ext.reserve(512);
      if (rateLimiter_->AppendExtension(rateLimitKey(d), ext)) {
        d.appendExtensions.Set("rate_limiter", std::move(ext));
      }
    }
    d.Step("update ratelimit");
    // The worker gets the body as received, so that analysis sees the server's answer and not the
    // agent's insertions. If attaching failed, nothing is queued and ProcessResponse goes on to
    // its finishing step.
    if (attach()) queued = PostProcessingDetails{data, std::move(original)};
    return;
  }
  log::Debug().Str("trace_id", traceId).Str("status", q.Status).Msg("processResponse:end");
  // The result can be dropped: attach has logged a failure, and a request on this path is not
  // queued in either case.
  attach();
}

void Sidecar::postProcessResponse(RequestData& d, std::string_view body) {
  const std::string traceId(ShortTraceId(d.QueryData.TraceId));
  d.postProcessTimer = stopwatch::Timer();
  (void)d.postProcessTimer.Start();
  log::Debug().Str("trace_id", traceId).Msg("postProcessResponse::start");
  try {
    auto& q = d.QueryData;
    const service::ServiceInfoPtr info = snapshot(d);
    const controlplane::RateLimitProfile* rl = nullptr;
    if (info->Info && info->Info->RateLimit && d.profile) rl = d.profile->RateLimit.get();
    const std::shared_ptr<const schema::Schema>& schema = info->Schema;
    gql::analyze::ResponseVisitorOutput analysis;
    int32_t countTotal = 0;
    if (d.queryDoc && schema) {
      // Clients repeat their operations: the printed operation lets analysis
      // reuse what it worked out for the same one before.
      const gql::analyze::OperationText known{printedOperation(d), schema->Def.Serial()};
      auto [out, err] =
          gql::analyze::AnalyzeResponse(q.OperationName, *d.queryDoc, schema->Doc, body, rl,
                                        d.operationPrinted ? &known : nullptr);
      if (err) throw std::runtime_error("AnalyzeResponse failed: " + err.Text());
      analysis = std::move(out);
      countTotal = analysis.Metric.TypeCountTotal;
      q.CountTotal = countTotal;
      q.Metrics = std::move(analysis.Metric);
    }
    (void)d.postProcessTimer.Step("analyze response");
    if (d.profile && d.profile->RateLimit && rateLimiter_) {
      rateLimiter_->Consume(rateLimitKey(d),
                            ratelimit::ResponseUsage{countTotal, analysis.ErrorCount});
      (void)d.postProcessTimer.Step("update ratelimit");
    }
    // Analysis has read the body whole when it found no "errors" member.
    if (!analysis.NoErrorsMember) recordServerErrors(d, body);
  } catch (...) {
    std::string text =
        "panic during response post processing: " + faultText(std::current_exception());
    try {
      log::Error().Err(text).Msg("postProcessResponse::panic");
      recordException(d, "POST_PROCESS_PANIC", &text, true);
    } catch (...) {
      d.QueryData.Status = std::string(kStatusException);
    }
  }
  log::Debug().Str("trace_id", traceId).Msg("postProcessResponse::end");
  (void)d.postProcessTimer.Stop();
}

void Sidecar::FinishRequestProcessing(RequestData& d) {
  auto& q = d.QueryData;
  try {
    processErrors(d);
    if (q.Status == kStatusBlocked) {
      q.QueryOutput.clear();
    } else {
      const std::string_view text =
          d.queryDoc ? std::string_view(printedOperation(d)) : std::string_view(q.QueryInput);
      // The recorded shape depends on the printed operation alone.
      thread_local TextMemo<gql::sanitizer::PruneResult> shapes;
      bool ok = true;
      shapes.With(
          text, [](std::string_view t) { return gql::sanitizer::PruneArguments(t); },
          [&](const gql::sanitizer::PruneResult& shape) {
            ok = shape.ok;
            if (ok) q.QueryOutput = shape.shape;
          });
      if (!ok) {
        std::string err = "processRequest : sanitizer.PruneArguments failed - request is malformed";
        recordException(d, "REQUEST_PRUNE_ERROR", &err, true);
      }
    }
    manager_->IncrStat(q.Status);
    if (queryData_) queryData_->Write(d.ctx, q);
  } catch (const std::exception& e) {
    log::Error()
        .Err(e.what())
        .Str("trace_id", ShortTraceId(q.TraceId))
        .Msg("FinishRequestProcessing");
  }
}

// The qualified name is needed: inside the class, plain makeErrorResponse finds this member and
// hides the free function.
httpmsg::Response Sidecar::makeErrorResponse(RequestData& data) {
  return sidecar::makeErrorResponse(data, snapshot(data)->Info.get());
}

// Picks the introspection mode from the profile in the request's snapshot, then answers with the
// full text, a text filtered by the caller's roles, or a recorded blocking error. The local info
// keeps the snapshot alive while raw pointers into it are in use.
httpmsg::Response Sidecar::SubstituteIntrospection(httpmsg::Request& request, RequestData& data) {
  const service::ServiceInfoPtr info = snapshot(data);
  // Full stays in force when the request has no profile, the snapshot does not know it, or it has
  // no access settings.
  controlplane::IntrospectionMode mode = controlplane::IntrospectionMode::Full;
  if (data.profile) {
    const service::Profile* p = info->FindProfile(data.profile->Name);
    if (p && p->Access) mode = p->Access->IntrospectionMode;
  }
  auto blocked = [&] {
    recordGQLError(data, IntrospectionBlockedError);
    return makeErrorResponse(data);
  };
  const schema::Schema* current = info->Schema.get();
  std::string body;
  switch (mode) {
    case controlplane::IntrospectionMode::Full:
      if (current) body = current->IntrospectionStr;
      break;
    case controlplane::IntrospectionMode::Block:
      return blocked();
    case controlplane::IntrospectionMode::Partial: {
      // Filtering costs a walk of the schema; the answer for a role set is
      // made once per snapshot. The roles merge in the order of the key.
      const std::vector<std::string> roles =
          service::IntrospectionCache::RoleSet(data.accessRoleNames());
      auto answer = info->Introspection.Get(roles, [&]() -> Result<std::string> {
        // Roles that are unknown or have no access document are left out. With roles a and b where
        // only a has a document, the answer is filtered by a's document alone.
        std::vector<const access::AccessDocument*> docs;
        for (const std::string& name : roles) {
          const service::AccessRoleInfo* role = info->FindAccessRole(name);
          if (role && role->AccessDoc) docs.push_back(role->AccessDoc.get());
        }
        std::optional<access::AccessDocument> merged = access::MergeAccessDocuments(docs);
        // No merged document means there is nothing to filter by, so the unfiltered text is the
        // answer.
        if (!merged) return current ? current->IntrospectionStr : std::string();
        auto filtered = introspect::FilterSchemaAccessDoc(
            current ? &current->IntrospectionDoc : nullptr, &*merged);
        if (!filtered) return filtered.error();
        if (!filtered.value()) return std::string("{\"data\":null}");
        return schema::Marshal(schema::IntrospectionResponse{&*filtered.value()});
      });
      if (!answer) {
        log::Error().Err(answer.error()).Msg("failed to filter schema access doc");
        return blocked();
      }
      // Copies the text, so that moving body into the response below leaves the cached answer
      // intact.
      body = **answer;
      break;
    }
    default:
      throw std::runtime_error("unsupported introspection mode " +
                               std::string(controlplane::String(mode)));
  }
  httpmsg::Response resp;
  resp.StatusCode = 200;
  resp.Status = "OK";
  resp.Header = http::Header();
  // The response points at the caller's request, which must outlive this use.
  resp.Req = &request;
  resp.SetBody(std::move(body));
  return resp;
}

}  // namespace tarvo::sidecar
