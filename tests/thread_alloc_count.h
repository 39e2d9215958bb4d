// Counts the calls of the global operator new made by each thread while its
// tCounting is set, into its own tAllocations: a worker's allocations never
// land in the figure of the thread under measurement.
//
// The replacement operators are defined here, so exactly one source file of
// a program includes this header.
#pragma once

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

// Out of line so that an optimising compiler does not pair an inlined free
// with a new expression and warn about a mismatch this replacement makes right.
[[gnu::noinline]] void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete[](void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseBlock(p); }
// Libraries allocate with the nothrow forms too (simdjson's buffers): they
// must come from the same heap as the deletes above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }
