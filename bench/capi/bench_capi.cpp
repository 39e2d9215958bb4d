// The cost of the C boundary: one forwarded request with its response through
// the exported functions (BM_CApi), and the same work through the agent's C++
// calls in the same run (BM_CApiDirectCpp); the difference is what the
// boundary adds (handles, the header document, copies into malloc'd buffers).
//
// BM_CApiMemory runs 1,000,000 requests and reports the resident size after
// 100,000 and after all of them: a flat figure means nothing piles up. The
// memory of one idle instance is reported as idle_instance_MiB, and
// BM_CApiInFlight the bytes one request holds while the host waits for the
// server.
//
// Both request benchmarks report allocs_per_request: the operator new calls of
// the benchmark's thread (the post-processing worker's are its own), so the
// boundary's share is the difference of the two counts. The buffers handed to
// the host come from malloc and are not in the count.
//
// The instance follows a control plane started in this process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capi/handles.h"
#include "capi/header_doc.h"
#include "capi/instance.h"
#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"
#include "tarvo/tarvo.h"
#include "thread_alloc_count.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;

constexpr const char* kSchema = R"(type Query { user(id: ID!): User }
type User { id: ID name: String email: String }
)";
constexpr const char* kPolicy =
    R"({"service":{"anonymousProfile":"anonymous"},"security":{"profiles":[{"name":"anonymous","maxDepth":5}]}})";
const std::string kHeader = R"({"jwt":""})";
const std::string kQuery = "query Q { user(id: 1) { id name } }";
const std::string kResponse = R"({"data":{"user":{"id":"1","name":"Ann"}}})";

// A /proc/self/status figure ("VmRSS:"), in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("tarvo-bench-capi-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "policy.json") << kPolicy;
    devplane::Options o;
    o.policyPath = (dir / "policy.json").string();
    o.dataDir = (dir / "data").string();
    o.secret = "bench";
    o.log = [](std::string_view) {};
    devplane = std::move(devplane::Devplane::Start(o)).value();
    devplane::TokenRequest t;
    t.serviceId = 1;
    t.orgId = 1;
    t.name = "org/bench";
    token = *devplane::MakeServiceToken("bench", t);
    ::setenv("TARVO_STORAGE_URL", devplane->StorageURL().c_str(), 1);
    // Batches of 5,000 rows: few uploads, and each batch small enough that the
    // uploads keep up with a million requests (a backlog of large batches
    // would show as memory that is not the agent's own).
    ::setenv("TARVO_QUERYDATABATCH_MAX_COUNT", "5000", 1);
    const long before = statusKiB("VmRSS:");
    CreateConfig c{};
    const std::string service = devplane->AgentURL();
    c.service = service.c_str();
    c.token = token.c_str();
    c.schema = kSchema;
    instance = create(&c);
    if (instance == 0) {
      char* e = check_lasterror();
      std::fprintf(stderr, "create failed: %s\n", e);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let start-up settle
    idleKiB = statusKiB("VmRSS:") - before;
  }
  ~Fixture() {
    devplane->Stop();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::unique_ptr<devplane::Devplane> devplane;
  std::string token;
  uintptr_t instance = 0;
  long idleKiB = 0;
};

Fixture& fixture() {
  static auto* f = new Fixture;  // instances live for the process
  return *f;
}

// One request through the exported functions; false when it was not forwarded.
bool viaC(uintptr_t inst) {
  char *out = nullptr, *err = nullptr, *resp = nullptr;
  int64_t outLen = 0, errLen = 0, respLen = 0;
  const uintptr_t req =
      process_request(inst, kHeader.data(), int64_t(kHeader.size()), kQuery.data(),
                      int64_t(kQuery.size()), &out, &outLen, &err, &errLen);
  if (req == 0) return false;
  process_response(inst, req, kResponse.data(), int64_t(kResponse.size()), &resp, &respLen);
  benchmark::DoNotOptimize(resp);
  disposeMemory(resp);
  disposeMemory(out);
  disposeMemory(err);
  disposeHandle(req);
  return true;
}

// Counts this thread's allocations from here until it goes out of scope.
class CountAllocations {
 public:
  explicit CountAllocations(benchmark::State& state) : state_(state) {
    tAllocations = 0;
    tCounting = true;
  }
  ~CountAllocations() {
    tCounting = false;
    state_.counters["allocs_per_request"] =
        benchmark::Counter(static_cast<double>(tAllocations), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
};

void BM_CApi(benchmark::State& state) {
  const uintptr_t inst = fixture().instance;
  {
    CountAllocations counted(state);
    for (auto _ : state) {
      if (!viaC(inst)) state.SkipWithError("the request was not forwarded");
    }
  }
  state.counters["idle_instance_MiB"] = double(fixture().idleKiB) / 1024;
}

// The same request and response through the agent's own calls.
void BM_CApiDirectCpp(benchmark::State& state) {
  auto inst = capi::LookupHandle<capi::Instance>(fixture().instance);
  sidecar::Sidecar& agent = inst->Agent();
  CountAllocations counted(state);
  for (auto _ : state) {
    sidecar::httpmsg::Request req;
    req.Method = "POST";
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Authorization", "");
    gql::Request body;
    body.Query = kQuery;
    std::string text;
    body.AppendJSON(text);
    text += '\n';
    req.SetBody(std::move(text));
    std::shared_ptr<sidecar::RequestData> data = agent.NewRequestData(req);
    data->TimerStart();
    if (agent.ProcessRequest(req, *data) != sidecar::OutcomeForward) {
      state.SkipWithError("the request was not forwarded");
    }
    data->TimerStop();
    sidecar::httpmsg::Response resp;
    resp.SetBody(kResponse);
    (void)agent.ProcessResponse(data, resp);
    benchmark::DoNotOptimize(resp.Body.data());
  }
}

void BM_CApiMemory(benchmark::State& state) {
  const uintptr_t inst = fixture().instance;
  for (auto _ : state) {
    long at100k = 0;
    for (int i = 1; i <= 1000000; ++i) {
      viaC(inst);
      if (i == 100000) at100k = statusKiB("VmRSS:");
    }
    state.counters["rss_after_100k_MiB"] = double(at100k) / 1024;
    state.counters["rss_after_1M_MiB"] = double(statusKiB("VmRSS:")) / 1024;
  }
}

// What a request costs while it is in flight: 10,000 requests are taken
// through process_request and held (the host is waiting for the server), and
// the resident size before and after gives the bytes one of them holds. They
// are then answered and released, and the size after that shows what comes
// back.
void BM_CApiInFlight(benchmark::State& state) {
  const uintptr_t inst = fixture().instance;
  constexpr int kInFlight = 10000;
  std::vector<uintptr_t> held;
  held.reserve(kInFlight);
  viaC(inst);  // warm
  for (auto _ : state) {
    const long before = statusKiB("VmRSS:");
    for (int i = 0; i < kInFlight; ++i) {
      char *out = nullptr, *err = nullptr;
      int64_t outLen = 0, errLen = 0;
      const uintptr_t req =
          process_request(inst, kHeader.data(), int64_t(kHeader.size()), kQuery.data(),
                          int64_t(kQuery.size()), &out, &outLen, &err, &errLen);
      disposeMemory(out);
      disposeMemory(err);
      if (req == 0) {
        state.SkipWithError("the request was not forwarded");
        break;
      }
      held.push_back(req);
    }
    const long during = statusKiB("VmRSS:");
    for (uintptr_t req : held) {
      char* resp = nullptr;
      int64_t respLen = 0;
      process_response(inst, req, kResponse.data(), int64_t(kResponse.size()), &resp, &respLen);
      disposeMemory(resp);
      disposeHandle(req);
    }
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker finishes them
    state.counters["bytes_per_in_flight_request"] = double(during - before) * 1024 / kInFlight;
    state.counters["rss_after_MiB"] = double(statusKiB("VmRSS:")) / 1024;
  }
}

// The pieces of the boundary on their own: the registry's work for one
// request as the exported functions do it (the instance looked up by both
// calls, the request registered, looked up by the response and released),
// and the header document.
void BM_CApiHandleCycle(benchmark::State& state) {
  struct Obj final : capi::HandleObject {};
  const capi::Handle instance = capi::NewHandle(std::make_shared<Obj>());
  {
    CountAllocations counted(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(capi::LookupHandle<Obj>(instance));
      const capi::Handle h = capi::NewHandle(std::make_shared<Obj>());
      benchmark::DoNotOptimize(capi::LookupHandle<Obj>(instance));
      benchmark::DoNotOptimize(capi::LookupHandle<Obj>(h));
      capi::ReleaseHandle(h);
    }
  }
  capi::ReleaseHandle(instance);
}

void BM_CApiHeaderDoc(benchmark::State& state) {
  CountAllocations counted(state);
  for (auto _ : state) benchmark::DoNotOptimize(capi::DecodeHeaderDoc(kHeader));
}

// The document a proxy sends: the token, the client's headers and address; through
// DecodeHeaderDoc and, as the peer, through the general reader alone.
const std::string kProxyHeader =
    R"({"jwt":"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig","headers":{"Host":["127.0.0.1:8080"],)"
    R"("User-Agent":["curl/7.88.1"],"Accept":["*/*"],"Content-Type":["application/json"],)"
    R"("Content-Length":["57"],"Authorization":["Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"]},)"
    R"("remoteAddr":"127.0.0.1:51234"})";

void BM_CApiHeaderDocWithHeaders(benchmark::State& state, bool general) {
  CountAllocations counted(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(general ? capi::detail::DecodeAnyHeaderDoc(kProxyHeader)
                                     : capi::DecodeHeaderDoc(kProxyHeader));
  }
}

BENCHMARK(BM_CApi);
BENCHMARK(BM_CApiHandleCycle);
BENCHMARK(BM_CApiHeaderDoc);
BENCHMARK_CAPTURE(BM_CApiHeaderDocWithHeaders, plain, false);
BENCHMARK_CAPTURE(BM_CApiHeaderDocWithHeaders, general, true);
BENCHMARK(BM_CApiDirectCpp);
BENCHMARK(BM_CApiMemory)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CApiInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
