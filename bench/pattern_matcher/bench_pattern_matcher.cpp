// Personal-data masking of a 1 MB response with both kinds requested. The
// peer figure is RE2 finding the same four patterns in the same bytes (finding
// only, no masking).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "sidecar/validator/pii.h"

namespace {

// About `size` bytes of users with ids, phone numbers, amounts and, in every
// 50th record, a card number and a social-security number.
std::string response(size_t size) {
  std::string out = R"({"data":{"users":[)";
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    std::string n = std::to_string(i);
    out += R"({"id":)" + n + R"(,"name":"User number )" + n + R"(","email":"user)" + n +
           R"(@example.com","phone":"+1-555-01)" + std::to_string(10 + i % 90) + R"(","balance":)" +
           std::to_string(i * 37 % 100000) + R"(.52,"created":"2024-03-)" +
           std::to_string(10 + i % 18) +
           R"(T12:00:00Z","note":"Ordered 3 items, shipped in 2 boxes")";
    if (i % 50 == 0) out += R"(,"card":"4111-1111-1111-1111","ssn":"123-45-6789")";
    out += '}';
  }
  out += "]}}";
  return out;
}

void BM_Mask(benchmark::State& state) {
  const std::string body = response(static_cast<size_t>(state.range(0)));
  const std::vector<tarvo::controlplane::PII> kinds{tarvo::controlplane::PII::SSN,
                                                    tarvo::controlplane::PII::CreditCard};
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    work = body;
    state.ResumeTiming();
    bool masked = tarvo::sidecar::validator::MaskPIIWithPatternMatcher(work, kinds);
    if (!masked) state.SkipWithError("nothing masked");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_RE2Find(benchmark::State& state) {
  const std::string body = response(static_cast<size_t>(state.range(0)));
  RE2 re(
      R"((4|5)\d{3}-?\d{4}-?\d{4}-?\d{4}|6011-?\d{4}-?\d{4}-?\d{4}|3\d{3}-?\d{6}-?\d{5}|\d{3}-\d{2}-\d{4})");
  for (auto _ : state) {
    re2::StringPiece in(body);
    size_t found = 0;
    while (RE2::FindAndConsume(&in, re)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

constexpr int64_t kMB = 1 << 20;
BENCHMARK(BM_Mask)->Arg(kMB)->Name("BM_Mask/1MB");
BENCHMARK(BM_RE2Find)->Arg(kMB)->Name("BM_RE2Find/1MB");

}  // namespace

BENCHMARK_MAIN();
