/*
 * Assembles a whole agent in one process, sends single requests through it and collects both the
 * client's answer and the finished record. LocalAgent::New wires the parts and starts the agent;
 * RunCheck builds a request, runs the request flow, ends it as the outcome demands, then blocks in
 * the sink until the record with the request's id turns up. The sink's list, limit and counter
 * share one mutex, and each kept record wakes the waiters. The agent and the update callback hold
 * plain pointers to other members of LocalAgent, so those must live as long as they are used.
 */
#include "sidecar/offline/offline.h"

#include <limits>
#include <ostream>
#include <streambuf>

#include "libs/json/json.h"

namespace tarvo::sidecar::offline {

namespace {

// The rate limiter echoes every configuration it receives; offline runs keep
// standard output for their own result.
class NullBuf : public std::streambuf {
 protected:
  // Returning the character tells the stream it was taken, so the stream stays good while the text
  // is dropped.
  int overflow(int c) override { return c; }
};

std::ostream& nullStream() {
  static NullBuf buf;
  static std::ostream out(&buf);
  return out;
}

// JSON text (nested no deeper than outside documents may be) as a value,
// anything else as a string.
void writeMaybeJSON(json::Writer& w, std::string_view text) {
  Result<nlohmann::json> v = json::ParseBounded(text);
  if (v) {
    w.Value(*v);
  } else {
    w.String(text);
  }
}

}  // namespace

// The next sink runs before the lock is taken, so a slow one does not hold up WaitFor or Count.
void MemorySink::Write(const httpmsg::Context& ctx, const querydata::QueryDataInput& record) {
  if (QueryData* next = next_.load(std::memory_order_acquire)) next->Write(ctx, record);
  {
    std::lock_guard lock(mu_);
    // Counted before the limit applies, so Count includes records that were dropped or not kept.
    ++count_;
    if (limit_ == 0) return;
    // One removal is enough because SetLimit already trims to the limit: with limit 3 and a, b, c
    // kept, d pushes out a and leaves b, c, d.
    if (records_.size() >= limit_) records_.erase(records_.begin());
    records_.push_back(record);
  }
  // Waiters look for different ids, so waking just one could wake the wrong one.
  cv_.notify_all();
}

// Release here pairs with the acquire in Write, so a writer that sees the pointer also sees the
// finished object behind it.
void MemorySink::Forward(QueryData* next) { next_.store(next, std::memory_order_release); }

std::optional<querydata::QueryDataInput> MemorySink::WaitFor(const std::string& id,
                                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<querydata::QueryDataInput> found;
  // The condition is checked before the first wait, so a record that came earlier is found at
  // once. It is copied under the lock, as a later Write may move or erase it.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r.Id == id) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

size_t MemorySink::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void MemorySink::SetLimit(size_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  while (records_.size() > limit_) records_.erase(records_.begin());
}

Result<std::unique_ptr<LocalAgent>> LocalAgent::New(std::string_view schemaText,
                                                    std::string_view configJSON,
                                                    const SidecarConfig& config) {
  return New(std::make_unique<service::LocalManager>(), schemaText, configJSON, config);
}

Result<std::unique_ptr<LocalAgent>> LocalAgent::New(std::unique_ptr<service::LocalManager> manager,
                                                    std::string_view schemaText,
                                                    std::string_view configJSON,
                                                    const SidecarConfig& config) {
  auto a = std::make_unique<LocalAgent>();
  a->manager = std::move(manager);
  a->validator = std::make_unique<gql::validator::Validator>();
  ratelimit::Options opts;
  opts.ConfigOutput = &nullStream();
  a->rateLimiter = ratelimit::NewRateLimiter(opts);
  // Plain pointers for the callback: both objects stay at their heap address when the LocalAgent
  // is handed to the caller.
  gql::validator::Validator* validator = a->validator.get();
  ratelimit::RateLimiter* limiter = a->rateLimiter.get();
  a->manager->RegisterUpdate([validator, limiter](int64_t, const controlplane::Config& cfg) {
    validator->Update(nullptr, gql::validator::ValidationOf(cfg));
    // A configuration without a rate limit is passed on as null instead of being skipped, so the
    // limiter hears of that too.
    limiter->UpdateConfig(cfg.RateLimit ? &*cfg.RateLimit : nullptr);
    return Status();
  });
  if (!schemaText.empty()) TARVO_TRY(a->manager->ApplySchemaFromString(schemaText));
  if (!configJSON.empty()) TARVO_TRY(a->manager->ApplyConfigJSON(configJSON));
  // The sink's address stays valid because the LocalAgent itself is on the heap. The agent is its
  // last member and so is destroyed first, while everything it points to still exists.
  a->agent = Sidecar::NewSidecar(
      config, [](const httpmsg::Context&) { return std::string(); }, a->validator.get(),
      a->rateLimiter.get(), &a->sink, a->manager.get());
  a->agent->IsMiddleware = true;
  if (auto info = a->manager->ServiceInfo(); info && info->Info && info->Info->Security) {
    a->agent->UpdateDisallowGetOperations(info->Info->Security->DisallowHttpGetOperations);
  }
  a->agent->Run();
  return a;
}

Result<nlohmann::json> ReadVariables(std::string_view text) {
  json::ReadOptions options;
  options.maxDepth = std::numeric_limits<size_t>::max();
  Result<nlohmann::json> v = json::Read(text, options);
  if (!v) return v.error();
  // Text such as [1] or null is valid JSON but is refused here.
  if (!v->is_object()) return Error::New("the variables must be a JSON object");
  return v;
}

std::string_view OutcomeName(RequestOutcome o) {
  switch (o) {
    case OutcomeForward:
      return "forward";
    case OutcomeBlock:
      return "block";
    case OutcomeIntrospection:
      return "introspection";
  }
  return "unknown";
}

httpmsg::Request BuildRequest(const CheckInput& in) {
  httpmsg::Request req;
  req.RemoteAddr = in.RemoteAddr;
  req.Host = "localhost";
  if (in.Get) {
    req.Method = "GET";
    httpmsg::Values params;
    params.Add("query", in.Query);
    if (!in.OperationName.empty()) params.Add("operationname", in.OperationName);
    if (in.Variables) params.Add("variables", json::Marshal(*in.Variables));
    req.RequestURI = "/graphql?" + params.Encode();
  } else {
    req.Method = "POST";
    req.RequestURI = "/graphql";
    req.Header.Set("Content-Type", "application/json");
    // The body a client sends, written straight from the input: the variables
    // are not copied, however deep they are.
    std::string body;
    json::Writer w(body);
    // An input with just the query {a} becomes
    // {"operationName":"","variables":null,"query":"{a}"}; an empty query leaves its key out.
    w.BeginObject().Key("operationName").String(in.OperationName).Key("variables");
    if (in.Variables) {
      w.Value(*in.Variables);
    } else {
      w.Null();
    }
    if (!in.Query.empty()) w.Key("query").String(in.Query);
    w.EndObject();
    req.SetBody(std::move(body));
  }
  if (!in.Token.empty()) req.Header.Set("Authorization", "Bearer " + in.Token);
  for (const auto& [k, v] : in.Headers) req.Header.Add(k, v);
  return req;
}

Result<CheckOutput> RunCheck(LocalAgent& a, const CheckInput& in) {
  Sidecar& agent = *a.agent;
  httpmsg::Request req = BuildRequest(in);
  std::shared_ptr<RequestData> data = agent.NewRequestData(req);
  data->TimerStart();
  RequestOutcome outcome = agent.ProcessRequest(req, *data);
  data->TimerStop();

  CheckOutput out;
  out.Outcome = std::string(OutcomeName(outcome));
  out.RequestBody = req.Body;
  // Copied before the branches finish the request, so the wait below does not read data again.
  const std::string id = data->QueryData.Id;
  switch (outcome) {
    case OutcomeIntrospection: {
      httpmsg::Response resp = agent.SubstituteIntrospection(req, *data);
      out.Response = resp.Body;
      agent.FinishRequestProcessing(*data);
      break;
    }
    case OutcomeBlock: {
      httpmsg::Response resp = agent.makeErrorResponse(*data);
      out.Response = resp.Body;
      agent.FinishRequestProcessing(*data);
      break;
    }
    case OutcomeForward:
      if (in.Response) {
        httpmsg::Response resp;
        resp.Header = http::Header{{"Content-Type", "application/json"}};
        resp.Req = &req;
        resp.SetBody(*in.Response);
        (void)agent.ProcessResponse(data, resp);
        out.Response = resp.Body;
      } else {
        agent.FinishRequestProcessing(*data);
      }
      break;
  }
  std::optional<querydata::QueryDataInput> record =
      a.sink.WaitFor(id, std::chrono::milliseconds(10000));
  if (!record) return Error::New("the request's record did not arrive within 10 s");
  out.Record = std::move(*record);
  if (out.Record.Errors) out.Errors = *out.Record.Errors;
  return out;
}

std::string CheckOutput::ToJSON() const {
  std::string s;
  json::Writer w(s);
  w.BeginObject();
  w.Key("outcome").String(Outcome);
  w.Key("request");
  writeMaybeJSON(w, RequestBody);
  // Serialize gives the errors without the brackets around them, and Raw writes that text
  // unescaped.
  w.Key("errors").Raw("[" + Errors.Serialize() + "]");
  w.Key("response");
  if (Response) {
    writeMaybeJSON(w, *Response);
  } else {
    w.Null();
  }
  w.Key("record");
  Record.AppendJSON(w);
  w.EndObject();
  return s;
}

}  // namespace tarvo::sidecar::offline
