// Logging for the access components. The process-wide logger needs
// std::source_location, which clang before 15 cannot compile with this
// standard library; the fuzzing builds use such a clang and log nothing, so
// there the calls compile to inert events.
#pragma once

#if defined(__clang__) && __clang_major__ < 15
#define TARVO_ACCESS_NO_LOG 1
#endif

#ifndef TARVO_ACCESS_NO_LOG
#include "libs/log/log.h"
namespace tarvo::access::logging {
using tarvo::log::Debug;
using tarvo::log::Trace;
using tarvo::log::Warn;
}  // namespace tarvo::access::logging
#else
#include <nlohmann/json_fwd.hpp>
#include <string_view>
namespace tarvo::access::logging {
struct Event {
  bool Enabled() const { return false; }
  Event& Str(std::string_view, std::string_view) { return *this; }
  Event& Json(std::string_view, const nlohmann::json&) { return *this; }
  void Msg(std::string_view) {}
};
inline Event Debug() { return {}; }
inline Event Trace() { return {}; }
inline Event Warn() { return {}; }
}  // namespace tarvo::access::logging
#endif
