// Allocations per request of the agent's flow on the example shop policy
// (examples/agent, the customer's dashboard query and its ~10 kB answer).
// The counts do not depend on the machine, only on the code and the
// standard library, so they are checked here as ceilings: a change that
// makes the hot path allocate more fails this test, not just a benchmark.
// bench/agent reports the same counts next to the timings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/log/log.h"
#include "sidecar/agent/sidecar.h"
#include "sidecar/offline/offline.h"
#include "thread_alloc_count.h"

namespace tarvo::sidecar {
namespace {

std::string readExample(const std::string& name) {
  const std::string path = std::string(TARVO_SOURCE_DIR) + "/examples/agent/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The example policy with the rate-limit allowances out of reach, so that
// every request runs the whole flow, limiter included, instead of being
// refused once the customer's minute is spent.
std::string roomyConfig() {
  nlohmann::json cfg = nlohmann::json::parse(readExample("config.json"));
  for (auto& profile : cfg["rateLimit"]["profiles"]) {
    for (const char* kind : {"calls", "credits"}) {
      if (!profile.contains(kind) || !profile[kind].is_array()) continue;
      for (auto& limit : profile[kind]) limit["allowance"] = 1000000000;
    }
  }
  return cfg.dump();
}

class Counted {
 public:
  Counted() {
    tAllocations = 0;
    tCounting = true;
  }
  ~Counted() { tCounting = false; }
  long count() const { return tAllocations; }
};

class AgentAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::Disabled);
    SidecarConfig cfg;
    cfg.PostProcess.QueueBuffer = 1024;
    cfg.PostProcess.WorkerCount = 1;
    auto made = offline::LocalAgent::New(readExample("schema.graphql"), roomyConfig(), cfg);
    ASSERT_TRUE(made) << made.error().Text();
    local_ = std::move(made.value());
    local_->sink.SetLimit(0);
    agent().IsMiddleware = false;
    offline::CheckInput in;
    in.Query = readExample("queries/passed.graphql");
    in.Token = trimmed(readExample("customer.jwt"));
    in.Headers = {{"X-Trace-Id", "0b5f3c2e-6a51-4f0e-9d8e-3f7c2a1b9e40"},
                  {"X-Client-Version", "shop-web/4.2.0"}};
    request_ = offline::BuildRequest(in);
    response_ = readExample("responses/response.json");
  }
  void TearDown() override { log::SetLevel(log::Level::Info); }

  Sidecar& agent() { return *local_->agent; }

  struct Flowed {
    httpmsg::Request req;
    std::shared_ptr<RequestData> data;
    RequestOutcome outcome = OutcomeForward;
    long allocations = 0;
  };

  // One request through the request flow; the host's copy of the request
  // is made before counting starts.
  Flowed request() {
    Flowed f{request_, nullptr};
    Counted c;
    f.data = agent().NewRequestData(f.req);
    f.data->TimerStart();
    f.outcome = agent().ProcessRequest(f.req, *f.data);
    f.data->TimerStop();
    f.allocations = c.count();
    return f;
  }

  httpmsg::Response responseFor(Flowed& f) const {
    httpmsg::Response r;
    r.Header = http::Header{{"Content-Type", "application/json"}};
    r.Req = &f.req;
    r.SetBody(response_);
    return r;
  }

  // Thread-local buffers grow on the first requests; the figure is the
  // steady state that every later request sees.
  static constexpr int kWarm = 4;
  static constexpr int kMeasured = 16;

  std::unique_ptr<offline::LocalAgent> local_;
  httpmsg::Request request_;
  std::string response_;
};

TEST_F(AgentAllocations, StaySmallOnEveryStepOfTheExampleFlow) {
  long requestTotal = 0, responseTotal = 0, postTotal = 0;
  for (int i = 0; i < kWarm + kMeasured; ++i) {
    Flowed f = request();
    ASSERT_EQ(f.outcome, OutcomeForward);
    ASSERT_FALSE(f.data->QueryData.Errors);

    // Response processing on one request; the worker post-processes it on
    // its own thread, outside this thread's count.
    Flowed g = request();
    httpmsg::Response resp = responseFor(g);
    long responseCount = 0;
    {
      Counted c;
      (void)agent().ProcessResponse(g.data, resp);
      responseCount = c.count();
    }
    ASSERT_EQ(resp.Body.find("123-45-6789"), std::string::npos) << "the answer was not masked";

    // The worker's share, run here on a request that went through the
    // request flow only.
    long postCount = 0;
    {
      Counted c;
      agent().postProcessResponse(*f.data, response_);
      agent().FinishRequestProcessing(*f.data);
      postCount = c.count();
    }
    ASSERT_TRUE(f.data->QueryData.Metrics);
    EXPECT_GT(f.data->QueryData.CountTotal, 0);
    if (i >= kWarm) {
      requestTotal += f.allocations;
      responseTotal += responseCount;
      postTotal += postCount;
    }
  }
  const double perRequest = static_cast<double>(requestTotal) / kMeasured;
  const double perResponse = static_cast<double>(responseTotal) / kMeasured;
  const double perPost = static_cast<double>(postTotal) / kMeasured;
  RecordProperty("request", std::to_string(perRequest));
  RecordProperty("response", std::to_string(perResponse));
  RecordProperty("post_processing", std::to_string(perPost));
  std::printf("allocations per request: request %.2f, response %.2f, post-processing %.2f\n",
              perRequest, perResponse, perPost);
  // Post-processing builds its metric tables flat, in key order, and moves
  // them into the record.
  EXPECT_LE(perPost, 30) << "post-processing allocations per request";
  // Ceilings at the counts of today (the dashboard query: 43 fields, two
  // masked values: 23 and 10) plus one, for thread-local buffers that grow
  // now and then; lower them as the flow allocates less.
  EXPECT_LE(perRequest, 24) << "request allocations per request";
  EXPECT_LE(perResponse, 11) << "response allocations per request";
}

}  // namespace
}  // namespace tarvo::sidecar
