// Parsing into a warmed-up parser and document allocates nothing: the
// global operator new of this test program counts while a parse runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "test_util.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

namespace {
// Out of line so that an optimising compiler does not pair an inlined free
// with a new expression and warn about a mismatch this replacement makes right.
[[gnu::noinline]] void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete[](void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseBlock(p); }

namespace tarvo::gql {
namespace {

TEST(ParserAllocations, WarmedUpParseAllocatesNothing) {
  for (const char* name :
       {"kitchen-sink-query.graphql", "kitchen-sink-schema.graphql", "github-schema.graphql"}) {
    std::string source = testing::ReadFixture(name);
    Parser parser;
    ast::Document doc;
    Report report;
    parser.Parse(source, doc, report);
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    gAllocations = 0;
    gCounting = true;
    parser.Parse(source, doc, report);
    gCounting = false;
    EXPECT_FALSE(report.HasErrors());
    EXPECT_EQ(gAllocations.load(), 0) << name;
  }
}

}  // namespace
}  // namespace tarvo::gql
