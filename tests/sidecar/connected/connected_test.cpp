// The agent connected to a control plane running on this machine: the
// manager follows the devplane's policy by download, notice and polling,
// reports its instance and schema, and requests are served throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/parquetlib/readers.h"
#include "libs/timerqueue/clock.h"
#include "libs/timerqueue/timerqueue.h"
#include "sidecar/offline/offline.h"
#include "sidecar/pipeline/pipeline.h"
#include "sidecar/pipeline/sink.h"
#include "sidecar/pipeline/uploader.h"
#include "sidecar/service/connect.h"

namespace tarvo::sidecar::service {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(30);
constexpr const char* kSchema = "type Query { a: Int b(x: Int): String }";

template <class P>
bool eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

std::string policy(const std::string& profile, int pollingSeconds = 10) {
  nlohmann::json p = {
      {"security", {{"profiles", {{{"name", profile}, {"maxDepth", 5}}}}}},
      {"service", {{"pollingIntervalProfile", pollingSeconds}}},
  };
  return p.dump();
}

// An agent whose manager follows a control plane, with its loop on a manual
// clock so that polling happens when the test says.
class Connected {
 public:
  // `prepare` runs once the manager and the agent exist, before Init.
  using Prepare = std::function<void(Manager&, offline::LocalAgent&)>;
  Connected(const std::string& serviceURL, const std::string& storageURL, const std::string& token,
            std::chrono::seconds retryTimeout = std::chrono::seconds(60),
            const Prepare& prepare = nullptr)
      : timers_(clock_, timerqueue::TimerQueue::Mode::Manual) {
    ConnectOptions o;
    o.Token = token;
    o.ServiceURL = serviceURL;
    o.StorageURL = storageURL;
    o.CallTimeout = std::chrono::seconds(10);
    o.Subscription.retryTimeout = retryTimeout;
    o.Manager.timers = &timers_;
    auto m = NewConnectedManager(o);
    if (!m) throw std::runtime_error(m.error().Text());
    manager = m->get();
    auto a = offline::LocalAgent::New(std::move(m).value(), "", "", SidecarConfig{});
    if (!a) throw std::runtime_error(a.error().Text());
    agent = std::move(a).value();
    if (prepare) prepare(*manager, *agent);
    manager->Init();
    if (!manager->ApplySchemaFromString(kSchema).ok()) throw std::runtime_error("schema");
    // A stop source of the test's own: g++ 12 at -Os warns falsely about the
    // one std::jthread makes for a callable that takes a stop token.
    loop_ = std::thread([this, st = loopStop_.get_token()] { manager->Run(st); });
  }
  ~Connected() {
    loopStop_.request_stop();
    loop_.join();
    agent.reset();
  }
  void Tick() {
    clock_.Advance(std::chrono::seconds(10));
    timers_.RunDue();
  }
  // One request through the whole flow.
  std::string Serve() {
    auto out = Check("{ a }");
    return out ? out->Outcome : "failed: " + out.error().Text();
  }
  Result<offline::CheckOutput> Check(const std::string& query) {
    offline::CheckInput in;
    in.Query = query;
    return offline::RunCheck(*agent, in);
  }

  Manager* manager = nullptr;
  std::unique_ptr<offline::LocalAgent> agent;

 private:
  timerqueue::ManualClock clock_;
  timerqueue::TimerQueue timers_;
  std::stop_source loopStop_;
  std::thread loop_;
};

class ConnectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarvo-connected-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    policyPath_ = dir_ / "policy.json";
  }
  void TearDown() override {
    if (devplane_) devplane_->Stop();
    fs::remove_all(dir_);
  }
  void StartDevplane() {
    devplane::Options o;
    o.policyPath = policyPath_.string();
    o.dataDir = (dir_ / "data").string();
    o.secret = "test-secret";
    o.pollInterval = std::chrono::milliseconds(0);  // the test reads the policy
    o.log = [](std::string_view) {};
    auto d = devplane::Devplane::Start(o);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    devplane_ = std::move(d).value();
    devplane::TokenRequest t;
    t.serviceId = 41;
    t.orgId = 7;
    t.name = "org/svc";
    auto token = devplane::MakeServiceToken("test-secret", t);
    ASSERT_TRUE(token.ok());
    token_ = *token;
  }
  nlohmann::json State() { return nlohmann::json::parse(devplane_->State()); }

  fs::path dir_;
  fs::path policyPath_;
  std::unique_ptr<devplane::Devplane> devplane_;
  std::string token_;
};

TEST_F(ConnectedTest, FollowsTheControlPlaneWhileServingRequests) {
  writeFile(policyPath_, policy("first"));
  StartDevplane();
  Connected c(devplane_->AgentURL(), devplane_->StorageURL(), token_);

  // Requests are served from another thread throughout.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::string failure;
  std::jthread traffic([&] {
    while (!done) {
      std::string outcome = c.Serve();
      if (outcome != "forward") {
        failure = outcome;
        return;
      }
      ++served;
    }
  });

  // The first download.
  ASSERT_NE(c.manager->ServiceInfo()->FindProfile("first"), nullptr);
  // The host's schema was reported.
  ASSERT_TRUE(eventually([&] { return !State()["schemas"].empty(); })) << devplane_->State();

  // The subscription is open; a change of the policy is pushed and applied at once.
  ASSERT_TRUE(devplane_->WaitSubscriptions(1, std::chrono::seconds(30)));
  writeFile(policyPath_, policy("pushed", 0));
  ASSERT_TRUE(devplane_->CheckPolicy());
  ASSERT_TRUE(
      eventually([&] { return c.manager->ServiceInfo()->FindProfile("pushed") != nullptr; }));
  // The version is taken once the download is applied.
  ASSERT_TRUE(eventually([&] { return c.manager->Version() == devplane_->Version(); }));
  // Its polling interval took effect: 0 means every second.
  EXPECT_EQ(c.manager->ProfilePollingInterval(), Duration(std::chrono::seconds(1)));

  // A policy that does not decode is refused; nothing changes.
  int64_t version = devplane_->Version();
  writeFile(policyPath_, "{not json");
  EXPECT_FALSE(devplane_->CheckPolicy());
  EXPECT_EQ(devplane_->Version(), version);

  // Polling reports the statistics and learns the instance id.
  c.Tick();
  ASSERT_TRUE(eventually([&] { return c.manager->InstanceID() != 0; }));
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json state = State();
    for (const auto& inst : state["instances"]) {
      if (inst.dump().find(c.manager->InstanceUUID()) != std::string::npos) return true;
    }
    return false;
  })) << c.manager->InstanceUUID()
      << "\n"
      << devplane_->State();

  // An access text that does not parse: the roles keep their state, the
  // error is reported, the other parts of the policy still apply.
  nlohmann::json good = nlohmann::json::parse(policy("roles", 0));
  good["access"] = {{"roles", {{{"name", "r"}, {"access", "query { a }"}}}}};
  writeFile(policyPath_, good.dump());
  ASSERT_TRUE(devplane_->CheckPolicy());
  ASSERT_TRUE(eventually([&] { return c.manager->ServiceInfo()->FindAccessRole("r") != nullptr; }));
  nlohmann::json bad = nlohmann::json::parse(policy("after-bad-access", 0));
  bad["access"] = {{"roles", {{{"name", "broken"}, {"access", "query { (( }"}}}}};
  writeFile(policyPath_, bad.dump());
  ASSERT_TRUE(devplane_->CheckPolicy());
  ASSERT_TRUE(eventually(
      [&] { return c.manager->ServiceInfo()->FindProfile("after-bad-access") != nullptr; }));
  EXPECT_NE(c.manager->ServiceInfo()->FindAccessRole("r"), nullptr);
  EXPECT_EQ(c.manager->ServiceInfo()->FindAccessRole("broken"), nullptr);
  ASSERT_TRUE(eventually([&] { return !State()["errors"].empty(); })) << devplane_->State();

  done = true;
  traffic.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(served.load(), 0);
}

// The query-data pipeline wired the way an instance wires it: the manager's
// storage client, its instance-id callback, and the agent's sink. It lives
// longer than the agent that writes to it.
struct Reporting {
  ~Reporting() {
    runStop.request_stop();
    if (run.joinable()) run.join();
  }
  void Wire(Manager& m, offline::LocalAgent& a, const std::string& token) {
    auto claims = jwtlib::ParseClaimsUnverified(token);
    ASSERT_TRUE(claims.ok());
    pipeline::ServiceData sd = pipeline::ServiceDataFromTokenClaims(*claims);
    sd.ServiceLabel.clear();
    p = pipeline::Pipeline::New({
        pipeline::WithMaxCount(4),
        pipeline::WithMaxTime(std::chrono::hours(1)),
        pipeline::WithServiceData(sd),
        pipeline::WithStorageClient(m.StorageClient()),
        pipeline::WithHttpClient(pipeline::NewUploadClient(token, nullptr)),
        pipeline::WithWorkersNum(2),
        pipeline::WithTimerQueue(&timers),
    });
    m.RegisterOnInstanceIdUpdate([this](int64_t id) { p->OnInstanceIdUpdate(id); });
    sink = std::make_unique<pipeline::QueryDataSink>(*p);
    a.sink.Forward(sink.get());
    run = std::thread([this, st = runStop.get_token()] { p->Run(st); });
  }

  timerqueue::ManualClock clock;
  timerqueue::TimerQueue timers{clock, timerqueue::TimerQueue::Mode::Manual};
  std::unique_ptr<pipeline::Pipeline> p;
  std::unique_ptr<pipeline::QueryDataSink> sink;
  std::stop_source runStop;
  std::thread run;
};

TEST_F(ConnectedTest, EveryRequestEndsAsARowOfAnUploadedFile) {
  TARVO_REQUIRE_READERS();
  writeFile(policyPath_, policy("first"));
  StartDevplane();
  Reporting r;
  Connected c(devplane_->AgentURL(), devplane_->StorageURL(), token_, std::chrono::seconds(60),
              [&](Manager& m, offline::LocalAgent& a) { r.Wire(m, a, token_); });
  ASSERT_TRUE(r.p);
  // Polling learns the instance id, which the upload requests then carry.
  c.Tick();
  ASSERT_TRUE(eventually([&] { return c.manager->InstanceID() != 0; }));

  // Forwarded and blocked requests alike; the fourth closes the batch.
  std::vector<std::string> ids;
  for (const char* q : {"{ a }", "{ b(x: 1) }", "{ a b }", "{ a { nope } }"}) {
    auto out = c.Check(q);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ids.push_back(out->Record.Id);
  }

  const fs::path folder =
      dir_ / "data" / "query-data" / "41" / std::to_string(c.manager->InstanceID());
  fs::path file;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.path().string().ends_with(".parquet.gz")) file = e.path();
    }
    return !file.empty();
  })) << "no file in "
      << folder;

  const nlohmann::json read = parquet::testing::ReadBack(file.string(), /*gunzip=*/true);
  ASSERT_FALSE(read.contains("error")) << read.dump();
  const nlohmann::json& rows = read["duckdb"]["rows"];
  ASSERT_EQ(rows.size(), ids.size()) << read.dump();
  std::vector<std::string> got;
  for (const auto& r : rows) {
    const nlohmann::json& row = r["row"];
    got.push_back(row["id"].dump());
    EXPECT_EQ(row["service_id"], 41);
    EXPECT_EQ(row["org_name"], "org");
    EXPECT_EQ(row["service_name"], "svc");
  }
  EXPECT_EQ(got, ids);
  EXPECT_EQ(rows[0]["row"]["status"], "PASSED");
  EXPECT_EQ(rows[3]["row"]["status"], "BLOCKED");
  EXPECT_EQ(read["wasm"]["rows"].size(), ids.size());
}

TEST_F(ConnectedTest, APolicyThatDoesNotExistYetIsPickedUpWhenItAppears) {
  StartDevplane();  // no policy file: storage answers that the object does not exist
  Connected c(devplane_->AgentURL(), devplane_->StorageURL(), token_);
  EXPECT_FALSE(c.manager->ServiceInfo()->Info);
  EXPECT_EQ(c.Serve(), "forward");

  ASSERT_TRUE(devplane_->WaitSubscriptions(1, std::chrono::seconds(30)));
  writeFile(policyPath_, policy("late"));
  ASSERT_TRUE(devplane_->CheckPolicy());
  ASSERT_TRUE(eventually([&] { return c.manager->ServiceInfo()->FindProfile("late") != nullptr; }));
  EXPECT_EQ(c.Serve(), "forward");
}

TEST_F(ConnectedTest, StartsWithoutAControlPlaneAndServesTheHostsSchema) {
  // Nothing listens on port 1.
  Connected c("http://127.0.0.1:1/agent/query", "http://127.0.0.1:1/query",
              "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo0MX0.c2ln", std::chrono::seconds(2));
  EXPECT_TRUE(c.manager->ServiceInfoSchema());
  EXPECT_FALSE(c.manager->ServiceInfo()->Info);
  EXPECT_EQ(c.Serve(), "forward");
  c.Tick();  // a tick against an unreachable service changes nothing
  EXPECT_EQ(c.Serve(), "forward");
}

}  // namespace
}  // namespace tarvo::sidecar::service
