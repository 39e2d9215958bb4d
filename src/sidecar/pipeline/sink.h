// The pipeline as the agent's query-data sink. Header-only, so that the
// pipeline itself does not depend on the agent: whoever wires the two
// together includes this.
#pragma once

#include "sidecar/agent/sidecar.h"
#include "sidecar/pipeline/pipeline.h"

namespace tarvo::sidecar::pipeline {

class QueryDataSink final : public sidecar::QueryData {
 public:
  // The pipeline must outlive the sink.
  explicit QueryDataSink(Pipeline& pipeline) : pipeline_(pipeline) {}

  // Waits while the pipeline's queue is full; the request's stop ends the wait
  // and drops the record.
  void Write(const httpmsg::Context& ctx, const querydata::QueryDataInput& record) override {
    pipeline_.Write(ctx.stop, record);
  }

 private:
  Pipeline& pipeline_;
};

}  // namespace tarvo::sidecar::pipeline
