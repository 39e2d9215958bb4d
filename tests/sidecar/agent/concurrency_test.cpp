// Many request threads sharing one agent, with several post-processing
// workers and a queue small enough to fill up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent_fixture.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Runs a table of five request kinds from four threads against one agent while a further thread
// keeps applying configurations. Each result is compared with the outcome and status in its Kind,
// and the ids of matching requests are collected in a set under one mutex. The updater is paced by
// the request threads through a condition variable and stops once the last of them is done. The
// sink is counted only after the threads are joined and the agent drained, because records are
// written behind the requests.
struct Kind {
  offline::CheckInput in;
  std::string outcome;
  std::string status;
};

TEST(Concurrency, ThreadsShareOneAgent) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg, "partial");
  SecurityProfile(cfg, "anonymous").update({{"maxDepth", 3}, {"pii", {"SSN"}}});
  cfg["rateLimit"] = {{"profiles", nlohmann::json::array({{
                                       {"name", "anonymous"},
                                       {"extensionOutput", true},
                                       {"calls", nlohmann::json::array()},
                                       {"credits", {{{"allowance", 1000000}, {"period", "1h"}}}},
                                       {"headerOutput", false},
                                   }})}};
  SidecarConfig sc;
  sc.PostProcess.WorkerCount = 3;
  sc.PostProcess.QueueBuffer = 2;
  Harness h(cfg, sc);
  ASSERT_TRUE(h.ok());

  const std::vector<Kind> kinds = {
      {{.Query = "{ user(id: 1) { id name email } }",
        .Response = R"({"data":{"user":{"id":"1","name":"123-45-6789"}}})"},
       "forward",
       "PASSED"},
      {{.Query = "{ user(id: 1) { friends { friends { id } } } }"}, "block", "BLOCKED"},
      {{.Query = "{ __schema { types { name } } }"}, "introspection", "PASSED"},
      {{.Query = "{ user(id: 1) { id } }",
        .Response = R"({"data":null,"errors":[{"message":"x"}]})"},
       "forward",
       "PASSED"},
      {{.Query = "{ user(id: 1) { id nope } }", .Response = R"({"data":{"user":{"id":"1"}}})"},
       "forward",
       "PASSED"},
  };

  constexpr int kThreads = 4;
  constexpr int kPerThread = 30;
  std::atomic<int> mismatches{0};
  std::mutex mu;  // guards ids, firstMismatch, finished and running
  std::condition_variable progress;
  std::set<std::string> ids;
  std::string firstMismatch;
  int finished = 0;  // requests done
  int running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Kind& k = kinds[static_cast<size_t>(t + i) % kinds.size()];
        Result<offline::CheckOutput> out = offline::RunCheck(h.local(), k.in);
        std::lock_guard lock(mu);
        ++finished;
        progress.notify_all();
        if (!out || out.value().Outcome != k.outcome || out.value().Record.Status != k.status) {
          if (mismatches.fetch_add(1) == 0) {
            firstMismatch = k.in.Query + " -> " + (out ? out.value().ToJSON() : out.error().Text());
          }
          continue;
        }
        ids.insert(out.value().Record.Id);
      }
      std::lock_guard lock(mu);
      --running;
      progress.notify_all();
    });
  }
  // Configuration updates arrive while requests run: one after each request
  // that finished since the last, until every request thread is done. The
  // variants differ only in what the client sees, not in any outcome.
  int updates = 0;
  std::thread updater([&] {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (!progress.wait_for(lock, std::chrono::seconds(60),
                               [&] { return finished != seen || running == 0; })) {
          ADD_FAILURE() << "no request finished within 60 s";
          return;
        }
        if (running == 0) return;
        seen = finished;
      }
      nlohmann::json variant = cfg;
      variant["service"]["enableExtensionsOutput"] = updates++ % 2 == 0;
      Status st = h.local().manager->ApplyConfigJSON(variant.dump());
      if (!st) mismatches.fetch_add(1);
    }
  });
  for (auto& th : threads) th.join();
  updater.join();
  EXPECT_EQ(mismatches.load(), 0) << firstMismatch;
  EXPECT_GT(updates, 0);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
  ASSERT_TRUE(h.agent().Drain(std::chrono::seconds(60)))
      << "post-processing did not finish its queue within 60 s";
  EXPECT_EQ(h.sink().Count(), static_cast<size_t>(kThreads * kPerThread));
  // The request threads are gone, so nobody collects what the workers handed
  // back to them: the workers free it themselves once their queue is quiet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (h.agent().HandedBack() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(h.agent().HandedBack(), 0u) << "finished requests were kept after the queue went quiet";
}

// A request that post-processing finished goes back to the thread that
// queued it, and that thread's next call frees it.
TEST(Concurrency, AFinishedRequestIsFreedByTheThreadThatQueuedIt) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  auto respond = [&](const std::string& query) {
    httpmsg::Request req = offline::BuildRequest({.Query = query});
    std::shared_ptr<RequestData> data = h.agent().NewRequestData(req);
    data->TimerStart();
    EXPECT_EQ(h.agent().ProcessRequest(req, *data), OutcomeForward);
    data->TimerStop();
    httpmsg::Response resp;
    resp.Header = http::Header{};
    resp.Req = &req;
    resp.SetBody(R"({"data":{"user":{"id":"1"}}})");
    EXPECT_FALSE(h.agent().ProcessResponse(data, resp));
    return std::weak_ptr<RequestData>(data);
  };
  std::weak_ptr<RequestData> first = respond("{ user(id: 1) { id } }");
  ASSERT_TRUE(h.agent().Drain(std::chrono::seconds(30)));
  ASSERT_EQ(h.sink().Count(), 1u) << "the request was not finished";
  // The worker is done with it, yet it waits for this thread (the worker
  // frees it only after its queue has been quiet for a while).
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(h.agent().HandedBack(), 1u);
  respond("{ user(id: 2) { id } }");
  EXPECT_TRUE(first.expired()) << "the next request did not free the finished one";
  ASSERT_TRUE(h.agent().Drain(std::chrono::seconds(30)));
  EXPECT_EQ(h.sink().Count(), 2u);
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
