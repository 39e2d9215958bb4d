// Writing a batch of query-data rows: the Parquet file alone
// (BM_WriteParquet), and Parquet plus gzip as the pipeline uploads it
// (BM_Flush), in rows per second of wall-clock time. The /encoders:4
// variants encode the columns on four threads.
//
// Peer figure: DuckDB writing the same rows from its own table to a
// Snappy-compressed Parquet file (COPY ... (FORMAT parquet, COMPRESSION
// snappy)), measured by tests/node/duckdb_write_bench.mjs after the first
// BM_Flush loop and reported beside it as "duckdb_rows_per_s" (DuckDB on
// one thread, best of five).
//
// BM_FlushPeakMemory runs one flush in a child process and reports how far
// the flush raised the child's resident set at its peak, in KiB: the rows are
// built, freed memory is returned to the system, the peak is reset
// (/proc/self/clear_refs), and after the flush VmHWM is compared with the
// resident set before it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sidecar/pipeline/entity.h"
#include "sidecar/querydata/querydata.h"

namespace {

using tarvo::sidecar::pipeline::ParquetWriter;
using tarvo::sidecar::pipeline::QueryDataM;
using tarvo::sidecar::pipeline::ServiceData;
using tarvo::sidecar::querydata::QueryDataInput;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records that look like the agent's: operations from the example flow,
// unique ids and trace ids, a few client addresses and versions, response
// metrics, stopwatch steps, and now and then errors.
std::vector<QueryDataInput> records(size_t n) {
  std::vector<std::string> queries;
  for (const char* q : {"catalog", "passed", "mutation", "deep", "stripped", "bad-argument"}) {
    queries.push_back(
        readFile(std::string(TARVO_SOURCE_DIR) + "/examples/agent/queries/" + q + ".graphql"));
  }
  static const char* kSteps[] = {"parse",      "normalize", "validate", "access",
                                 "rate_limit", "forward",   "response", "report"};
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1797405610));
  std::vector<QueryDataInput> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    QueryDataInput q;
    q.Id = std::to_string(7390000000000000ULL + i * 4096);
    q.TraceId = "4bf92f3577b34da6a3ce929d0e0e" + std::to_string(4736 + i);
    q.ObservedAt = start + std::chrono::microseconds(i * 1370);
    q.ClientAddr = "10.1.0." + std::to_string(i % 23);
    q.ClientVersion = i % 4 ? "web/2.14.0" : "ios/5.2.1";
    if (i % 3) {
      q.UserId = "user-" + std::to_string(i % 97);
      q.Profile = "customer";
      q.Roles = std::vector<std::string>{"customer", "beta"};
    }
    const std::string& query = queries[i % queries.size()];
    q.QueryInput = query;
    q.QueryOutput = query;
    q.OperationName = "Op" + std::to_string(i % queries.size());
    q.OperationType = i % 6 == 2 ? "MUTATION" : "QUERY";
    q.QueryHash = "9f1c2b7a4e5d6c8b0a1f2e3d4c5b6a7988776655";
    q.QueryHash[0] = static_cast<char>('a' + i % queries.size());
    q.Depth = 3 + static_cast<int32_t>(i % 4);
    q.Height = 9 + static_cast<int32_t>(i % 7);
    q.RequestSize = static_cast<int32_t>(query.size() + 40);
    q.ResponseSize = 800 + static_cast<int32_t>(i % 300);
    q.CountTotal = 12;
    q.Duration = static_cast<double>(3 + i % 20);
    q.SidecarProcessTime = q.Duration;
    q.Status = i % 10 == 0 ? "BLOCKED" : "PASSED";
    q.InternalReason = i % 10 == 0 ? "MAX_DEPTH" : "NONE";
    tarvo::controlplane::GQLMetric m;
    m.TypeCounts = {{"Query", 1}, {"Product", 5}, {"Money", 5}, {"ProductConnection", 1}};
    m.FieldCounts = {{"Query.products", 1}, {"Product.id", 5}, {"Product.name", 5}};
    m.PathCounts = {{"query.products", 1}, {"query.products.nodes", 5}};
    m.FieldTime = {{"Query.products", 1200000}};
    m.PathTime = {{"query.products", 1200000}};
    q.Metrics = m;
    if (i % 10 == 0) {
      q.HasErrors = true;
      tarvo::gql::Error e;
      e.Message = "query is nested too deeply";
      e.Path = tarvo::gql::Path{std::string("products"), int64_t{0}, std::string("nodes")};
      q.Errors = tarvo::gql::Errors{{e}};
      tarvo::controlplane::ErrorReasonsMap r;
      r.Map = {{"MAX_DEPTH", {1}}};
      q.ErrorReasonsMap = r;
    }
    tarvo::sidecar::querydata::Results sw;
    for (size_t s = 0; s < std::size(kSteps); ++s) {
      sw.Steps.push_back({kSteps[s], static_cast<int64_t>(20000 + (i * 37 + s * 1000) % 90000)});
    }
    q.Stopwatch = sw;
    out.push_back(std::move(q));
  }
  return out;
}

std::vector<QueryDataM> rows(size_t n) {
  std::vector<QueryDataM> out;
  tarvo::sidecar::pipeline::QueryDataToEntity(records(n), ServiceData{42, 7, 0, "shop", "acme", ""},
                                              out);
  return out;
}

// DuckDB's rows per second for the same records; negative when it cannot run.
double duckdbRowsPerSecond(size_t n) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarvo-bench-parquet-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string jsonl = (dir / "rows.jsonl").string();
  {
    std::ofstream out(jsonl, std::ios::binary);
    for (const auto& r : records(n)) out << r.MarshalJSON() << "\n";
  }
  const std::string cmd = "node " TARVO_SOURCE_DIR "/tests/node/duckdb_write_bench.mjs " + jsonl +
                          " " + (dir / "out.parquet").string() + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  double rate = -1;
  if (p) {
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) == 0 && !out.empty()) rate = std::stod(out);
  }
  std::filesystem::remove_all(dir);
  return rate;
}

void BM_WriteParquet(benchmark::State& state) {
  const auto batch = rows(static_cast<size_t>(state.range(0)));
  auto w = ParquetWriter::New(static_cast<size_t>(state.range(1)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!(*w)->Write(batch, out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = static_cast<double>(out.size());
  // For a look at the file the benchmark writes.
  if (const char* keep = std::getenv("TARVO_BENCH_PARQUET_FILE")) {
    std::ofstream(keep, std::ios::binary) << out;
  }
}

void BM_Flush(benchmark::State& state) {
  const auto batch = rows(static_cast<size_t>(state.range(0)));
  auto w = ParquetWriter::New(static_cast<size_t>(state.range(1)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!(*w)->WriteGzip(batch, out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
  static double peer = 0;
  if (peer == 0) peer = duckdbRowsPerSecond(static_cast<size_t>(state.range(0)));
  if (peer > 0) state.counters["duckdb_rows_per_s"] = peer;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/self/status, in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void BM_FlushPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const auto batch = rows(static_cast<size_t>(state.range(0)));
      auto w = ParquetWriter::New();
      // Freed memory goes back to the system and the peak restarts from the
      // current resident set, so the flush's own pages show.
      malloc_trim(0);
      const long before = statusKiB("VmRSS:");
      std::ofstream("/proc/self/clear_refs") << "5";
      std::string out;
      (void)(*w)->WriteGzip(batch, out);
      const long delta = statusKiB("VmHWM:") - before;
      (void)!write(fds[1], &delta, sizeof delta);
      _exit(0);
    }
    close(fds[1]);
    long delta = -1;
    (void)!read(fds[0], &delta, sizeof delta);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    state.counters["peak_rss_increase_KiB"] = static_cast<double>(delta);
  }
}

}  // namespace

BENCHMARK(BM_WriteParquet)
    ->ArgsProduct({{5000}, {1, 4}})
    ->ArgNames({"", "encoders"})
    ->UseRealTime();
BENCHMARK(BM_Flush)->ArgsProduct({{5000}, {1, 4}})->ArgNames({"", "encoders"})->UseRealTime();
BENCHMARK(BM_FlushPeakMemory)->Arg(5000)->Iterations(1);

BENCHMARK_MAIN();
