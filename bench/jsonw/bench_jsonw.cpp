// The JSON path walker over a 1 MB GraphQL response, with a full simdjson DOM
// parse of the same bytes as the peer figure, and the inserter adding the
// agent's errors and extension member to that response.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <map>
#include <string>

#include "libs/jsonw/insert.h"
#include "libs/jsonw/walk.h"

namespace {

// A response of about `size` bytes: a list of users with nested objects,
// lists, strings with escapes, numbers and literals.
std::string response(size_t size) {
  std::string out = R"({"data":{"users":[)";
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    std::string n = std::to_string(i);
    out += R"({"id":"VXNlcjo)" + n + R"(","name":"User \"number\" )" + n + R"(","email":"user)" +
           n + R"(@example.com","age":)" + std::to_string(20 + i % 50) + R"(,"score":)" +
           std::to_string(i * 7 % 1000) + R"(.25,"active":)" + (i % 3 ? "true" : "false") +
           R"(,"manager":null,"tags":["a","b)" + n + R"("],"address":{"street":")" + n +
           R"( Main Street","city":"Springfield","zip":"1)" + n +
           R"("},"posts":[{"title":"Hello","likes":)" + n + "}]}";
  }
  out += "]}}";
  return out;
}

void BM_Walk(benchmark::State& state) {
  const std::string doc = response(static_cast<size_t>(state.range(0)));
  size_t calls = 0;
  for (auto _ : state) {
    tarvo::jsonw::Walk(doc, [&](std::string_view v, std::span<const std::string_view> keys) {
      calls += keys.size();
      benchmark::DoNotOptimize(v.data());
    });
  }
  benchmark::DoNotOptimize(calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_SimdjsonParse(benchmark::State& state) {
  const std::string text = response(static_cast<size_t>(state.range(0)));
  simdjson::padded_string doc(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto r = parser.parse(doc);
    if (r.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r.value_unsafe());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Insert(benchmark::State& state) {
  const std::string doc = response(static_cast<size_t>(state.range(0)));
  std::map<std::string, std::string> m{
      {"errors.[*]", R"({"message":"field 'secret' removed","path":["me","secret"]})"},
      {"extensions", R"("tarvo":{"status":"PASSED","trace_id":"0123456789abcdef"})"}};
  std::string out;
  out.reserve(doc.size() + 256);
  for (auto _ : state) {
    auto r = tarvo::jsonw::GetAppendReaderMap(doc, m);
    if (!r.ok()) state.SkipWithError("insert failed");
    out.clear();
    r->reader.ReadAll(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

constexpr int64_t kMB = 1 << 20;
BENCHMARK(BM_Walk)->Arg(kMB)->Name("BM_Walk/1MB");
BENCHMARK(BM_SimdjsonParse)->Arg(kMB)->Name("BM_SimdjsonParse/1MB");
BENCHMARK(BM_Insert)->Arg(kMB)->Name("BM_Insert/1MB");

}  // namespace

BENCHMARK_MAIN();
