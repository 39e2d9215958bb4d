// A request's stopwatch: a list of labelled steps. Each Step closes the open
// step under a label and opens the next at the same instant, so the steps
// cover the measured time without gaps. Stopping discards the open step;
// starting again appends further steps after the earlier ones.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "libs/errors/errors.h"
#include "sidecar/querydata/querydata.h"

namespace tarvo::sidecar::stopwatch {

using Results = querydata::Results;

class Timer {
 public:
  using Clock = std::chrono::system_clock;

  Status Start();
  // The label is kept as given, not copied (a request takes a dozen steps on
  // the hot path), here and in the results: it must outlive the request's
  // record, as the fixed step labels do.
  Status Step(std::string_view label);
  Status Stop();
  Results GetResults() const;
  // The same steps written into out, reusing its storage.
  void AssignResults(Results& out) const;
  bool Running() const { return running_; }

 private:
  // A request's steps fit in place; only an unusually long flow allocates.
  static constexpr size_t kInPlace = 24;
  const querydata::Step& at(size_t i) const {
    return i < kInPlace ? inPlace_[i] : more_[i - kInPlace];
  }

  std::array<querydata::Step, kInPlace> inPlace_;
  std::vector<querydata::Step> more_;
  size_t count_ = 0;
  Clock::time_point openStart_{};
  bool running_ = false;
};

// {"steps":[{"label":…,"duration":…},…]} with the standard encoding.
std::string MarshalGQL(const Results& r);

}  // namespace tarvo::sidecar::stopwatch
