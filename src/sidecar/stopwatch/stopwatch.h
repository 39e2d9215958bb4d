// A request's stopwatch: a list of labelled steps. Each Step closes the open
// step under a label and opens the next at the same instant, so the steps
// cover the measured time without gaps. Stopping discards the open step;
// starting again appends further steps after the earlier ones.
#pragma once

#include <chrono>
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
  bool Running() const { return running_; }

 private:
  struct StepRec {
    std::string_view label;
    Clock::time_point start;
    Clock::time_point end;
  };
  std::vector<StepRec> steps_;
  Clock::time_point openStart_{};
  bool running_ = false;
};

// {"steps":[{"label":…,"duration":…},…]} with the standard encoding.
std::string MarshalGQL(const Results& r);

}  // namespace tarvo::sidecar::stopwatch
