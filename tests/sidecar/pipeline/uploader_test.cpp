// The uploader against a scripted object store: the store answers each chunk
// as the test says, or, when the script has run out, acknowledges what it got.
#include "sidecar/pipeline/uploader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/httplib/http_errors.h"
#include "libs/log/log.h"

namespace tarvo::sidecar::pipeline {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t MiB = 1 << 20;

// With i * 131 alone the bytes would repeat every 256, and chunks starting at multiples of 8388608
// would all look alike. Adding i / 7 stretches the period to 1792, which does not divide 8388608,
// so a chunk sent from the wrong offset shows up as a mismatch.
std::string fileOf(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

struct Reply {
  int status;
  std::optional<std::string> range;  // the Range header of a 308
};

// One request as the store received it, copied out so that a test can inspect it after the handler
// has returned.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string contentRange;
  size_t size = 0;
  bool bodyMatches = false;  // the bytes equal the file at the range's offset
};

// The object store: POST /o/file opens a session at /session, PUT /session
// takes chunks, PUT /o/file is the single-request upload.
class Store {
 public:
  // Keeps a reference to the file, so the string must outlive the store. The handlers are
  // registered before the server thread starts, and each takes mu_ because the test thread changes
  // the script and reads the results meanwhile.
  explicit Store(const std::string& file) : file_(file) {
    server_.Post("/o/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      // The opening request has an empty body, which matches the file at offset 0, so bodyMatches
      // is true for it and tests may check that flag on all requests.
      record(req, 0);
      res.status = openStatus_;
      if (withLocation_) res.set_header("Location", base() + "/session");
    });
    server_.Put("/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      std::string cr = req.get_header_value("Content-Range");
      int64_t from = 0, to = 0, total = 0;
      // A PUT whose Content-Range cannot be read gets 400 before anything is recorded or taken
      // from the script, so it is missing from Requests() and Ranges().
      if (std::sscanf(cr.c_str(), "bytes %ld-%ld/%ld", &from, &to, &total) != 3) {
        res.status = 400;
        return;
      }
      record(req, from);
      // Each chunk that arrives uses up one scripted reply. A PUT that FlakyTransport fails does
      // not reach this handler and leaves the script as it was.
      if (!script_.empty()) {
        Reply r = script_.front();
        script_.pop_front();
        res.status = r.status;
        if (r.range) res.set_header("Range", *r.range);
      } else if (to + 1 == total) {
        // The range's upper bound is inclusive: for a 30-byte file the last chunk ends at 29, and
        // 29 + 1 == 30 completes the upload.
        res.status = 200;
      } else {
        res.status = 308;
        res.set_header("Range", "bytes=0-" + std::to_string(to));
      }
      res.set_content("answer body", "text/plain");
    });
    server_.Put("/o/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      record(req, 0);
      res.status = putStatus_;
    });
    // Each connection ends after one request, so none is left idle when the destructor stops the
    // server.
    server_.set_keep_alive_max_count(1);
    // Binding happens on this thread, so port_ is set before anyone can ask for URL(); only the
    // accept loop runs on the other thread.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to about ten seconds for the accept loop, so that both the first request and the
    // destructor's stop() meet a running server.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  // stop() makes listen_after_bind return, which lets join() finish. Both must come before the
  // members go, since the handlers use them and destroying a joinable thread terminates the
  // program.
  ~Store() {
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The query does not affect routing, which goes by the path /o/file. Its signature is the marker
  // that the log and error tests search for.
  std::string URL() const { return base() + "/o/file?expires=1&signature=s3cr3tsig"; }

  // Replaces whatever is left of an earlier script; it does not append.
  void Script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_.assign(replies.begin(), replies.end());
  }
  void Open(int status, bool withLocation) {
    std::lock_guard lk(mu_);
    openStatus_ = status;
    withLocation_ = withLocation;
  }
  void SinglePut(int status) {
    std::lock_guard lk(mu_);
    putStatus_ = status;
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The Content-Range of every chunk PUT, in order.
  std::vector<std::string> Ranges() {
    // Takes no lock here: Requests() locks mu_ itself, and locking a std::mutex twice on one
    // thread is undefined.
    std::vector<std::string> out;
    for (const auto& s : Requests()) {
      if (s.path == "/session") out.push_back(s.contentRange);
    }
    return out;
  }

 private:
  // The caller must hold mu_, as the three handlers do.
  void record(const httplib::Request& req, int64_t from) {
    Seen s{req.method,      req.path, req.headers, req.get_header_value("Content-Range"),
           req.body.size(), false};
    // The bounds test has to come first: std::string::compare throws when the offset lies past the
    // end, and && skips the call in that case.
    s.bodyMatches = static_cast<size_t>(from) + req.body.size() <= file_.size() &&
                    file_.compare(static_cast<size_t>(from), req.body.size(), req.body) == 0;
    seen_.push_back(std::move(s));
  }

  const std::string& file_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::deque<Reply> script_;
  int openStatus_ = 201;
  bool withLocation_ = true;
  int putStatus_ = 200;
  std::vector<Seen> seen_;
};

// Fails the chunk PUTs whose (0-based) numbers it is given, without sending
// them, the way a broken connection fails an exchange.
class FlakyTransport : public http::Transport {
 public:
  explicit FlakyTransport(std::set<int> failing) : failing_(std::move(failing)) {}
  Result<http::Response> RoundTrip(const http::Request& r) override {
    if (r.method == "PUT") {
      // Counts PUTs only, so the opening POST does not shift the numbers. A failed PUT is counted
      // too: with {0, 2, 4} the store sees the second and fourth attempts.
      int n = puts_++;
      if (failing_.count(n)) return Error::Wrap("scripted", http::ErrConnectionLost);
    }
    return http::DefaultTransport()->RoundTrip(r);
  }

 private:
  std::set<int> failing_;
  std::atomic<int> puts_{0};
};

// Records the waits instead of waiting.
struct Waits {
  std::mutex mu;
  std::vector<milliseconds> seen;
  // The returned function points back at this object, so Waits must outlive the uploader that
  // holds it.
  Sleeper sleeper() {
    return [this](std::stop_token stop, milliseconds d) {
      std::lock_guard lk(mu);
      seen.push_back(d);
      // The result tells the uploader whether the wait ran to its end; false means it was stopped.
      return !stop.stop_requested();
    };
  }
};

// Captures log lines.
class Logs {
 public:
  // The sink and the level are global to the log library, so the old level is kept and restored.
  // The sink holds this object's address and has to be removed before the members are destroyed.
  Logs() : level_(log::GetLevel()) {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](log::Level, std::string_view line) {
      std::lock_guard lk(mu_);
      all_ += line;
    });
  }
  ~Logs() {
    log::SetSink({});
    log::SetLevel(level_);
  }
  std::string All() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  log::Level level_;
  std::mutex mu_;
  std::string all_;
};

// The member order matters. The store refers to file and the uploader holds a sleeper that points
// into waits, so both are built after what they use and destroyed before it.
struct Fixture {
  explicit Fixture(int64_t size, int64_t chunk = kDefaultUploadChunkSize, int64_t tries = 5,
                   std::set<int> failing = {})
      : file(fileOf(size)),
        store(file),
        up(std::make_shared<const http::Client>(std::make_shared<FlakyTransport>(failing)), chunk,
           tries, waits.sleeper()) {}
  // An empty stop token can never be stopped, so uploads started here end by success or failure.
  // The count travels as a metadata header.
  Status Upload(int64_t count = 3) { return up.Upload({}, file, store.URL(), {count}); }

  std::string file;
  Store store;
  Waits waits;
  ResumableUploader up;
};

TEST(UploaderTest, FileWithinOneChunkGoesUpInOnePut) {
  for (int done : {200, 201}) {
    SCOPED_TRACE(done);
    Fixture f(5 * MiB);
    f.store.Script({{done, std::nullopt}});
    Status st = f.Upload(42);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    auto seen = f.store.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // Header names are looked up without regard to case. A missing header yields a visible marker
    // instead of dereferencing the end iterator.
    auto header = [](const Seen& s, const char* name) {
      auto it = s.headers.find(name);
      return it == s.headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header(seen[0], "X-Goog-Resumable"), "start");
    EXPECT_EQ(header(seen[0], "x-goog-meta-count"), "42");
    EXPECT_EQ(header(seen[0], "Content-Length"), "0");
    EXPECT_EQ(seen[0].size, 0u);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].contentRange, "bytes 0-5242879/5242880");
    EXPECT_EQ(header(seen[1], "Content-Length"), "5242880");
    EXPECT_TRUE(seen[1].bodyMatches);
    EXPECT_TRUE(f.waits.seen.empty());
  }
}

TEST(UploaderTest, ChunksFollowWhatTheStoreHolds) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    std::vector<std::string> ranges;
  };
  // 20 MiB is 20971520 bytes: two chunks of 8388608 and a last one of 4194304.
  const std::string c1 = "bytes 0-8388607/20971520";
  const std::string c2 = "bytes 8388608-16777215/20971520";
  const std::string c3 = "bytes 16777216-20971519/20971520";
  // Scripts shorter than the upload are finished by the store's own acknowledgements. The next
  // chunk starts one past the acknowledged bound: after bytes=0-99 it starts at 100 and ends at
  // 100 + 8388608 - 1 = 8388707. A 308 without a range puts the offset back to 0.
  const Case cases[] = {
      {"three chunks",
       {{308, "bytes=0-8388607"}, {308, "bytes=0-16777215"}, {200, {}}},
       {c1, c2, c3}},
      {"the store lost the second chunk: it goes again",
       {{308, "bytes=0-8388607"}, {308, "bytes=0-8388607"}},
       {c1, c2, c2, c3}},
      {"nothing stored: start over", {{308, std::nullopt}}, {c1, c1, c2, c3}},
      {"the store took part of a chunk",
       {{308, "bytes=0-99"}},
       {c1, "bytes 100-8388707/20971520", "bytes 8388708-16777315/20971520",
        "bytes 16777316-20971519/20971520"}},
      {"an open bound means complete", {{308, "bytes=0-"}}, {c1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(20 * MiB);
    f.store.Script(c.script);
    Status st = f.Upload();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(f.store.Ranges(), c.ranges);
    for (const auto& s : f.store.Requests()) EXPECT_TRUE(s.bodyMatches) << s.contentRange;
    EXPECT_TRUE(f.waits.seen.empty()) << "an answer that moves the offset is no failure";
  }
}

// Each wait is i seconds plus up to 999 ms, i being the failures so far.
void expectWaits(const std::vector<milliseconds>& got, const std::vector<int>& wantSeconds) {
  // On a size mismatch this returns from the helper, so the loop cannot index past the end of
  // wantSeconds.
  ASSERT_EQ(got.size(), wantSeconds.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_GE(got[k], seconds(wantSeconds[k])) << k;
    EXPECT_LT(got[k], seconds(wantSeconds[k]) + milliseconds(1000)) << k;
  }
}

TEST(UploaderTest, FiveFailuresEndTheUploadAfterGrowingWaits) {
  // PUTs 0, 2 and 4 break on the way; 1 and 3 are answered with 500.
  Fixture f(1000, kDefaultUploadChunkSize, 5, {0, 2, 4});
  f.store.Script({{500, {}}, {500, {}}});
  Status st = f.Upload();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrTriedMaxTimes));
  EXPECT_EQ(st.error().Text(), "upload query data attempted max tries");
  // Five failures give four waits: the fifth reaches the limit and ends the upload at once.
  expectWaits(f.waits.seen, {1, 2, 3, 4});
  EXPECT_EQ(f.store.Ranges().size(), 2u);  // the other three never arrived
}

TEST(UploaderTest, TheFailureCountSpansChunks) {
  Fixture f(30, 10);
  // The 500 costs the first chunk a second attempt, so three chunks take four PUTs. Success does
  // not clear the failure count, which is why the later chunks are still preceded by waits.
  f.store.Script({{500, {}}, {308, "bytes=0-9"}, {308, "bytes=0-19"}, {200, {}}});
  Status st = f.Upload();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(f.store.Ranges(), (std::vector<std::string>{"bytes 0-9/30", "bytes 0-9/30",
                                                        "bytes 10-19/30", "bytes 20-29/30"}));
  // One failure on the first chunk: every later attempt waits about a second.
  expectWaits(f.waits.seen, {1, 1, 1});
}

TEST(UploaderTest, UnusableRangesAreFailedAttempts) {
  const char* ranges[] = {
      "bytes=0-abc",
      "bytes0-99",
      "bytes=099",
      "bytes=0--5",
      // Claims more than the file holds: the next chunk would be negative.
      "bytes=0-5000",
      "bytes=0-1000",
      // Beyond any offset.
      "bytes=0-99999999999999999999",
  };
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    Fixture f(1000, 400);
    // Only the first answer is bad. The retry starts again at offset 0 and the store then
    // acknowledges normally. The closest case is bytes=0-1000, which claims 1001 bytes of a
    // 1000-byte file whose last index is 999.
    f.store.Script({{308, range}});
    Status st = f.Upload();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(f.store.Ranges(),
              (std::vector<std::string>{"bytes 0-399/1000", "bytes 0-399/1000",
                                        "bytes 400-799/1000", "bytes 800-999/1000"}));
    expectWaits(f.waits.seen, {1, 1, 1});
  }
}

TEST(UploaderTest, OpeningFails) {
  struct Case {
    int status;
    bool location;
    const Error* want;
  };
  // Opening needs both a success status and a Location header. A 308, which means progress for a
  // chunk, is a failure here.
  const Case cases[] = {
      {403, true, &ErrInitiateUpload},  {500, true, &ErrInitiateUpload},
      {308, true, &ErrInitiateUpload},  {201, false, &ErrMissingSession},
      {200, false, &ErrMissingSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f(100);
    f.store.Open(c.status, c.location);
    Status st = f.Upload();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
    EXPECT_EQ(f.store.Ranges().size(), 0u);
  }
  EXPECT_EQ(ErrInitiateUpload.Text(), "initiate query data upload failed");
  EXPECT_EQ(ErrMissingSession.Text(), "initiate query data session not found");
}

TEST(UploaderTest, UnreachableStoreIsTheTransportsError) {
  Fixture f(100);
  // Nothing is expected to listen on port 1, so the connection itself fails. The fixture's store
  // is not involved, and the error text must not repeat the URL's signature.
  Status st = f.up.Upload({}, f.file, "http://127.0.0.1:1/o/file?signature=s3cr3tsig", {1});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(http::IsConnectionError(st.error())) << st.error().Text();
  EXPECT_THAT(st.error().Text(), Not(HasSubstr("s3cr3tsig")));
}

TEST(UploaderTest, SignaturesStayOutOfTheLogs) {
  // Declared before the fixture so that it is destroyed after it, when the server thread has
  // already been joined.
  Logs logs;
  Fixture f(100);
  f.store.Open(403, true);
  ASSERT_FALSE(f.Upload().ok());
  std::string all = logs.All();
  EXPECT_THAT(all, HasSubstr("failed to initiate upload"));
  EXPECT_THAT(all, HasSubstr("/o/file"));
  EXPECT_THAT(all, Not(HasSubstr("s3cr3tsig")));
}

TEST(UploaderTest, TriesBelowOneFailBeforeTheFirstChunk) {
  for (int tries : {0, -1}) {
    SCOPED_TRACE(tries);
    Fixture f(100, kDefaultUploadChunkSize, tries);
    Status st = f.Upload();
    EXPECT_TRUE(st.error().Is(ErrTriedMaxTimes));
    // Ranges() lists chunk PUTs alone, so this does not say whether a session was opened first.
    EXPECT_EQ(f.store.Ranges().size(), 0u);
  }
}

TEST(UploaderTest, ChunkSizeBelowOneUsesTheDefault) {
  for (int64_t chunk : {0, -5}) {
    SCOPED_TRACE(chunk);
    // 9 MiB is just over the default chunk of 8 MiB, so the default shows in the split: 8388608
    // bytes, then 1048576.
    Fixture f(9 * MiB, chunk);
    EXPECT_EQ(f.up.chunkSize(), kDefaultUploadChunkSize);
    ASSERT_TRUE(f.Upload().ok());
    EXPECT_EQ(f.store.Ranges(), (std::vector<std::string>{"bytes 0-8388607/9437184",
                                                          "bytes 8388608-9437183/9437184"}));
  }
}

TEST(UploaderTest, AStoreThatNeverTakesMoreEndsTheUpload) {
  Fixture f(100, 10);
  // The first reply moves the offset to 10 and the rest leave it there. A single repeat is
  // tolerated, as in the lost-chunk case above, but endless ones must run into the limit. If the
  // uploader used up all 200, the store would start acknowledging and the upload would succeed.
  std::vector<Reply> forever(200, Reply{308, "bytes=0-9"});
  f.store.Script(forever);
  Status st = f.Upload();
  EXPECT_TRUE(st.error().Is(ErrTriedMaxTimes)) << st.error().Text();
}

TEST(UploaderTest, StopDuringAWaitEndsTheUpload) {
  Fixture f(100);
  f.store.Script({{500, {}}});
  std::stop_source stop;
  // Needs its own uploader, because the stop has to arrive in the middle of a wait. The sleeper
  // returns false only if it was handed the token passed to Upload. The null client still reaches
  // the store, as the one recorded chunk shows.
  ResumableUploader up(nullptr, 1000, 5, [&](std::stop_token st, milliseconds) {
    stop.request_stop();
    return !st.stop_requested();
  });
  Status s = up.Upload(stop.get_token(), f.file, f.store.URL(), {1});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(http::ErrCanceled)) << s.error().Text();
  EXPECT_EQ(f.store.Ranges().size(), 1u);
}

TEST(UploaderTest, SinglePut) {
  struct Case {
    int status;
    std::string want;  // "" for success
  };
  // Only 200 counts as success here; 201, which completes a chunked upload, is an error for the
  // single PUT.
  const Case cases[] = {
      {200, ""}, {204, "status is: 204"}, {201, "status is: 201"}, {500, "status is: 500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f(3 * MiB);
    f.store.SinglePut(c.status);
    Status st = f.up.UploadFakeGCS({}, f.file, f.store.URL(), {17});
    EXPECT_EQ(st.error().Text(), c.want);
    auto seen = f.store.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/o/file");
    EXPECT_EQ(seen[0].size, f.file.size());
    EXPECT_TRUE(seen[0].bodyMatches);
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/octet-stream");
    EXPECT_EQ(seen[0].headers.find("X-Goog-Meta-Count")->second, "17");
  }
}

TEST(UploaderTest, UploadClientSendsTheBearerToken) {
  std::string file = fileOf(10);
  Store store(file);
  // Built without the fixture because the client under test must be the one that adds the token.
  // The chunk size of 0 plays no part in a single PUT.
  ResumableUploader up(NewUploadClient("tok-123", nullptr), 0, 5);
  ASSERT_TRUE(up.UploadFakeGCS({}, file, store.URL(), {1}).ok());
  auto seen = store.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok-123");
  EXPECT_EQ(NewUploadClient("t", nullptr)->timeout(), seconds(60));
}

}  // namespace
}  // namespace tarvo::sidecar::pipeline
