/*
 * Records labelled durations in a fixed array that spills into a vector, then copies them out or
 * renders them as JSON. A running flag enforces the order: Start opens the first step, Step needs
 * a started timer, and a call out of turn returns an error and changes nothing.
 */
#include "sidecar/stopwatch/stopwatch.h"

#include <algorithm>

#include "libs/json/json.h"

namespace tarvo::sidecar::stopwatch {

Status Timer::Start() {
  if (running_) return Error::New("stopwatch already running");
  running_ = true;
  openStart_ = Clock::now();
  return {};
}

Status Timer::Step(std::string_view label) {
  if (!running_) return Error::New("stopwatch not running");
  auto now = Clock::now();
  const querydata::Step step{
      label, std::chrono::duration_cast<std::chrono::nanoseconds>(now - openStart_).count()};
  if (count_ < kInPlace) {
    inPlace_[count_] = step;
  } else {
    more_.push_back(step);
  }
  ++count_;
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
  AssignResults(r);
  return r;
}

void Timer::AssignResults(Results& out) const {
  out.Steps.clear();
  // Reserving at least 24 even for a short run lets a reused Results take later runs of that
  // length without allocating.
  out.Steps.reserve(std::max(count_, kInPlace));
  for (size_t i = 0; i < count_; ++i) out.Steps.push_back(at(i));
}

std::string MarshalGQL(const Results& r) {
  std::string out;
  json::Writer w(out);
  querydata::AppendJSON(w, r);
  return out;
}

}  // namespace tarvo::sidecar::stopwatch
