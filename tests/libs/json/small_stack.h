// Runs a piece of a test on a thread with a small stack, the way a host may
// call the agent: deep input must be handled without deep recursion there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarvo::testing {

inline constexpr size_t kSmallStack = 256 * 1024;

// Runs fn on a new thread with a stack of `bytes` and waits for it; an
// exception fn throws is thrown again here. A stack overflow ends the test
// program, which is the failure this guards against.
inline void RunOnSmallStack(const std::function<void()>& fn, size_t bytes = kSmallStack) {
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } call{&fn, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        try {
          (*c->fn)();
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create: " + std::to_string(rc));
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

// Text nested `depth` levels deep: `open` repeated, then `inner`, then `close`.
inline std::string Nested(size_t depth, std::string_view open, std::string_view inner,
                          std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s.append(open);
  s.append(inner);
  for (size_t i = 0; i < depth; ++i) s.append(close);
  return s;
}

}  // namespace tarvo::testing
