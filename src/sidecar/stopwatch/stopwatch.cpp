#include "sidecar/stopwatch/stopwatch.h"

#include "libs/json/json.h"

namespace tarvo::sidecar::stopwatch {

Status Timer::Start() {
  if (running_) return Error::New("stopwatch already running");
  running_ = true;
  if (steps_.empty()) steps_.reserve(24);
  openStart_ = Clock::now();
  return {};
}

Status Timer::Step(std::string_view label) {
  if (!running_) return Error::New("stopwatch not running");
  auto now = Clock::now();
  steps_.push_back(StepRec{label, openStart_, now});
  openStart_ = now;
  return {};
}

Status Timer::Stop() {
  if (!running_) return Error::New("stopwatch already stopped");
  running_ = false;
  return {};
}

Results Timer::GetResults() const {
  Results r;
  r.Steps.reserve(steps_.size());
  for (const auto& s : steps_) {
    r.Steps.push_back(querydata::Step{
        s.label, std::chrono::duration_cast<std::chrono::nanoseconds>(s.end - s.start).count()});
  }
  return r;
}

std::string MarshalGQL(const Results& r) {
  std::string out;
  json::Writer w(out);
  querydata::AppendJSON(w, r);
  return out;
}

}  // namespace tarvo::sidecar::stopwatch
