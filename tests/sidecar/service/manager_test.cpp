/*
 * Runs the service manager against in-process fakes and checks what it downloads, publishes,
 * reports and logs. The fake storage client hands out the URL of a local HTTP server, from which
 * the manager fetches its configuration; the fake agent answers with a version and records what it
 * was sent; the fake notifier pushes notices. Tests either call the manager directly or run its
 * loop on a second thread and move a manual clock, so the state of the fakes is guarded by
 * mutexes. What a fake is to answer must be set before the step that asks for it.
 */
#include "sidecar/service/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/httplib/http_errors.h"
#include "libs/timerqueue/clock.h"
#include "sidecar/service/log_capture.h"

namespace tarvo::sidecar::service {
namespace {

namespace agent = controlplane::agent;
namespace storage = controlplane::storage;
using controlplane::Answer;
using test_support::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// Costs time only when a test fails, since a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(20);

// Waits until pred holds; false after kWait.
template <class P>
bool eventually(P pred) {
  // The condition is tried before the deadline is looked at, and repeatedly on the calling thread,
  // so it has to take the locks its data needs.
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Answers each update call with version_ and instanceId, or with updateError when that is set, and
// records the arguments. Calls may come from the manager's loop while the test thread reads the
// records.
class FakeAgent : public agent::Client {
 public:
  Answer<agent::SidecarUpdateResponse> SidecarUpdate(
      std::stop_token stop, int64_t version, const std::string& uuid,
      const std::optional<agent::ServiceInstanceRequestsStats>& stats) override {
    std::unique_lock lk(mu);
    sentVersions.push_back(version);
    // Missing statistics are stored as a default value, so entry i of sentStats belongs to entry i
    // of sentVersions.
    sentStats.push_back(stats.value_or(agent::ServiceInstanceRequestsStats{}));
    sentUUID = uuid;
    inCall = true;
    cv.notify_all();
    // Waiting gives up the mutex, so a test can see inCall and call Release while the call is
    // parked. A stop request ends the wait as well, which lets a held call finish at shutdown; it
    // then answers as usual.
    cv.wait(lk, stop, [&] { return !hold; });
    inCall = false;
    Answer<agent::SidecarUpdateResponse> a;
    if (updateError) {
      a.Err = updateError;
      return a;
    }
    a.Data = agent::SidecarUpdateResponse{agent::SidecarUpdateSidecarUpdate{version_, instanceId}};
    return a;
  }
  Answer<agent::SidecarAddSchemaResponse> SidecarAddSchema(std::stop_token,
                                                           const std::string& schema) override {
    std::lock_guard lk(mu);
    schemas.push_back(schema);
    Answer<agent::SidecarAddSchemaResponse> a;
    a.Data = agent::SidecarAddSchemaResponse{};
    return a;
  }
  Answer<agent::SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      std::stop_token, const std::string&, const agent::ServiceInstanceReport& report) override {
    std::lock_guard lk(mu);
    reports.push_back(report.Error);
    Answer<agent::SidecarInstanceReportErrorResponse> a;
    a.Data = agent::SidecarInstanceReportErrorResponse{true};
    return a;
  }

  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  // Runs f under the mutex and returns its result by value, so a list can be copied out whole. The
  // mutex is not recursive: f must not call With, Release or anything that leads back into this
  // fake.
  template <class F>
  auto With(F f) {
    std::lock_guard lk(mu);
    return f();
  }

  std::mutex mu;
  // The plain std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv;
  bool hold = false;
  bool inCall = false;
  Error updateError;
  // Differs from the 0 a new manager holds, so the first update call already announces a newer
  // version unless a test changes one of the two.
  int64_t version_ = 1;
  int64_t instanceId = 7;
  std::vector<int64_t> sentVersions;
  std::vector<agent::ServiceInstanceRequestsStats> sentStats;
  std::string sentUUID;
  std::vector<std::string> schemas;
  std::vector<std::string> reports;
};

class FakeStorage : public storage::Client {
 public:
  Answer<storage::ConfigURLResponse> ConfigURL(std::stop_token) override {
    std::lock_guard lk(mu);
    ++calls;
    Answer<storage::ConfigURLResponse> a;
    if (missing) {
      // The manager treats this error as nothing to download: updateService still succeeds and
      // advances the version, unlike after a failed HTTP download.
      a.Err = Error::New("input:3: config storage: object doesn't exist\n");
      return a;
    }
    a.Data = storage::ConfigURLResponse{storage::SignedURL{url, "config"}};
    return a;
  }
  Answer<storage::QueryDataURLResponse> QueryDataURL(std::stop_token, int64_t,
                                                     storage::QueryDataStat) override {
    return {};
  }
  std::mutex mu;
  int calls = 0;
  bool missing = false;
  std::string url;
};

class FakeNotifier : public agent::SubscriptionClient {
 public:
  Result<std::string> OnSidecarUpdate(agent::OnSidecarUpdateHandler h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
    return std::string("00000000-0000-4000-8000-000000000000");
  }
  Status Close() override {
    std::lock_guard lk(mu);
    closed = true;
    return {};
  }
  // Delivers a notice on the caller's thread and returns the handler's own status, so its work is
  // done when this returns. Needs a registered handler, which StartLoop waits for.
  Status Notify(int64_t version, int64_t instanceId) {
    agent::OnSidecarUpdateHandler h;
    {
      // The handler is copied under the lock and called outside it; a handler that came back into
      // this fake would otherwise deadlock.
      std::lock_guard lk(mu);
      h = handler;
    }
    agent::OnSidecarUpdateResponse r{agent::OnSidecarUpdateOnSidecarUpdate{version, instanceId}};
    return h(r, Error());
  }
  bool Registered() {
    std::lock_guard lk(mu);
    return static_cast<bool>(handler);
  }
  std::mutex mu;
  agent::OnSidecarUpdateHandler handler;
  bool closed = false;
};

// The object store: serves the configuration document at /config.
class ConfigStore {
 public:
  ConfigStore() {
    server_.Get("/config", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      headers_ = req.headers;
      ++gets_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // One request per connection: a kept-alive connection would hold up
    // stop() until its read times out.
    server_.set_keep_alive_max_count(1);
    // The system picks a free port, so test runs side by side do not collide. Binding comes before
    // the thread starts, so URL() has its port once the constructor is done.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; wait (bounded) until the loop serves it, so
    // that stop() reaches the loop.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ConfigStore() {
    // The listening call returns only after stop(), so joining first would hang.
    server_.stop();
    thread_.join();
  }
  void Serve(std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    status_ = status;
  }
  std::string URL() const {
    // The route matches on the path alone. The query is there for the logging test, which searches
    // the captured lines for its signature.
    return "http://127.0.0.1:" + std::to_string(port_) + "/config?X-Sig=secretsignature";
  }
  httplib::Headers Headers() {
    std::lock_guard lk(mu_);
    return headers_;
  }
  int Gets() {
    std::lock_guard lk(mu_);
    return gets_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string body_ = "{}";
  int status_ = 200;
  int gets_ = 0;
  httplib::Headers headers_;
};

constexpr const char* kSchemaA = "type Query { a: Int }";
constexpr const char* kSchemaB = "type Query { b: String }";

// A manager wired to fakes, with its tickers on a manual clock.
struct Rig {
  Rig() : timers(clock, timerqueue::TimerQueue::Mode::Manual) {
    storageClient->url = store.URL();
    ManagerOptions o;
    o.timers = &timers;
    manager = std::make_unique<Manager>(agentClient, notifier, storageClient, nullptr, o);
    jwtlib::CustomClaims claims;
    // Comes back as the service id that update consumers are given.
    claims.UserID = 41;
    claims.UserName = "org/service";
    manager->SetToken("service.token.value", claims);
  }
  ~Rig() {
    // Only tests that called StartLoop have a thread to join. The manager may go only after Run
    // has returned, since the loop still uses it until then.
    if (loop.joinable()) {
      loopStop.request_stop();
      loop.join();
    }
    manager.reset();
  }
  void StartLoop() {
    // A stop source of the test's own: g++ 12 at -Os warns falsely about the
    // one std::jthread makes for a callable that takes a stop token.
    loop = std::thread([this, st = loopStop.get_token()] { manager->Run(st); });
    // Run registers the handler from the other thread; once it is there, Notify has something to
    // call.
    ASSERT_TRUE(eventually([&] { return notifier->Registered(); }));
  }
  // Moves the clock and runs the timers that are due.
  void Advance(Duration d) {
    // In manual mode nothing fires by itself: the clock moves first, then RunDue fires what has
    // become due. The loop reacts on its own thread, so callers wait for the effect with
    // eventually.
    clock.Advance(d);
    timers.RunDue();
  }

  // Order matters: timers is built from clock, and the manager is handed a pointer to timers, so
  // both are declared before it and outlive it.
  timerqueue::ManualClock clock;
  timerqueue::TimerQueue timers;
  ConfigStore store;
  std::shared_ptr<FakeAgent> agentClient = std::make_shared<FakeAgent>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeStorage> storageClient = std::make_shared<FakeStorage>();
  std::unique_ptr<Manager> manager;
  std::stop_source loopStop;
  std::thread loop;
};

TEST(Manager, DownloadsTheConfigurationAndFollowsVersions) {
  Rig rig;
  rig.store.Serve(R"({"security": {"profiles": [{"name": "p", "maxDepth": 3}]}})");
  std::vector<int64_t> ids;
  std::mutex idsMu;
  rig.manager->RegisterOnInstanceIdUpdate([&](int64_t id) {
    std::lock_guard lk(idsMu);
    ids.push_back(id);
  });
  std::vector<int64_t> consumerSaw;
  rig.manager->RegisterUpdate([&](int64_t serviceId, const controlplane::Config&) {
    consumerSaw.push_back(serviceId);
    return Status{};
  });

  // Both callbacks are registered before this, because the first configuration already reaches the
  // consumers from here.
  rig.manager->Init();
  ASSERT_TRUE(rig.manager->ServiceInfo()->Info);
  ASSERT_NE(rig.manager->ServiceInfo()->FindProfile("p"), nullptr);
  EXPECT_EQ(consumerSaw, std::vector<int64_t>{41});
  EXPECT_EQ(rig.store.Headers().find("Authorization")->second, "Bearer service.token.value");

  // A version bump downloads again; the same version with a new instance id
  // only tells the consumers about the id.
  auto applied = rig.manager->updateService(3, 9);
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  // The result tells whether a new version was applied: 3 against the initial 0 gives true, 3
  // against 3 below gives false.
  EXPECT_TRUE(*applied);
  EXPECT_EQ(rig.manager->Version(), 3);
  EXPECT_EQ(rig.manager->InstanceID(), 9);
  int gets = rig.store.Gets();
  applied = rig.manager->updateService(3, 10);
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(rig.store.Gets(), gets);
  EXPECT_EQ(rig.manager->InstanceID(), 9);  // learnt once
  // A notice from a control plane that does not know the instance carries 0.
  applied = rig.manager->updateService(3, 0);
  ASSERT_TRUE(applied.ok());
  std::lock_guard lk(idsMu);
  // The consumers hear of 10 although InstanceID() stays at 9, and the 0 is not passed on.
  EXPECT_EQ(ids, (std::vector<int64_t>{9, 10}));
}

TEST(Manager, AMissingConfigurationObjectIsRetriedOnEveryTick) {
  Rig rig;
  rig.storageClient->missing = true;
  rig.manager->Init();
  EXPECT_FALSE(rig.manager->ServiceInfo()->Info);

  // The version still advances when there is nothing to download.
  auto applied = rig.manager->updateService(1, 7);
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(*applied);
  // The fake agent also answers 1 by default, so the coming tick brings no newer version.
  EXPECT_EQ(rig.manager->Version(), 1);

  rig.StartLoop();
  // Serve the object before it stops being missing: the loop may download as
  // soon as it is no longer missing.
  rig.store.Serve(R"({"security": {"profiles": [{"name": "late"}]}})");
  {
    std::lock_guard lk(rig.storageClient->mu);
    rig.storageClient->missing = false;
  }
  // The agent service answers the version already held: only the missing
  // configuration makes the tick download.
  rig.Advance(std::chrono::seconds(10));
  // The configuration is published before the profiles built from it: wait
  // for the profiles, which come last.
  ASSERT_TRUE(eventually([&] { return rig.manager->ServiceInfo()->FindProfile("late") != nullptr; }));
  EXPECT_TRUE(rig.manager->ServiceInfo()->Info);
}

TEST(Manager, PollingFindsANewVersionAndReportsStatistics) {
  Rig rig;
  rig.store.Serve(R"({"security": {"profiles": [{"name": "v1"}]}})");
  rig.manager->Init();
  rig.manager->IncrStat("BLOCKED");
  rig.manager->IncrStat("BLOCKED");
  rig.manager->IncrStat("PASSED");
  rig.StartLoop();

  rig.agentClient->With([&] { return rig.agentClient->version_ = 5; });
  // Changed before the clock moves, because the tick may download at once.
  rig.store.Serve(R"({"security": {"profiles": [{"name": "v5"}]}})");
  rig.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return rig.manager->Version() == 5; }));
  ASSERT_TRUE(eventually([&] { return rig.manager->ServiceInfo()->FindProfile("v5") != nullptr; }));
  // The tick, then at once another update call with the new version.
  ASSERT_TRUE(eventually([&] {
    return rig.agentClient->With([&] { return rig.agentClient->sentVersions.size() == 2; });
  }));
  rig.agentClient->With([&] {
    // Init downloads without advancing the version, so the tick sends 0. The answer 5 triggers a
    // download and a second call that sends 5; that one is answered with 5 again, which ends the
    // chain at two calls.
    EXPECT_EQ(rig.agentClient->sentVersions, (std::vector<int64_t>{0, 5}));
    const auto& s = rig.agentClient->sentStats.front();
    // Two BLOCKED and one PASSED, all counted before the loop started, travel with the first call.
    EXPECT_EQ(s.Total, 3);
    EXPECT_EQ(s.Blocked, 2);
    EXPECT_EQ(s.Error, 0);
    EXPECT_EQ(s.Modified, 0);
    EXPECT_EQ(rig.agentClient->sentUUID, rig.manager->InstanceUUID());
    return 0;
  });
  // The text form of a UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(rig.manager->InstanceUUID().size(), 36u);
}

TEST(Manager, APushedNoticeIsAppliedAtOnce) {
  Rig rig;
  rig.store.Serve(R"({"security": {"profiles": [{"name": "pushed"}]}})");
  rig.StartLoop();
  // The acknowledging call below gets this version as its answer; with the default 1 it would
  // contradict the 8 just applied.
  rig.agentClient->With([&] { return rig.agentClient->version_ = 8; });
  Status st = rig.notifier->Notify(8, 3);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(rig.manager->Version(), 8);
  EXPECT_EQ(rig.manager->InstanceID(), 3);
  EXPECT_NE(rig.manager->ServiceInfo()->FindProfile("pushed"), nullptr);
  // A new configuration is acknowledged straight away.
  rig.agentClient->With([&] {
    // The clock was not moved, so this one call comes from the notice and not from a tick.
    EXPECT_EQ(rig.agentClient->sentVersions, (std::vector<int64_t>{8}));
    return 0;
  });
}

TEST(Manager, ASlowControlPlaneDoesNotHoldUpRequestAccounting) {
  Rig rig;
  rig.agentClient->hold = true;
  // Declared after the rig, so it is joined before the manager and the fakes are destroyed.
  std::jthread call([&] { (void)rig.manager->callSidecarUpdate(); });
  ASSERT_TRUE(
      eventually([&] { return rig.agentClient->With([&] { return rig.agentClient->inCall; }); }));
  // While the update call is in flight, requests are still counted.
  for (int i = 0; i < 100; ++i) rig.manager->IncrStat("PASSED");
  // Read while the update call is still parked. Were a lock held across that call, IncrStat or
  // Stats would block here instead of returning a wrong number.
  EXPECT_EQ(rig.manager->Stats().Total, 100);
  rig.agentClient->Release();
}

TEST(Manager, PollingIntervalsFollowTheConfiguration) {
  Rig rig;
  EXPECT_EQ(rig.manager->ProfilePollingInterval(), Duration(std::chrono::seconds(10)));
  EXPECT_EQ(rig.manager->SchemaPollingInterval(), Duration(std::chrono::seconds(300)));
  LogCapture logs;
  rig.manager->SetConfig(
      controlplane::DecodeConfig(
          R"({"service": {"pollingIntervalProfile": 0, "pollingIntervalSchema": 30}})")
          .value());
  // An interval of 0 is raised to one second.
  EXPECT_EQ(rig.manager->ProfilePollingInterval(), Duration(std::chrono::seconds(1)));
  // Without a schema fetcher the schema interval is left alone.
  EXPECT_EQ(rig.manager->SchemaPollingInterval(), Duration(std::chrono::seconds(300)));
  EXPECT_EQ(logs.Count(log::Level::Debug, "updatePollingInterval : profile"), 1);

  // The configuration ticker now fires every second.
  rig.StartLoop();
  // One second is enough only because the ticker was reset; at the default of ten seconds nothing
  // would be due yet.
  rig.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] {
    // At least one, not exactly one: the agent answers 1 while the manager holds 0, so a second,
    // acknowledging call may already have followed.
    return rig.agentClient->With([&] { return rig.agentClient->sentVersions.size() >= 1; });
  }));
}

TEST(Manager, AnAccessTextThatDoesNotParseKeepsTheRolesAndReachesTheOtherConsumers) {
  Rig rig;
  int seen = 0;
  rig.manager->RegisterUpdate([&](int64_t, const controlplane::Config&) {
    ++seen;
    return Status{};
  });
  LogCapture logs;
  rig.manager->SetConfig(controlplane::DecodeConfig(
                             R"({"access": {"roles": [{"name": "r", "access": "query { a }"}]}})")
                             .value());
  // Gives the second configuration a working role to keep.
  ASSERT_NE(rig.manager->ServiceInfo()->FindAccessRole("r"), nullptr);
  rig.manager->SetConfig(
      controlplane::DecodeConfig(
          R"({"access": {"roles": [{"name": "other", "access": "query { (( }"}]}})")
          .value());
  EXPECT_EQ(seen, 2);
  // The failed text changes nothing: the old role stays and the new one is not added, while the
  // consumer counted both configurations.
  EXPECT_NE(rig.manager->ServiceInfo()->FindAccessRole("r"), nullptr);
  EXPECT_EQ(rig.manager->ServiceInfo()->FindAccessRole("other"), nullptr);
  EXPECT_EQ(logs.Count(log::Level::Error, "ExecuteUpdates"), 1);
  rig.agentClient->With([&] {
    EXPECT_EQ(rig.agentClient->reports.size(), 1u);
    return 0;
  });
}

TEST(Manager, SchemasAreReportedOnceAndTheHostsSchemaWins) {
  Rig rig;
  LogCapture logs;
  ASSERT_TRUE(rig.manager->ApplySchemaFromString(kSchemaA).ok());
  ASSERT_TRUE(rig.manager->ApplySchemaFromString(kSchemaA).ok());
  EXPECT_EQ(logs.Count(log::Level::Debug, "schema didn't change. Skip schema apply"), 1);
  rig.agentClient->With([&] {
    EXPECT_EQ(rig.agentClient->schemas.size(), 1u);
    return 0;
  });
  // A configuration's schema does not replace the host's.
  nlohmann::json cfg = {{"service", {{"configSchemaStr", kSchemaB}}}};
  rig.manager->SetConfig(controlplane::DecodeConfig(cfg.dump()).value());
  EXPECT_NE(rig.manager->ServiceInfoSchema()->Str.find("a: Int"), std::string::npos);

  // A schema that does not build is reported with what was handed in.
  EXPECT_FALSE(rig.manager->ApplySchemaFromString("type Query {").ok());
  auto reports = rig.agentClient->With([&] { return rig.agentClient->reports; });
  // Just the failed build is reported; passing over the configuration's schema above counted as no
  // error.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("build schema from string failed: "));
  EXPECT_THAT(reports[0], HasSubstr(R"(. Attrs: {"schema":"type Query {"})"));
}

TEST(Manager, AConfigurationSchemaAppliesWhenTheHostGaveNone) {
  Rig rig;
  nlohmann::json cfg = {{"service", {{"configSchemaStr", kSchemaB}}}};
  rig.manager->SetConfig(controlplane::DecodeConfig(cfg.dump()).value());
  ASSERT_TRUE(rig.manager->ServiceInfoSchema());
  EXPECT_NE(rig.manager->ServiceInfoSchema()->Str.find("b: String"), std::string::npos);
}

TEST(Manager, DownloadFailures) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // Empty where the message is not pinned down and any failure will do.
    const char* error;
  };
  const Case cases[] = {
      {"not found", 404, "nope", "status is: 404"},
      {"server error", 500, "{}", "status is: 500"},
      {"not a configuration", 200, "<html>", ""},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so neither a version nor a configuration carries over.
    Rig rig;
    rig.store.Serve(c.body, c.status);
    Status st = rig.manager->getServiceConfig();
    ASSERT_FALSE(st.ok()) << c.name;
    if (*c.error) {
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
    EXPECT_FALSE(rig.manager->ServiceInfo()->Info) << c.name;
    // The version does not advance, so the next update tries again.
    auto applied = rig.manager->updateService(2, 1);
    EXPECT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(rig.manager->Version(), 0) << c.name;
  }
}

TEST(Manager, ControlPlaneFailuresAreToldApart) {
  Rig rig;
  LogCapture logs;
  // The connection fault sits beneath another message, so the manager has to look through the
  // wrapping. It then warns and returns false rather than an error, whereas the plain error
  // further down makes the call fail.
  rig.agentClient->updateError =
      Error::Wrap("POST http://127.0.0.1:1/agent/query", http::ErrCouldNotConnect);
  auto r = rig.manager->callSidecarUpdate();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(logs.Count(log::Level::Warn, "updateService : agent-service is not available"), 1);

  rig.agentClient->updateError = Error::New("input: boom\n");
  r = rig.manager->callSidecarUpdate();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(logs.Count(log::Level::Error, "updateService : SidecarUpdate call error"), 1);
}

TEST(SignedUrlHeaders, CarryTheCustomerSuppliedKey) {
  jwtlib::CustomClaims claims;
  // 32 bytes 0x00..0x1f; its SHA-256 in base64 was computed independently.
  claims.EncryptionKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto h = GetSignedUrlHeaders("tok", claims);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->Get("Authorization"), "Bearer tok");
  EXPECT_EQ(h->Get("X-Goog-Encryption-Algorithm"), "AES256");
  EXPECT_EQ(h->Get("X-Goog-Encryption-Key"), claims.EncryptionKey);
  // The digest is taken over the 32 decoded bytes, not over the base64 text.
  EXPECT_EQ(h->Get("X-Goog-Encryption-Key-Sha256"), "Yw3NKWbEM2aRElRIu7JbT/QSpJxzLbLIq8G4WBvXEN0=");

  // A key that does not decode is an error; the request is not quietly built without the
  // encryption headers.
  claims.EncryptionKey = "not base64!";
  EXPECT_FALSE(GetSignedUrlHeaders("tok", claims).ok());
  claims.EncryptionKey.clear();
  auto plain = GetSignedUrlHeaders("tok", claims);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Len(), 1u);
}

TEST(StorageEmulator, RewritesConfigurationURLs) {
  // The first path segment becomes the bucket, the rest the object name with its slash kept, and
  // the signed query gives way to alt=media. A URL on another host, as in the second check, comes
  // back unchanged, query included.
  EXPECT_EQ(
      RewriteForStorageEmulator(
          "https://storage.googleapis.com/mini_service_configs/41/config.json?X-Goog-Signature=abc",
          "http://localhost:4443"),
      "http://localhost:4443/storage/v1/b/mini_service_configs/o/41/config.json?alt=media");
  EXPECT_EQ(RewriteForStorageEmulator("http://127.0.0.1:9/x?y", "http://e"),
            "http://127.0.0.1:9/x?y");
}

TEST(Manager, SecretsStayOutOfTheLog) {
  LogCapture logs;
  // Has to follow the capture, whose constructor sets the debug level; trace lets the most
  // detailed lines in too.
  log::SetLevel(log::Level::Trace);
  {
    // The inner scope ends the rig before the lines are read, so those written during its teardown
    // are searched as well.
    Rig rig;
    jwtlib::CustomClaims claims;
    claims.UserID = 41;
    claims.EncryptionKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    rig.manager->SetToken("service.token.value", claims);
    // A refused download first, then a successful one, so the lines of both outcomes are covered.
    rig.store.Serve("{}", 403);
    (void)rig.manager->getServiceConfig();
    rig.store.Serve("{}");
    (void)rig.manager->updateService(2, 3);
  }
  std::string all = logs.All();
  // Proves that lines about the token were captured; with an empty log the negative checks below
  // would pass without testing anything.
  EXPECT_THAT(all, HasSubstr("service token"));
  EXPECT_THAT(all, Not(HasSubstr("service.token.value")));
  EXPECT_THAT(all, Not(HasSubstr("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")));
  EXPECT_THAT(all, Not(HasSubstr("secretsignature")));
}

}  // namespace
}  // namespace tarvo::sidecar::service
