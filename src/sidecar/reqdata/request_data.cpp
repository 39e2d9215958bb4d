#include "sidecar/reqdata/request_data.h"

#include <execinfo.h>

#include <cstdlib>
#include <stdexcept>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "sidecar/reqdata/catalogue.h"

namespace tarvo::sidecar {

bool Extensions::Erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  map_.erase(it);
  return true;
}

const std::string* Extensions::Get(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

std::string Extensions::Serialize() const {
  std::string out = "\"tarvo\":{";
  bool first = true;
  for (const auto& [k, v] : map_) {
    if (!first) out.push_back(',');
    first = false;
    out += json::Quote(k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

void RequestData::TimerStart() {
  if (timeRunning) {
    log::Error().TraceId(QueryData.TraceId).Msg("Timer already started");
    return;
  }
  (void)timer.Start();
  timeRunning = true;
}

void RequestData::TimerStop() {
  if (timeRunning) {
    (void)timer.Stop();
    timeRunning = false;
  } else {
    log::Error().TraceId(QueryData.TraceId).Msg("Timer already stopped");
  }
  QueryData.Stopwatch = timer.GetResults();
}

void RequestData::Step(std::string_view label) {
  if (auto st = timer.Step(label); !st) {
    log::Debug().TraceId(QueryData.TraceId).Err(st.error()).Str("label", label).Msg("timer step");
  }
}

void recordGQLError(RequestData& data, const gql::Error& e) {
  auto& q = data.QueryData;
  if (!q.Errors) q.Errors.emplace();
  q.Errors->Errors.push_back(e);
  std::string reason = e.GetReason();
  if (reason == "NONE") {
    throw std::logic_error("GQLError contains reason NONE. GQLError: '" + e.Text() + "'");
  }
  std::string_view status = reasonStatus(reason);
  if (status.empty()) throw std::logic_error("unknown reason: '" + reason + "'");
  if (requestStatusWeight(q.Status) < requestStatusWeight(status)) q.Status = std::string(status);
}

void recordGQLError(RequestData& data, const std::vector<gql::Error>& errors) {
  for (const auto& e : errors) recordGQLError(data, e);
}

void recordException(RequestData& data, std::string_view reason, const std::string* error,
                     bool withStack) {
  auto& q = data.QueryData;
  q.Status = std::string(kStatusException);
  q.InternalReason = std::string(reason);
  log::Error().TraceId(q.TraceId).Str("reason", reason).Msg("Exception");
  if (error) {
    q.InternalError = *error;
    if (withStack) {
      q.InternalStack = StackDump();
      log::Debug().TraceId(q.TraceId).Err(*error).Msg(*q.InternalStack);
    }
  }
}

std::string StackDump() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out.push_back('\n');
  }
  std::free(symbols);
  return out;
}

std::string_view ShortTraceId(std::string_view id) { return id.substr(0, 8); }

}  // namespace tarvo::sidecar
