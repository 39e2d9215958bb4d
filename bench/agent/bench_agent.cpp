// The agent's request flow as a host drives it, on the example shop policy
// (examples/agent) with the customer's token:
//   BM_ProcessRequest/example  NewRequestData, TimerStart, ProcessRequest,
//                              TimerStop for a typical query of 20 fields
//   BM_ProcessRequest/dashboard the same for the customer's dashboard query
//                              (43 fields, examples/agent/queries/passed.graphql)
//   BM_ProcessResponse/example response processing of the ~10 kB answer to
//                              the dashboard query
//                              (an SSN and a card number masked, the extension
//                              inserted), post-processing excluded; the
//                              host frees each answered body (example) or
//                              a batch of 128 at once (example_bodies_held)
//   BM_PostProcess/example     postProcessResponse + FinishRequestProcessing,
//                              the worker's share of the same request
//   BM_Saturation/example      two host threads running request and response
//                              processing flat out, with 1 or 2 workers
// Baselines from the same run: the host's request copy that every
// BM_ProcessRequest iteration includes, and a parse plus compact print of the
// same queries with reused objects (the least any request pays).
// bench/agent/peer.mjs measures graphql-js parse + print of the query.
//
// Every benchmark reports allocs_per_request: the operator new calls made by
// the benchmark thread inside the measured calls, per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "libs/log/log.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/offline/offline.h"
#include "thread_alloc_count.h"

namespace {

namespace sc = tarvo::sidecar;
namespace offline = tarvo::sidecar::offline;

std::string readFile(const std::string& name) {
  const std::string path = std::string(TARVO_SOURCE_DIR) + "/examples/agent/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The example configuration with every rate-limit allowance raised out of
// reach. The customer may run the dashboard query 60 times a minute and spend
// 300 credits a minute; a benchmark runs it millions of times, and once the
// limit blocks, the figures would measure the cheap refusal instead of the
// flow. Raising the allowances keeps the limiter in the flow (keys looked up,
// calls counted, credits charged, the extension written), which neither a
// query outside the limited paths nor a fresh user per request would: the
// first skips the counting, the second grows the limiter's table without end.
std::string configWithRoomyLimits() {
  nlohmann::json cfg = nlohmann::json::parse(readFile("config.json"));
  for (auto& profile : cfg["rateLimit"]["profiles"]) {
    for (const char* kind : {"calls", "credits"}) {
      if (!profile.contains(kind) || !profile[kind].is_array()) continue;
      for (auto& limit : profile[kind]) limit["allowance"] = 1000000000;
    }
  }
  return cfg.dump();
}

// A typical query: 20 fields, nested lists, a variable, an argument.
constexpr const char* kTypicalQuery = R"(query RecentOrders($first: Int = 5) {
  me {
    id
    name
    orders(first: $first) {
      id
      status
      createdAt
      total { amount currency }
      items {
        quantity
        product { id name price { amount currency } }
      }
    }
  }
  products(first: 3) { totalCount }
}
)";

struct Example {
  std::string query = readFile("queries/passed.graphql");
  std::string response = readFile("responses/response.json");
  std::unique_ptr<offline::LocalAgent> local;
  sc::httpmsg::Request request;  // what the host hands over; copied per request

  Example() {
    tarvo::log::SetLevel(tarvo::log::Level::Disabled);
    sc::SidecarConfig cfg;
    // Room for every request a benchmark batch hands to the worker, so that
    // handing over never waits for the worker.
    cfg.PostProcess.QueueBuffer = 4096;
    cfg.PostProcess.WorkerCount = 1;
    auto made = offline::LocalAgent::New(readFile("schema.graphql"), configWithRoomyLimits(), cfg);
    if (!made) throw std::runtime_error(made.error().Text());
    local = std::move(made.value());
    local->sink.SetLimit(0);
    // The caller hands every response to ProcessResponse and finishes the
    // request itself, so the request timer and the finishing stay out of it.
    local->agent->IsMiddleware = false;

    offline::CheckInput in;
    in.Query = query;
    in.Token = trimmed(readFile("customer.jwt"));
    // A traced request: without the header the agent makes a trace id itself.
    in.Headers = {{"X-Trace-Id", "0b5f3c2e-6a51-4f0e-9d8e-3f7c2a1b9e40"},
                  {"X-Client-Version", "shop-web/4.2.0"}};
    request = offline::BuildRequest(in);
    in.Query = kTypicalQuery;
    typical = offline::BuildRequest(in);
  }
  sc::httpmsg::Request typical;  // the same, for kTypicalQuery
};

Example& example() {
  static Example* e = new Example();
  return *e;
}

// One request through the request flow; the host's copy of the request stays
// outside the count.
struct Flowed {
  sc::httpmsg::Request req;
  std::shared_ptr<sc::RequestData> data;
  sc::RequestOutcome outcome = sc::OutcomeForward;
};

void runRequest(sc::Sidecar& agent, Flowed& f) {
  f.data = agent.NewRequestData(f.req);
  f.data->TimerStart();
  f.outcome = agent.ProcessRequest(f.req, *f.data);
  f.data->TimerStop();
}

// Refuses to report figures for a flow that did not pass the query unchanged.
bool checkPassed(benchmark::State& state, const Flowed& f) {
  if (f.outcome != sc::OutcomeForward || f.data->QueryData.Errors) {
    state.SkipWithError("the example query did not pass the request flow");
    return false;
  }
  return true;
}

void setAllocations(benchmark::State& state, long total) {
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}

void BM_ProcessRequest(benchmark::State& state, bool dashboard) {
  Example& e = example();
  sc::Sidecar& agent = *e.local->agent;
  const sc::httpmsg::Request& request = dashboard ? e.request : e.typical;
  {
    Flowed f{request, nullptr};
    runRequest(agent, f);
    if (!checkPassed(state, f)) return;
  }
  long total = 0;
  for (auto _ : state) {
    Flowed f{request, nullptr};
    tAllocations = 0;
    tCounting = true;
    runRequest(agent, f);
    tCounting = false;
    total += tAllocations;
    benchmark::DoNotOptimize(f.outcome);
  }
  setAllocations(state, total);
}

// The share of BM_ProcessRequest that is the host's, not the agent's.
void BM_RequestCopy(benchmark::State& state) {
  Example& e = example();
  long total = 0;
  for (auto _ : state) {
    tAllocations = 0;
    tCounting = true;
    sc::httpmsg::Request req = e.request;
    benchmark::DoNotOptimize(req.Body.data());
    tCounting = false;
    total += tAllocations;
  }
  setAllocations(state, total);
}

// Response processing needs a fresh request per call (it hands the request
// to the post-processing worker), so requests go through the request flow in
// batches with the timer paused. Before each batch the worker's queue is
// drained: what the worker does for one batch then overlaps the next batch
// only on the other core, never this thread's CPU time.
constexpr size_t kBatch = 128;

void waitForWorker(sc::Sidecar& agent) {
  while (agent.QueueSize() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

struct Responded : Flowed {
  sc::httpmsg::Response resp;
};

bool prepareBatch(benchmark::State& state, Example& e, std::vector<Responded>& batch) {
  sc::Sidecar& agent = *e.local->agent;
  waitForWorker(agent);
  for (Responded& r : batch) {
    r.req = e.request;
    runRequest(agent, r);
    if (!checkPassed(state, r)) return false;
    r.resp = sc::httpmsg::Response();
    r.resp.Header = tarvo::http::Header{{"Content-Type", "application/json"}};
    r.resp.Req = &r.req;
    r.resp.SetBody(e.response);
  }
  return true;
}

// A host sends each answered body and frees it before the next response on
// the same thread; the free is inside the measured time. With holdBodies the
// host instead keeps the whole batch of answered bodies and frees them
// together: glibc then hands the freed heap top back to the system, and the
// next batch's bodies pay for fresh pages (about 2.5 page faults a response).
void BM_ProcessResponse(benchmark::State& state, bool holdBodies) {
  Example& e = example();
  sc::Sidecar& agent = *e.local->agent;
  std::vector<Responded> batch(kBatch);
  if (!prepareBatch(state, e, batch)) return;
  {
    // The figure counts only if the answer comes out masked and extended.
    Responded& r = batch.back();
    (void)agent.ProcessResponse(r.data, r.resp);
    const std::string& body = r.resp.Body;
    if (body.find("123-45-6789") != std::string::npos ||
        body.find("4111-1111-1111-1111") != std::string::npos ||
        body.find("\"tarvo\"") == std::string::npos) {
      state.SkipWithError("the example response was not masked and extended");
      return;
    }
    state.counters["response_bytes"] = static_cast<double>(e.response.size());
  }
  size_t next = kBatch;
  long total = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      bool ok = prepareBatch(state, e, batch);
      state.ResumeTiming();
      if (!ok) break;
      next = 0;
    }
    Responded& r = batch[next++];
    tAllocations = 0;
    tCounting = true;
    auto sizeError = agent.ProcessResponse(r.data, r.resp);
    tCounting = false;
    total += tAllocations;
    benchmark::DoNotOptimize(sizeError);
    benchmark::DoNotOptimize(r.resp.Body.data());
    if (!holdBodies) std::string().swap(r.resp.Body);
  }
  waitForWorker(agent);
  setAllocations(state, total);
}

// The worker's share, run on this thread for requests that went through the
// request flow only: response processing would hand them to the worker. Its
// masking errors are therefore not in these records; everything the worker
// does with the response (analysis, credits, server errors, the printed shape
// of the query, the record) is.
void BM_PostProcess(benchmark::State& state) {
  Example& e = example();
  sc::Sidecar& agent = *e.local->agent;
  std::vector<Flowed> batch(kBatch);
  auto prepare = [&] {
    for (Flowed& f : batch) {
      f.req = e.request;
      runRequest(agent, f);
      if (!checkPassed(state, f)) return false;
    }
    return true;
  };
  if (!prepare()) return;
  size_t next = 0;
  long total = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      bool ok = prepare();
      state.ResumeTiming();
      if (!ok) break;
      next = 0;
    }
    Flowed& f = batch[next++];
    tAllocations = 0;
    tCounting = true;
    agent.postProcessResponse(*f.data, e.response);
    agent.FinishRequestProcessing(*f.data);
    tCounting = false;
    total += tAllocations;
    benchmark::DoNotOptimize(f.data->QueryData.CountTotal);
  }
  setAllocations(state, total);
}

// Baseline: parse the same query and print it compact, with a reused parser,
// printer and document.
void BM_ParsePrint(benchmark::State& state, bool dashboard) {
  Example& e = example();
  const std::string query = dashboard ? e.query : std::string(kTypicalQuery);
  tarvo::gql::Parser parser;
  tarvo::gql::astprinter::Printer printer;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  std::string out;
  long total = 0;
  for (auto _ : state) {
    tAllocations = 0;
    tCounting = true;
    report.Reset();
    out.clear();
    parser.Parse(query, doc, report);
    tarvo::gql::astprinter::StringSink sink(out);
    benchmark::DoNotOptimize(printer.Print(doc, sink));
    tCounting = false;
    total += tAllocations;
    benchmark::DoNotOptimize(out.data());
  }
  if (report.HasErrors()) state.SkipWithError(report.Text().c_str());
  setAllocations(state, total);
  state.counters["query_bytes"] = static_cast<double>(query.size());
}

// Saturation: host threads run request and response processing flat out on
// one agent, as a host does (its copy of each request and each server answer
// included), and the agent's post-processing workers finish every request
// through the queue (default capacity). items_per_second is what the whole
// agent finishes; queue_at_end is the backlog of the queue when the timed
// loop ends and drain_ms how long the workers then take to clear it. A
// backlog near zero means post-processing keeps up; one at the queue's
// capacity means the host threads were waiting on the workers.
sc::Sidecar& saturationAgent(int workers) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<offline::LocalAgent>>* agents =
      new std::map<int, std::unique_ptr<offline::LocalAgent>>();
  std::lock_guard lock(mu);
  std::unique_ptr<offline::LocalAgent>& local = (*agents)[workers];
  if (!local) {
    example();  // the log level and the example's files
    sc::SidecarConfig cfg;
    cfg.PostProcess.WorkerCount = workers;
    auto made = offline::LocalAgent::New(readFile("schema.graphql"), configWithRoomyLimits(), cfg);
    if (!made) throw std::runtime_error(made.error().Text());
    local = std::move(made.value());
    local->sink.SetLimit(0);
  }
  return *local->agent;
}

void BM_Saturation(benchmark::State& state) {
  Example& e = example();
  sc::Sidecar& agent = saturationAgent(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Flowed f{e.request, nullptr};
    runRequest(agent, f);
    if (f.outcome != sc::OutcomeForward) {
      state.SkipWithError("the example query did not pass the request flow");
      break;
    }
    sc::httpmsg::Response resp;
    resp.Header = tarvo::http::Header{{"Content-Type", "application/json"}};
    resp.Req = &f.req;
    resp.SetBody(e.response);
    auto sizeError = agent.ProcessResponse(f.data, resp);
    benchmark::DoNotOptimize(sizeError);
    benchmark::DoNotOptimize(resp.Body.data());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const size_t backlog = agent.QueueSize();
    const auto start = std::chrono::steady_clock::now();
    waitForWorker(agent);
    const std::chrono::duration<double, std::milli> drain =
        std::chrono::steady_clock::now() - start;
    state.counters["queue_at_end"] = static_cast<double>(backlog);
    state.counters["drain_ms"] = drain.count();
  }
}

BENCHMARK_CAPTURE(BM_ProcessRequest, typical, false)
    ->Name("BM_ProcessRequest/example")
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProcessRequest, dashboard, true)
    ->Name("BM_ProcessRequest/dashboard")
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_Saturation)
    ->Name("BM_Saturation/example")
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestCopy)->Name("BM_RequestCopy/example")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessResponse, example, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProcessResponse, example_bodies_held, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PostProcess)->Name("BM_PostProcess/example")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParsePrint, typical, false)
    ->Name("BM_ParsePrint/example")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParsePrint, dashboard, true)
    ->Name("BM_ParsePrint/dashboard")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
