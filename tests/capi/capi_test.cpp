// The C interface as hosts see it: the exported symbols, a host written in C
// against a local control plane, the calls made from this process (policy
// changes, released requests, many threads), and the header document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/handles.h"
#include "capi/header_doc.h"
#include "capi/instance.h"
#include "controlplane/devplane/devplane.h"
#include "controlplane/devplane/testing.h"
#include "libs/log/log.h"
#include "libs/parquetlib/readers.h"
#include "tarvo/tarvo.h"

namespace tarvo::capi {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Bounds only a failing wait: a condition that comes true sooner ends the wait at its next poll.
constexpr auto kWait = std::chrono::seconds(60);

// Calls pred on the caller's thread about every 5 ms until it holds or kWait has passed. The
// deadline is checked only after a false answer, so pred runs at least once. It may run many
// times, so one with side effects must clean up after each call.
template <class P>
bool eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// User refers to itself through friend, so a query can nest as deep as a test needs. The email
// field is valid here but absent from the access text in policy(), which makes a query for it one
// that must be rewritten.
constexpr const char* kSchema = R"(type Query { user(id: ID!): User a: Int }
type User { id: ID name: String email: String friend: User }
)";

// The anonymous caller may read users without their email, and no deeper
// than maxDepth.
std::string policy(int maxDepth) {
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, and into an array otherwise. The extra braces around the single profile and the single
  // role therefore make one-element arrays; removing a pair changes the document's shape.
  nlohmann::json p = {
      {"service",
       {{"pathTraceId", "header.X-Trace-Id"},
        {"anonymousProfile", "anonymous"},
        {"anonymousRoles", {"public"}},
        {"enableExtensionsOutput", false}}},
      {"security", {{"profiles", {{{"name", "anonymous"}, {"maxDepth", maxDepth}}}}}},
      {"access",
       {{"profiles", {{{"name", "anonymous"}, {"introspectionMode", "full"}}}},
        {"roles",
         {{{"name", "public"},
           {"fullAccess", false},
           {"access", "query {\n  user: User\n}\ntype User { id name friend: User }\n"}}}}}},
  };
  return p.dump();
}

// Writes beside the target and renames over it, so a reader of p finds either the old text or the
// whole new one, never a part.
void writeFile(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// Runs cmd through the shell and returns its standard output; error output is included only when
// cmd redirects it. The status is a wait status, to be taken apart with WIFEXITED and WEXITSTATUS.
std::string run(const std::string& cmd, int* status) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// The results of one process_request call.
struct Call {
  // Zero when the request was not forwarded; otherwise the caller must end it with
  // ingest_query_data or disposeHandle.
  uintptr_t handle = 0;
  std::string out, err;
  // Tell a null result pointer from an empty text, which the strings alone cannot.
  bool hasOut = false, hasErr = false;
};

// Copies both results before giving the library's buffers back, so a Call owns its texts and only
// the handle is left to release.
Call request(uintptr_t inst, const std::string& header, const std::string& query) {
  char* out = nullptr;
  char* err = nullptr;
  int64_t outLen = 0, errLen = 0;
  Call c;
  c.handle = process_request(inst, header.data(), static_cast<int64_t>(header.size()), query.data(),
                             static_cast<int64_t>(query.size()), &out, &outLen, &err, &errLen);
  if (out) c.out.assign(out, static_cast<size_t>(outLen)), c.hasOut = true;
  if (err) c.err.assign(err, static_cast<size_t>(errLen)), c.hasErr = true;
  disposeMemory(out);
  disposeMemory(err);
  return c;
}

// Leaves the request handle open, so the caller still has to dispose of it. A null result comes
// back as an empty string.
std::string respond(uintptr_t inst, uintptr_t req, const std::string& body) {
  char* out = nullptr;
  int64_t len = 0;
  process_response(inst, req, body.data(), static_cast<int64_t>(body.size()), &out, &len);
  std::string s = out ? std::string(out, static_cast<size_t>(len)) : std::string();
  disposeMemory(out);
  return s;
}

class CApiTest : public devplane::testing::Fixture {
 protected:
  void StartDevplane(int maxDepth) {
    // Written before the start, so that an instance created next already runs under this policy;
    // CreateFollowsTheControlPlane relies on that for its first request.
    writeFile(policyPath_, policy(maxDepth));
    devplane::TokenRequest t;
    // AHostInCWalksEveryFunction expects this id in every uploaded row.
    t.serviceId = 52;
    t.orgId = 8;
    t.name = "org/svc";
    Fixture::StartDevplane(t);
  }
  // Rows the devplane has received, by its own count.
  int64_t uploadedRows() {
    // One upload can hold several rows, so the counts are added up rather than the entries; no
    // uploads give 0.
    int64_t n = 0;
    const nlohmann::json state = nlohmann::json::parse(devplane_->State());
    for (const auto& u : state["uploads"]) {
      n += u["count"].get<int64_t>();
    }
    return n;
  }
  // Needs a started devplane, whose addresses and token it uses. The storage address goes in
  // through the environment, set just for the create call so that it does not leak into later
  // tests. Returns 0 on failure.
  uintptr_t Create() {
    ::setenv("TARVO_STORAGE_URL", devplane_->StorageURL().c_str(), 1);
    CreateConfig c{};
    // A named string, because the configuration holds only a pointer: a temporary would be gone
    // before create reads it.
    const std::string service = devplane_->AgentURL();
    c.service = service.c_str();
    c.token = token_.c_str();
    c.schema = kSchema;
    const uintptr_t h = create(&c);
    ::unsetenv("TARVO_STORAGE_URL");
    return h;
  }
};

TEST(CApiLibrary, ExportsExactlyTheNineFunctions) {
  int status = 0;
  const std::string out =
      run(std::string("nm -D --defined-only '") + TARVO_LIBTARVO + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The name follows the last space: in "00001139 T create" that space is at index 10, so the
    // text from 11 on is "create". In a line without a space, npos + 1 wraps to 0 and the whole
    // line is kept.
    names.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> want = {
      "create",      "process_request", "process_response", "ingest_query_data", "update_schema",
      "get_version", "check_lasterror", "disposeHandle",    "disposeMemory"};
  // Set equality works both ways: an extra exported symbol fails the test just as a missing one
  // does.
  EXPECT_EQ(names, want);
  const std::string soname = run(std::string("objdump -p '") + TARVO_LIBTARVO + "'", &status);
  EXPECT_THAT(soname, HasSubstr("SONAME               libtarvo.so." +
                                std::to_string(TARVO_INTERFACE_VERSION)));
}

TEST_F(CApiTest, AHostInCWalksEveryFunction) {
  TARVO_REQUIRE_READERS();
  StartDevplane(3);
  const fs::path schema = dir_ / "schema.graphql";
  writeFile(schema, kSchema);
  const std::string env =
      "TARVO_SERVICE_URL='" + devplane_->AgentURL() + "' TARVO_STORAGE_URL='" +
      devplane_->StorageURL() +
      "' TARVO_QUERYDATABATCH_MAX_TIME=200ms TARVO_QUERYDATABATCH_MAX_COUNT=1000";
  const fs::path done = dir_ / "done";
  // Both are written by the host thread and may be read only after it is joined.
  int status = 0;
  std::string out;
  // The host runs until told to stop, so that its reports can arrive.
  std::thread host([&] {
    // The timeout outlasts the 60-second wait below and ends a host that never stops; its non-zero
    // exit status then fails the check after the join.
    out = run("env " + env + " timeout 300 '" TARVO_C_HOST "' '" + token_ + "' '" +
                  schema.string() + "' '" + done.string() + "' 2>&1",
              &status);
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // would terminate the process. This guard, declared after the thread and so destroyed before it,
  // tells the host to stop and joins it; after a normal join it does nothing.
  struct Stop {
    const fs::path& done;
    std::thread& host;
    ~Stop() {
      if (!host.joinable()) return;
      writeFile(done, "");
      host.join();
    }
  } stop{done, host};
  // Every request the host finished ends as a row of an uploaded file.
  ASSERT_TRUE(eventually([&] { return uploadedRows() >= 7; })) << uploadedRows() << " rows\n"
                                                               << devplane_->State();
  writeFile(done, "");
  host.join();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_THAT(out, HasSubstr("\nPASS\n"));
  // Debug byte 2 logs nothing.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("config : ")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\"version\":{")));
  // The marker is 10 characters long, newline and trailing space included, so at + 10 is the first
  // digit; std::stoi stops at the end of the number.
  const size_t at = out.rfind("\nfinished ");
  ASSERT_NE(at, std::string::npos) << out;
  // The earlier wait asks for at least 7 rows; with the host gone, the count must match exactly
  // what it says it finished.
  EXPECT_EQ(uploadedRows(), std::stoi(out.substr(at + 10)));

  // The mutated request's row, read by an independent reader.
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data")) {
    if (!e.path().string().ends_with(".parquet.gz")) continue;
    const nlohmann::json read = parquet::testing::ReadBack(e.path().string(), true);
    ASSERT_FALSE(read.contains("error")) << read.dump();
    for (const auto& r : read["duckdb"]["rows"]) {
      const nlohmann::json& row = r["row"];
      EXPECT_EQ(row["service_id"], 52);
      if (row["trace_id"] == "trace-c-host") {
        found = true;
        EXPECT_EQ(row["operation_name"], "Q");
        EXPECT_EQ(row["status"], "PASSED") << row.dump();
      }
    }
  }
  // Without this, a run in which no row carries the trace id would pass.
  EXPECT_TRUE(found);
}

TEST_F(CApiTest, CreateFollowsTheControlPlane) {
  StartDevplane(5);
  const uintptr_t inst = Create();
  ASSERT_NE(inst, 0u) << check_lasterror();
  const std::string deep = "{ user(id: 1) { friend { friend { id } } } }";

  // The policy was downloaded during create: depth 4 is within 5.
  Call c = request(inst, "", deep);
  ASSERT_NE(c.handle, 0u) << c.err;
  ingest_query_data(inst, c.handle);

  // An edit reaches the agent through the pushed notice.
  ASSERT_TRUE(devplane_->WaitSubscriptions(1, std::chrono::seconds(30)));
  // Edited only once the subscription is up, since a notice pushed earlier would have no
  // subscriber to reach.
  writeFile(policyPath_, policy(2));
  ASSERT_TRUE(devplane_->CheckPolicy());
  // Every probe is a real request. While the old policy still holds it returns a handle, which has
  // to be finished before the next probe.
  ASSERT_TRUE(eventually([&] {
    Call b = request(inst, "", deep);
    if (b.handle != 0) ingest_query_data(inst, b.handle);
    return b.handle == 0;
  }));
  // Sent once more because the predicate drops its result, and a zero handle alone does not show
  // that the policy was the reason.
  c = request(inst, "", deep);
  EXPECT_EQ(c.handle, 0u);
  EXPECT_THAT(c.err, HasSubstr("\"status\":\"BLOCKED\""));
  disposeHandle(inst);
}

TEST_F(CApiTest, ResultsOverTheLimitAreRefused) {
  StartDevplane(3);
  const uintptr_t inst = Create();
  ASSERT_NE(inst, 0u);
  SetMaxOutputForTest(300);
  // Puts the limit back to 1 GiB even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { SetMaxOutputForTest(size_t{1} << 30); }
  } restore;

  // The rewritten request cannot be handed over whole: the request is blocked
  // rather than forwarded as the client sent it.
  const std::string alias(350, 'a');
  // The alias alone exceeds 300 bytes, so the rewritten query cannot fit, and the email field is
  // what forces a rewrite.
  Call c = request(inst, "", "{ user(id: 1) { " + alias + ": id email } }");
  EXPECT_EQ(c.handle, 0u);
  EXPECT_FALSE(c.hasOut);
  EXPECT_THAT(c.err, HasSubstr("bytes is over the limit of 300 bytes"));

  c = request(inst, "", "{ user(id: 1) { id } }");
  ASSERT_NE(c.handle, 0u);
  // 23 bytes before the digits, 500 digits and 4 bytes after them make 527, the size the expected
  // message names.
  const std::string big = R"({"data":{"user":{"id":")" + std::string(500, '7') + R"("}}})";
  EXPECT_EQ(respond(inst, c.handle, big),
            R"({"errors":[{"message":"result of )" + std::to_string(big.size()) +
                R"( bytes is over the limit of 300 bytes"}],"status":"BLOCKED"})");
  disposeHandle(c.handle);
  disposeHandle(inst);
}

using CApiDeathTest = CApiTest;

// Set by a child process about to exit: the process's last exit handler then
// waits a while, so that background threads go on running after every static
// object of the process has been destroyed.
std::atomic<bool> lingerAtExit{false};
// Exit handlers and static destructors run in reverse order of registration. Registering during
// static initialization, before main, places this handler after the destruction of objects first
// constructed while tests run.
const bool lingerRegistered = [] {
  std::atexit([] {
    // The flag is still readable this late because an atomic bool has a trivial destructor. A
    // process that never set it exits without delay.
    if (lingerAtExit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  return true;
}();

// A host may exit while responses still wait for post-processing: the
// background worker that takes one up meanwhile must not abort the process.
TEST_F(CApiDeathTest, TheHostExitsWithResponsesStillQueued) {
  // This style starts the test binary afresh for the child, which runs the test from its beginning
  // with a devplane and threads of its own; a plain fork would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(lingerRegistered);
  StartDevplane(3);
  // Codes 3 and 4 mark a failed setup and leave through _Exit, which skips the exit handlers. Only
  // std::exit(0) goes through the shutdown being tested, with the instance deliberately not
  // disposed of.
  EXPECT_EXIT(
      {
        const uintptr_t inst = Create();
        if (inst == 0) std::_Exit(3);
        Call c = request(inst, "", "{ user(id: 1) { id } }");
        if (c.handle == 0) std::_Exit(4);
        respond(inst, c.handle, R"({"data":{"user":{"id":"1"}}})");
        disposeHandle(c.handle);
        lingerAtExit.store(true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CApiTest, DebugOneDumpsTheConfigurationWithoutSecrets) {
  StartDevplane(3);
  ::setenv("TARVO_STORAGE_URL", devplane_->StorageURL().c_str(), 1);
  ::setenv("TARVO_SIDECAR_JWT_SECRET", "client-secret", 1);
  CreateConfig c{};
  c.debug = 1;
  const std::string service = devplane_->AgentURL();
  c.service = service.c_str();
  c.token = token_.c_str();
  c.schema = kSchema;
  ::testing::internal::CaptureStdout();
  const uintptr_t inst = create(&c);
  // Capture ends before the first assertion, so a failure cannot leave standard output redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("TARVO_STORAGE_URL");
  ::unsetenv("TARVO_SIDECAR_JWT_SECRET");
  // The log level belongs to the process, not to the instance, so it is reset before an ASSERT can
  // end the test.
  log::SetLevel(log::Level::Disabled);
  ASSERT_NE(inst, 0u);
  EXPECT_THAT(out, HasSubstr("config : {\n  \"DeploymentEnv\""));
  // Shows that the dump is filled in, which gives the two absence checks below their meaning.
  EXPECT_THAT(out, HasSubstr("\"ServiceURL\": \"" + service + "\""));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(token_)));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("client-secret")));
  disposeHandle(inst);
}

// An object whose destruction the test can see.
struct Watched final : HandleObject {
  // Holds only a reference, so the flag must outlive the object.
  explicit Watched(std::atomic<bool>& gone) : gone_(gone) {}
  ~Watched() override { gone_ = true; }
  std::atomic<bool>& gone_;
};

// The releasing thread neither calls the library again nor exits while the test waits, so the
// destruction cannot depend on it doing either.
TEST(CApiHandles, AReleasedObjectIsFreedWhileTheReleasingThreadIdles) {
  std::atomic<bool> gone{false};
  // The test keeps no pointer of its own; one would hold the object alive past the release.
  const Handle h = NewHandle(std::make_shared<Watched>(gone));
  std::latch released(1), finish(1);
  std::thread host([&] {
    ReleaseHandle(h);
    released.count_down();
    finish.wait();  // idle, and alive
  });
  released.wait();
  EXPECT_TRUE(eventually([&] { return gone.load(); }));
  // Reached even when the check above fails, as EXPECT does not return; otherwise the thread would
  // never be let go and joined.
  finish.count_down();
  host.join();
}

TEST(CApiHeaderDoc, ReadsAsTheStandardDecoderReadsARecord) {
  struct Case {
    const char* doc;
    // False means that the plain reader declines the document, not that the document is bad:
    // escapes, unknown names and names in another case are left to the general reader.
    bool plain;  // read by the plain reader, not only the general one
    const char* jwt;
    // Separates an absent or null jwt from an empty one.
    bool hasJwt;
    const char* operationName;
    const char* variables;  // JSON, or "" for none
    // Counts values, not names: "X-A":"1" with "X-B":["2","3"] gives 3. A repeated name replaces
    // its earlier values, and an empty list adds none.
    size_t headers;
    const char* remoteAddr;
  };
  const Case cases[] = {
      {R"({"jwt":"t"})", true, "t", true, "", "", 0, ""},
      {R"({"jwt":""})", true, "", true, "", "", 0, ""},
      {"{}", true, "", false, "", "", 0, ""},
      {" \t{ \"jwt\" :\n\"a b\" , \"operationName\":\"Q\",\"remoteAddr\":\"1.2.3.4:5\" }\r\n", true,
       "a b", true, "Q", "", 0, "1.2.3.4:5"},
      {R"({"jwt":"a","jwt":"b"})", true, "b", true, "", "", 0, ""},
      {R"({"JWT":"a","jwt":"b"})", false, "b", true, "", "", 0, ""},
      {R"({"jwt":"b","JWT":"a"})", false, "a", true, "", "", 0, ""},
      {R"({"jwt":"a\"b\u0041"})", false, "a\"bA", true, "", "", 0, ""},
      {"{\"jwt\":\"\xC3\xA9\"}", false, "\xC3\xA9", true, "", "", 0, ""},
      {"{\"jw\xE2\x84\xAA\":\"x\"}", false, "", false, "", "", 0, ""},  // K is not k in "jwt"
      {R"({"OperationName":"Q","VARIABLES":{"a":1},"variables":{"b":2}})", false, "", false, "Q",
       R"({"a":1,"b":2})", 0, ""},
      {R"({"variables":{"a":1},"variables":null})", false, "", false, "", "", 0, ""},
      {R"({"headers":{"X-A":"1","X-B":["2","3"]},"remoteaddr":"1.2.3.4:5","other":[{}]})", false,
       "", false, "", "", 3, "1.2.3.4:5"},
      {R"({"jwt":"a","other":"b"})", false, "a", true, "", "", 0, ""},
      {R"({"jwt":"t","headers":{"X-B":"1","X-A":[ "2" , "3" ],"X-B":"4","E":[]},"remoteAddr":"a"})",
       true, "t", true, "", "", 3, "a"},
      {R"({"headers":{"a":"1","b":["2"]},"headers":{"c":"3"}})", true, "", false, "", "", 1, ""},
      {R"({"headers":{}})", true, "", false, "", "", 0, ""},
      {R"({"headers":{"a":"\u0041","b":"2"}})", false, "", false, "", "", 2, ""},
      {R"({"headers":{"a":"1"},"headers":null})", false, "", false, "", "", 0, ""},
      {R"({"jwt":null})", false, "", false, "", "", 0, ""},
      {"null", false, "", false, "", "", 0, ""},
  };
  auto expectCase = [](const Case& c, const HeaderDoc& d) {
    EXPECT_EQ(d.Jwt, c.jwt);
    EXPECT_EQ(d.HasJwt, c.hasJwt);
    EXPECT_EQ(d.OperationName, c.operationName);
    EXPECT_EQ(d.Variables ? d.Variables->dump() : "", c.variables);
    EXPECT_EQ(d.Headers.size(), c.headers);
    EXPECT_EQ(d.RemoteAddr, c.remoteAddr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<HeaderDoc> d = DecodeHeaderDoc(c.doc);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    expectCase(c, *d);
    // Both readers, wherever the plain one takes the document, read it alike.
    Result<HeaderDoc> general = detail::DecodeAnyHeaderDoc(c.doc);
    ASSERT_TRUE(general.ok()) << general.error().Text();
    expectCase(c, *general);
    HeaderDoc plain;
    // The answer itself is checked in both directions, so a plain reader that declined simple
    // documents would fail too.
    ASSERT_EQ(detail::DecodePlainHeaderDoc(c.doc, plain), c.plain);
    if (c.plain) {
      expectCase(c, plain);
      // The table holds only the number of headers; this compares their contents between the two
      // readers.
      EXPECT_EQ(plain.Headers, general->Headers);
    }
  }
  // Covers wrong types, trailing text, stray or missing punctuation, truncation, a raw control
  // byte and empty input. A null inside a header's list is an error, although null for the whole
  // headers member is accepted above.
  for (const char* bad : {"[]",
                          "1",
                          "{\"jwt\":1}",
                          "{\"operationName\":{}}",
                          "{\"variables\":\"x\"}",
                          "{\"headers\":{\"a\":1}}",
                          "{\"headers\":{\"a\":[null]}}",
                          "{",
                          "{}x",
                          "{\"jwt\":\"t\"}x",
                          "{\"jwt\":\"t\",}",
                          "{\"jwt\":\"t\" \"remoteAddr\":\"a\"}",
                          "{\"jwt\":\"a\x01\"}",
                          "{\"jwt\":\"t\"",
                          "{\"jwt\"\"t\"}",
                          "{\"jwt\":\"t}",
                          "",
                          "{\"headers\":{\"a\":[\"1\",2]}}",
                          "{\"headers\":{\"a\":[[\"1\"]]}}",
                          "{\"headers\":{\"a\":[\"1\",]}}",
                          "{\"headers\":{\"a\":\"1\",}}",
                          "{\"headers\":[]}",
                          "{\"headers\":{\"a\":[\"1\"}}"}) {
    SCOPED_TRACE(bad);
    Result<HeaderDoc> d = DecodeHeaderDoc(bad);
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().Text(), HasSubstr("cannot decode header"));
    HeaderDoc plain;
    EXPECT_FALSE(detail::DecodePlainHeaderDoc(bad, plain));
  }
}

// Many host threads at once, every kind of request and ending mixed.
TEST_F(CApiTest, ManyHostThreadsFinishEveryRequestOnce) {
  StartDevplane(3);
  ::setenv("TARVO_QUERYDATABATCH_MAX_COUNT", "5000", 1);
  const uintptr_t inst = Create();
  ::unsetenv("TARVO_QUERYDATABATCH_MAX_COUNT");
  ASSERT_NE(inst, 0u);
  // Reaches the object behind the handle, since the test reads its counters directly.
  auto instance = LookupHandle<Instance>(inst);
  ASSERT_TRUE(instance);
  const auto before = instance->Manager().Stats();
  // Includes the instance's own handle, so the final comparison has to come before that one is
  // disposed of.
  const size_t handlesBefore = RegisteredHandles();

  // 1000 requests per thread in a sanitized build and 100000 otherwise, or 800000 over the 8
  // threads; TARVO_STRESS_REQUESTS overrides both.
  int perThread = 1000;
#ifndef TARVO_SANITIZED
  perThread = 100000;
#endif
  if (const char* n = std::getenv("TARVO_STRESS_REQUESTS")) perThread = std::atoi(n);
  constexpr int kThreads = 8;
  // The threads only count failures here; the verdict is given once, after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Adding the thread number staggers the kinds: at i = 0, thread 0 sends a request with a
        // response while thread 3 sends an introspection.
        switch ((i + t) % 4) {
          case 0: {  // forwarded, with a response
            Call c = request(inst, R"({"jwt":""})", "{ user(id: 1) { id name } }");
            if (c.handle == 0) {
              ++wrong;
              // Leaves the switch, so a request without a handle is neither answered nor disposed
              // of.
              break;
            }
            if (respond(inst, c.handle, R"({"data":{"user":{"id":"1","name":"n"}}})").empty()) {
              ++wrong;
            }
            disposeHandle(c.handle);
            break;
          }
          case 1: {  // forwarded, no response
            Call c = request(inst, "", "{ user(id: 2) { id email } }");
            if (c.handle == 0 || !c.hasOut) ++wrong;
            // Ends the request without a response; no disposeHandle follows, and the handle count
            // at the end confirms that none is needed.
            ingest_query_data(inst, c.handle);
            break;
          }
          case 2:  // blocked
            // user, three friends and id make depth 5, over the limit of 3.
            if (request(inst, "", "{ user(id: 3) { friend { friend { friend { id } } } } }")
                    .handle != 0) {
              ++wrong;
            }
            break;
          case 3:  // introspection
            if (!request(inst, "", "{ __schema { queryType { name } } }").hasOut) ++wrong;
            break;
        }
      }
    });
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(wrong.load(), 0);

  // Widened before multiplying, because a large override could overflow int: 8 times 300000000 is
  // already past its range.
  const int64_t total = int64_t{kThreads} * perThread;
  // Requests are still being counted after the host threads have finished, hence the wait. Testing
  // for at least the total lets an overshoot fail at the exact check below instead of running into
  // the time limit.
  ASSERT_TRUE(eventually([&] { return instance->Manager().Stats().Total - before.Total >= total; }))
      << instance->Manager().Stats().Total - before.Total << " of " << total;
  // Exactly once: no request counted twice.
  EXPECT_EQ(instance->Manager().Stats().Total - before.Total, total);
  EXPECT_TRUE(eventually([&] { return RegisteredHandles() == handlesBefore; }))
      << RegisteredHandles() << " handles, " << handlesBefore << " before";
  disposeHandle(inst);
}

}  // namespace
}  // namespace tarvo::capi
