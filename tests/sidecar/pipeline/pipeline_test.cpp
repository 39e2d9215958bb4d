// The pipeline: batches closed by count and by the (manual) timer, the
// instance id in the URL request, back-pressure on Write, many writers at
// once, and whole uploads to a control plane running on this machine.
#include "sidecar/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/client/gqlclient.h"
#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"
#include "libs/httplib/custom_header_transport.h"
#include "libs/log/log.h"
#include "libs/timerqueue/clock.h"
#include "libs/timerqueue/timerqueue.h"

namespace tarvo::sidecar::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
using controlplane::storage::QueryDataStat;
using controlplane::storage::QueryDataURLResponse;

constexpr auto kWait = std::chrono::seconds(30);

template <class P>
bool eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

querydata::QueryDataInput record(int i) {
  querydata::QueryDataInput r;
  r.Id = std::to_string(1000 + i);
  r.TraceId = "trace-" + std::to_string(i);
  return r;
}

struct Call {
  int64_t instanceId;
  int64_t count;
  bool operator==(const Call&) const = default;
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << "{instance " << c.instanceId << ", count " << c.count << "}";
  }
};

// The storage service: records each URL request and, while closed, holds it
// (as a slow storage service or upload would hold a worker). Answers with a
// URL under `base` when one is set, otherwise with an error.
class FakeStorage : public controlplane::storage::Client {
 public:
  controlplane::Answer<controlplane::storage::ConfigURLResponse> ConfigURL(
      std::stop_token) override {
    return {std::nullopt, Error::New("not here")};
  }
  controlplane::Answer<QueryDataURLResponse> QueryDataURL(std::stop_token stop, int64_t instanceID,
                                                          QueryDataStat stat) override {
    std::unique_lock lk(mu_);
    calls_.push_back({instanceID, stat.Count});
    changed_.notify_all();
    changed_.wait(lk, stop, [&] { return open_; });
    if (base_.empty()) return {std::nullopt, Error::New("no storage here")};
    QueryDataURLResponse r;
    r.QueryData = controlplane::storage::SignedURL{
        base_ + "/o/" + std::to_string(calls_.size()) + "?signature=x", "label"};
    return {r, {}};
  }
  void Gate(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    changed_.notify_all();
  }
  void Base(std::string base) {
    std::lock_guard lk(mu_);
    base_ = std::move(base);
  }
  // Waits (bounded) until n requests have been made.
  std::vector<Call> WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    changed_.wait_for(lk, kWait, [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Call> calls_;
  bool open_ = true;
  std::string base_;
};

// A pipeline over fakes with its timer on a manual clock; Run on a thread of
// the test's own.
class Harness {
 public:
  explicit Harness(std::vector<Option> extra = {})
      : timers_(clock_, timerqueue::TimerQueue::Mode::Manual),
        storage(std::make_shared<FakeStorage>()) {
    std::vector<Option> o = {WithMaxCount(30), WithMaxTime(std::chrono::seconds(5)),
                             WithStorageClient(storage), WithTimerQueue(&timers_)};
    o.insert(o.end(), extra.begin(), extra.end());
    p = Pipeline::New(o);
    loop_ = std::thread([this, st = stop_.get_token()] { p->Run(st); });
    // Run arms the timer first thing.
    EXPECT_TRUE(eventually([&] { return timers_.Pending() == 1; }));
  }
  ~Harness() {
    Stop();
    storage->Gate(true);
    p.reset();
  }
  void Stop() {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  // Moves the clock by d and runs the timer if it came due; true when it did.
  bool Advance(Duration d) {
    clock_.Advance(d);
    return timers_.RunDue() > 0;
  }
  // Waits until the loop has taken every queued record.
  void Drain() {
    ASSERT_TRUE(eventually([&] { return p->Queued() == 0; }));
  }
  // Fires the timer and waits until the loop has armed it again.
  void Tick() {
    ASSERT_TRUE(Advance(p->maxTime()));
    ASSERT_TRUE(eventually([&] { return timers_.Pending() == 1; }));
  }

  std::unique_ptr<Pipeline> p;

 private:
  timerqueue::ManualClock clock_;
  timerqueue::TimerQueue timers_;

 public:
  std::shared_ptr<FakeStorage> storage;

 private:
  std::stop_source stop_;
  std::thread loop_;
};

TEST(PipelineTest, BatchClosedByCountThenByTimer) {
  Harness h;
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(h.p->Write({}, record(i)));
  // 30 records close a batch without the timer.
  EXPECT_THAT(h.storage->WaitCalls(1), ElementsAre(Call{0, 30}));
  // The 31st opened the next one; the instance id learnt meanwhile is asked for.
  h.p->OnInstanceIdUpdate(42);
  h.Drain();
  h.Tick();
  EXPECT_THAT(h.storage->WaitCalls(2), ElementsAre(Call{0, 30}, Call{42, 1}));
}

TEST(PipelineTest, TimerFlushesWhatIsOpenAndEmptyTicksDoNothing) {
  Harness h;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.p->Write({}, record(i)));
  h.Drain();
  EXPECT_TRUE(h.storage->Calls().empty());
  h.Tick();
  EXPECT_THAT(h.storage->WaitCalls(1), ElementsAre(Call{0, 3}));
  h.Tick();
  h.Tick();
  ASSERT_TRUE(h.p->Write({}, record(3)));
  h.Drain();
  h.Tick();
  EXPECT_THAT(h.storage->WaitCalls(2), ElementsAre(Call{0, 3}, Call{0, 1}));
}

TEST(PipelineTest, AFlushByCountRestartsTheTimer) {
  Harness h({WithMaxCount(2)});
  EXPECT_FALSE(h.Advance(std::chrono::seconds(4)));
  ASSERT_TRUE(h.p->Write({}, record(0)));
  ASSERT_TRUE(h.p->Write({}, record(1)));
  ASSERT_TRUE(h.p->Write({}, record(2)));
  // The third record is taken only after the flush restarted the timer.
  h.Drain();
  EXPECT_FALSE(h.Advance(std::chrono::seconds(1))) << "the old period was not cancelled";
  EXPECT_TRUE(h.Advance(std::chrono::seconds(4)));
  // Two workers may ask for their URLs in either order.
  EXPECT_THAT(h.storage->WaitCalls(2), UnorderedElementsAre(Call{0, 2}, Call{0, 1}));
}

TEST(PipelineTest, WriteWaitsWhileTheQueueIsFullAndResumes) {
  // One worker, batches of 2, queue of 2: with the storage service holding
  // the worker, batch A is in the worker, B with the dispatcher, C waits in
  // the loop, two records fill the queue and the ninth write must wait.
  Harness h({WithMaxCount(2), WithWorkersNum(1)});
  h.storage->Gate(false);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 9; ++i) {
      EXPECT_TRUE(h.p->Write({}, record(i)));
      written++;
    }
  });
  ASSERT_TRUE(eventually([&] { return written.load() == 8 && h.p->Queued() == 2; }));
  EXPECT_EQ(h.storage->WaitCalls(1).size(), 1u);

  // A caller's stop ends its wait; the record is not queued.
  std::stop_source callerStop;
  std::atomic<int> stopped{-1};
  std::thread impatient([&] { stopped = h.p->Write(callerStop.get_token(), record(100)); });
  callerStop.request_stop();
  impatient.join();
  EXPECT_EQ(stopped.load(), 0);
  EXPECT_EQ(written.load(), 8);
  EXPECT_EQ(h.p->Queued(), 2u);

  h.storage->Gate(true);
  writer.join();
  EXPECT_THAT(h.storage->WaitCalls(4), ElementsAre(Call{0, 2}, Call{0, 2}, Call{0, 2}, Call{0, 2}));

  // Once the loop has ended nobody takes records: Write returns at once.
  h.Stop();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(h.p->Write({}, record(i)));
}

TEST(PipelineTest, OptionsThatWouldStallAreCorrected) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    int64_t maxCount;
    Duration maxTime;
    int workers;
    int64_t chunk;
  };
  const Duration s5 = std::chrono::seconds(5);
  const Case cases[] = {
      {"defaults", {}, 5000, s5, 10, 8388608},
      {"setters",
       {WithMaxCount(7), WithMaxTime(std::chrono::seconds(2)), WithWorkersNum(3),
        WithUploadChunkSize(1024)},
       7,
       Duration(std::chrono::seconds(2)),
       3,
       1024},
      {"batch limits of 0 are not applied",
       {WithMaxCount(0), WithMaxTime(Duration())},
       5000,
       s5,
       10,
       8388608},
      {"no workers", {WithWorkersNum(0)}, 5000, s5, 1, 8388608},
      {"negative workers", {WithWorkersNum(-3)}, 5000, s5, 1, 8388608},
      {"too many workers", {WithWorkersNum(1 << 30)}, 5000, s5, 1024, 8388608},
      {"chunk size 0", {WithUploadChunkSize(0)}, 5000, s5, 10, 8388608},
      {"a batch size of 0 behind the setters' back",
       {[](Options& o) {
         o.maxCount = 0;
         o.maxTime = Duration(-1);
       }},
       5000,
       s5,
       10,
       8388608},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Pipeline::New(c.options);
    EXPECT_EQ(p->maxCount(), c.maxCount);
    EXPECT_EQ(p->maxTime(), c.maxTime);
    EXPECT_EQ(p->workersNum(), c.workers);
    EXPECT_EQ(p->uploader().chunkSize(), c.chunk);
  }
}

TEST(PipelineTest, NoWorkersConfiguredStillFlushes) {
  Harness h({WithMaxCount(2), WithWorkersNum(0)});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.p->Write({}, record(i)));
  EXPECT_EQ(h.storage->WaitCalls(3).size(), 3u);
}

// The object store for the concurrency test: takes single PUTs and adds up
// their row counts.
class CountingStore {
 public:
  CountingStore() {
    server_.Put(R"(/o/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      rows_ += std::stoll(req.get_header_value("x-goog-meta-count"));
      res.status = 200;
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~CountingStore() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int64_t> rows_{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(PipelineTest, ManyWritersWhileUploadsRun) {
  CountingStore store;
  Harness h({WithWorkersNum(3), WithEnv("mini")});
  h.storage->Base(store.base());
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(h.p->Write({}, record(t * kEach + i)));
    });
  }
  // Instance-id updates race with the workers reading it.
  for (int i = 1; i <= 50; ++i) h.p->OnInstanceIdUpdate(i);
  for (auto& w : writers) w.join();
  h.Drain();
  h.Tick();
  ASSERT_TRUE(eventually([&] { return store.rows_.load() == kThreads * kEach; }))
      << store.rows_.load();
  int64_t total = 0;
  for (const Call& c : h.storage->Calls()) {
    EXPECT_LE(c.count, 30);
    total += c.count;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

// Collects log lines.
class Logs {
 public:
  Logs() : level_(log::GetLevel()) {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](log::Level, std::string_view line) {
      std::lock_guard lk(mu_);
      all_ += line;
      cv_.notify_all();
    });
  }
  ~Logs() {
    log::SetSink({});
    log::SetLevel(level_);
  }
  // Waits (bounded) until a line holds one of the texts; returns that text.
  std::string WaitAny(std::initializer_list<std::string> texts) {
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, kWait, [&] {
      for (const auto& t : texts) {
        if (all_.find(t) != std::string::npos) found = t;
      }
      return !found.empty();
    });
    return found;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  log::Level level_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string all_;
};

class DevplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarvo-pipeline-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    devplane::Options o;
    o.policyPath = (dir_ / "policy.json").string();
    o.dataDir = (dir_ / "data").string();
    o.secret = "test-secret";
    o.pollInterval = std::chrono::milliseconds(0);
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
  void TearDown() override {
    if (devplane_) devplane_->Stop();
    fs::remove_all(dir_);
  }
  std::shared_ptr<controlplane::storage::Client> storageClient() {
    auto transport = std::make_shared<http::CustomHeaderTransport>(
        nullptr, std::map<std::string, std::string>{{"Authorization", "Bearer " + token_}});
    auto client = std::make_shared<const http::Client>(transport, std::chrono::seconds(10));
    return std::make_shared<controlplane::storage::GQLStorageClient>(
        std::make_shared<controlplane::gqlclient::GQLClient>(devplane_->StorageURL(), client));
  }
  // The files stored for the instance.
  std::vector<fs::path> stored(int64_t instance) {
    std::vector<fs::path> out;
    fs::path d = dir_ / "data" / "query-data" / "41" / std::to_string(instance);
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().string().ends_with(".parquet.gz")) out.push_back(e.path());
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<devplane::Devplane> devplane_;
  std::string token_;
};

TEST_F(DevplaneTest, UploadsLandWithTheirRowCount) {
  struct Case {
    const char* env;
    bool resumable;
  };
  for (const Case& c : {Case{"mini", false}, Case{"", true}, Case{"prod", true}}) {
    SCOPED_TRACE(c.env);
    Logs logs;
    const int64_t instance = c.resumable ? 9 : 10;
    {
      Harness h({WithMaxCount(3), WithStorageClient(storageClient()),
                 WithHttpClient(NewUploadClient(token_, nullptr)), WithEnv(c.env),
                 // Small chunks, so the resumable protocol takes several.
                 WithUploadChunkSize(7)});
      h.p->OnInstanceIdUpdate(instance);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.p->Write({}, record(i)));
      ASSERT_EQ(logs.WaitAny({"query data flushed", "flushing to storage failed"}),
                "query data flushed")
          << logs.All();
    }
    auto files = stored(instance);
    ASSERT_EQ(files.size(), 1u);
    auto meta = nlohmann::json::parse(std::ifstream(files[0].string() + ".json"));
    EXPECT_EQ(meta["count"], 3);
    EXPECT_EQ(meta["size"], fs::file_size(files[0]));
    EXPECT_GT(fs::file_size(files[0]), 0u);
    const std::string all = logs.All();
    EXPECT_EQ(all.find("chunk upload response") != std::string::npos, c.resumable);
    EXPECT_THAT(all, HasSubstr("query-data/41/" + std::to_string(instance) + "/"));
    EXPECT_THAT(all, Not(HasSubstr("signature=")));
    fs::remove_all(dir_ / "data" / "query-data");
  }
}

}  // namespace
}  // namespace tarvo::sidecar::pipeline
