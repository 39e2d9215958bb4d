// The devplane against independent clients: curl for the HTTP services, the
// signed URLs and the object store; the npm graphql-ws client for the
// subscription; the tarvo program for tokens.
#include "controlplane/devplane/devplane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controlplane/devplane/crypto.h"

// Runs the devplane inside the test process, or as a child command, and drives it over real
// connections through child programs. Spawn starts a child with piped input and output; RunProgram
// collects a whole run, while Child::ReadLine takes lines from a program that keeps running. The
// fixture's Http turns one curl run into a Response, and the GraphQL helpers build on it with the
// token that Start leaves in token_. Start therefore has to come before those helpers, and after
// whatever it reads, such as schema_, is prepared. Tests steer time by adding to now_ and reload
// an edited policy with CheckPolicy, unless they ask Start for a poll interval.
extern char** environ;

namespace tarvo::devplane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- child processes ----

struct Child {
  // -1 means there is no process to kill or reap. Code that has already waited for the child must
  // put -1 back, or Kill would signal a pid that the system may have reused.
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  // Bytes read from `out` but not yet returned, which may hold several lines or the start of one.
  std::string buffered;

  ~Child() { Kill(); }
  // Can be called more than once: descriptors and pid go back to -1, so the destructor finds
  // nothing left to do after an explicit Kill.
  void Kill() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    in = out = -1;
    // The guard matters beyond avoiding an error: kill(-1, SIGKILL) would signal every process
    // this user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait ends soon; without it the child would stay a zombie
      // until the test program exits.
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // The next line of its output; empty with `ok` false after the time limit
  // or at the end of its output.
  std::string ReadLine(std::chrono::milliseconds limit, bool& ok) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines. If
      // "a\nb\n" arrives at once, this call returns "a" and the next returns "b" without touching
      // the pipe.
      const size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        ok = true;
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      // The time left is tested first since poll takes a negative timeout as "wait forever". A
      // poll error ends the loop like a timeout does.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof buf);
      // Zero is the end of the output and a negative value an error. A last line without a newline
      // is not returned; it stays in `buffered`.
      if (n <= 0) break;
      buffered.append(buf, static_cast<size_t>(n));
    }
    ok = false;
    return {};
  }
};

// Returns void because the ASSERT macros need it. A failed assertion leaves just this function, so
// the caller carries on with whatever `child` holds by then.
void Spawn(const std::vector<std::string>& argv, Child& child, bool quietErrors) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of this child and of children started later. A
  // child holding a copy of in[1] would not see the end of its own input when the parent closes
  // it.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates on descriptors 0 and 1 do not inherit close-on-exec, so they are what survives
  // into the started program.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (quietErrors) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which outlive the spawn call. The cast is there
  // because posix_spawnp takes non-const pointers, though it does not change the text.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Searches PATH for a plain name such as "curl" or "node", and reports failure through its
  // return value, not through errno.
  const int rc = posix_spawnp(&child.pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends. While it held out[1] itself, reading child.out would
  // not reach the end of the output even after the child exits.
  close(in[0]);
  close(out[1]);
  // Handed over before the start is checked, so that Child closes the pipes when the program could
  // not be started as well.
  child.in = in[1];
  child.out = out[0];
  ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
}

// Runs a program to its end (at most 30 s) and returns its output and status.
int RunProgram(const std::vector<std::string>& argv, std::string& output) {
  Child child;
  Spawn(argv, child, true);
  // Closing the input gives the program end of file at once, so one that reads standard input does
  // not wait. The -1 after it prevents a second close in Kill.
  close(child.in);
  child.in = -1;
  output.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{child.out, POLLIN, 0};
    // On timeout the return destroys `child`, which kills and reaps the program. The -1 result
    // differs from any exit status, as those run from 0 to 255.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << argv[0] << " did not finish in time";
      return -1;
    }
    char buf[65536];
    const ssize_t n = read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  // The process has been reaped, so the destructor must not signal or wait for this pid again.
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- HTTP through curl ----

struct Response {
  // Stays 0 when the reply has no complete header block, so a comparison with an expected status
  // fails.
  int status = 0;
  // A header that occurs twice keeps its last value.
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Gives each test its own folder under /tmp and, once the test calls Start, a devplane listening
// for it. SetUp does not start it, so a test can first set schema_, leave the policy out or run
// the command instead.
class DevplaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, hence a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/devplane-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    policy_ = dir_ + "/policy.json";
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    // The devplane is stopped before its folder goes away. plane_ is null in a test that did not
    // start one, or whose start failed.
    if (plane_) plane_->Stop();
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a failed cleanup does not
    // fail the test.
    fs::remove_all(dir_, ec);
  }

  // Writes the policy before starting, so that the devplane comes up with version 1; without a
  // policy it reports version 0. A failed start returns from here with plane_ still null.
  void Start(bool withPolicy = true,
             std::chrono::milliseconds pollInterval = std::chrono::milliseconds(0)) {
    if (withPolicy) WritePolicy(R"({"service":{"pollingIntervalProfile":5}})");
    Options o;
    o.policyPath = policy_;
    o.dataDir = data_;
    o.schemaPath = schema_;
    o.pollInterval = pollInterval;  // zero: the tests call CheckPolicy
    o.keepAlive = std::chrono::milliseconds(60000);
    // The devplane reads the test's clock, so links expire when a test advances now_, without real
    // waiting. now_ is atomic and the log below has a lock so that these callbacks may run on
    // other threads than the test's.
    o.now = [this] { return now_.load(); };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    };
    auto p = Devplane::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plane_ = std::move(*p);
    // Comes after plane_ is set, because Token signs with the running devplane's secret. Service 7
    // is the one the other helpers and expected paths assume.
    token_ = Token(7);
  }

  // An empty `secret` means the running devplane's own, which needs plane_. Passing another text
  // gives a token with the same claims but a foreign signature.
  std::string Token(int64_t service, std::string key = "", std::string secret = "") {
    TokenRequest r{service, 3, "acme/shop", std::move(key), now_.load()};
    auto t = MakeServiceToken(secret.empty() ? plane_->Secret() : secret, r);
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? *t : "";
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file. A CheckPolicy right after it therefore reads the complete text.
  void WritePolicy(const std::string& text) { std::ofstream(policy_, std::ios::trunc) << text; }

  // Bodies go to curl through a file since one argument cannot hold the larger ones, such as 9 MiB
  // of spaces. The counter gives each body a new name, and binary mode keeps its bytes as they
  // are.
  std::string WriteTemp(const std::string& data) {
    const std::string path = dir_ + "/body-" + std::to_string(++temps_);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }

  // curl METHOD URL with the bearer token (when given), headers and body.
  Response Http(const std::string& method, const std::string& url, const std::string& token,
                const std::vector<std::string>& headers = {},
                const std::optional<std::string>& body = std::nullopt) {
    // `-i` puts the status line and headers before the body in curl's output, and HTTP/1.1 fixes
    // the layout parsed below. "Expect:" and "Content-Type:" with no value remove headers curl
    // would add: the first avoids an interim 100 reply ahead of the real one, the second the
    // default form type. curl's limit of 20 s ends before RunProgram's 30 s.
    std::vector<std::string> argv = {"curl",       "-s", "-i", "--http1.1", "-X", method,
                                     "--max-time", "20", "-H", "Expect:",   "-H", "Content-Type:"};
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    for (const auto& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    // An empty string is not the same as no body: it still sends a data request with length zero,
    // while nullopt adds no data option.
    if (body) {
      argv.push_back("--data-binary");
      argv.push_back("@" + WriteTemp(*body));
    }
    argv.push_back(url);
    std::string out;
    EXPECT_EQ(RunProgram(argv, out), 0) << "curl failed for " << method << " " << url;
    Response r;
    // The first blank line ends the headers; later ones belong to the body, which starts 4 bytes
    // further on.
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    std::string head = out.substr(0, end);
    r.body = out.substr(end + 4);
    size_t pos = head.find("\r\n");
    const std::string statusLine = head.substr(0, pos);
    // In "HTTP/1.1 201 Created" the version and the space take positions 0 to 8, so the three
    // characters from 9 are "201".
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    // `pos` stands at the line break before the next header line. With breaks at 15 and 40 the
    // line starts at 17 and has 40 - 15 - 2 = 23 characters; the last line has no break after it
    // and runs to the end.
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      // Splits at the first colon, so a value with colons of its own, such as the URL in Location,
      // stays whole.
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Lower case lets tests look up "location" or "range" however the server spells them. The
        // cast is needed because tolower is undefined for negative char values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = next;
    }
    return r;
  }

  // Makes no checks, so it also serves requests that are expected to fail.
  Response Gql(const std::string& url, const std::string& token, const Json& request) {
    return Http("POST", url, token, {"Content-Type: application/json"}, request.dump());
  }

  // For requests that must succeed: a status other than 200 or an "errors" member fails the test.
  // It signs with token_, so a test that replaces token_ changes who is calling. A reply that is
  // not an object gives null, on which the callers' lookups yield null too.
  Json GqlData(const std::string& url, const Json& request) {
    Response r = Gql(url, token_, request);
    EXPECT_EQ(r.status, 200) << r.body;
    Json doc = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    EXPECT_FALSE(doc.contains("errors")) << r.body;
    return doc.is_object() ? doc["data"] : Json();
  }

  // `version` is the policy version the instance says it has; the answer carries the devplane's
  // current one and the id given to this UUID. Left out, `stats` is sent as an explicit null.
  Json SidecarUpdate(const std::string& uuid, int64_t version, const Json& stats = nullptr) {
    return GqlData(
        plane_->AgentURL(),
        {{"operationName", "SidecarUpdate"},
         {"query",
          "\nmutation SidecarUpdate ($version: Int64!, $instance_uuid: UUID!, $stats: "
          "ServiceInstanceRequestsStats) {\n\tsidecarUpdate(version: $version, "
          "instanceUUID: $instance_uuid, stats: $stats) {\n\t\tversion\n\t\tinstanceId\n"
          "\t}\n}\n"},
         {"variables",
          {{"version", version}, {"instance_uuid", uuid}, {"stats", stats}}}})["sidecarUpdate"];
  }

  // Hands back status and document unchecked, so that the case without a policy can look at its
  // errors.
  Json ConfigURL(const std::string& token, int& status) {
    Response r = Gql(plane_->StorageURL(), token,
                     {{"operationName", "ConfigURL"},
                      {"query", "\nquery ConfigURL {\n\tconfig {\n\t\tUrl\n\t\tLabel\n\t}\n}\n"}});
    status = r.status;
    return Json::parse(r.body, nullptr, false);
  }

  // Asks for a new link at each call, signed at the current now_. Tests that check expiry or
  // altered links keep the returned string instead.
  std::string ConfigLink() {
    int status = 0;
    Json doc = ConfigURL(token_, status);
    EXPECT_EQ(status, 200);
    return doc["data"]["config"]["Url"].get<std::string>();
  }

  // `count` ends up in the URL as count=N, which the upload tests alter or override. The label
  // check ties this helper to a token for service 7.
  std::string UploadLink(int64_t instance, int64_t count) {
    Json data = GqlData(
        plane_->StorageURL(),
        {{"operationName", "QueryDataURL"},
         {"query",
          "\nquery QueryDataURL ($instance_id: Int64!, $stat: QueryDataStat!) {\n\tqueryData("
          "instanceID: $instance_id, stat: $stat) {\n\t\tUrl\n\t\tLabel\n\t}\n}\n"},
         {"variables", {{"instance_id", instance}, {"stat", {{"count", count}}}}}});
    EXPECT_TRUE(data["queryData"]["Label"].get<std::string>().starts_with("query-data/7/"));
    return data["queryData"]["Url"].get<std::string>();
  }

  // Takes logMu_, so it must not be called while the test holds that lock; std::mutex is not
  // recursive.
  bool Logged(std::string_view part) {
    std::lock_guard lock(logMu_);
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // schema_ stays empty, meaning no schema file, unless the test sets it before Start copies it
  // into the options.
  std::string dir_, policy_, data_, token_, schema_;
  // A fixed start time in seconds, which moves only when a test adds to it.
  std::atomic<int64_t> now_{1'800'000'000};
  std::unique_ptr<Devplane> plane_;
  std::mutex logMu_;
  std::vector<std::string> log_;
  int temps_ = 0;
};

const char* kUUID1 = "0f5e5a6c-3c1d-4c59-9d0a-6b0e1f2a3b4c";
const char* kUUID2 = "1a2b3c4d-5e6f-4a0b-8c9d-0e1f2a3b4c5d";

TEST_F(DevplaneTest, TokensSignedByOtherSecretsOrMissingAreRefusedEverywhere) {
  Start();
  const std::string foreign = Token(7, "", "another secret");
  const std::string link = ConfigLink();
  // The state URL is built from the agent URL by cutting its last 12 characters, the length of
  // "/agent/query", and adding the new path.
  struct Case {
    std::string method, url;
  } cases[] = {
      {"POST", plane_->AgentURL()},
      {"POST", plane_->StorageURL()},
      {"GET", link},
      {"GET", plane_->AgentURL().substr(0, plane_->AgentURL().size() - 12) + "/devplane/state"}};
  for (const auto& c : cases) {
    // No token, a well-formed token under a foreign secret, and a good one spoiled by an extra
    // character must look the same to the caller: 401.
    for (const std::string& token : {std::string(), foreign, token_ + "x"}) {
      Response r = Http(c.method, c.url, token, {}, c.method == "POST" ? R"({"query":"{a}"})" : "");
      EXPECT_EQ(r.status, 401) << c.method << " " << c.url << " token " << token.size();
    }
  }
}

TEST_F(DevplaneTest, TarvoTokenCommandMakesAcceptedTokens) {
  Start();
  std::string out;
  // The command is given the devplane's own data folder, so both sides sign and check with the
  // secret kept there.
  ASSERT_EQ(RunProgram({TARVO_TARVO_BINARY, "devplane", "token", "--data", data_, "--service-id",
                        "7", "--org-id", "3", "--name", "acme/shop"},
                       out),
            0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Reads the claims without checking the signature; that the signature holds is shown by the
  // accepted update further down.
  auto claims = jwtlib::ParseClaimsUnverified(out);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->UserID, 7);
  EXPECT_EQ(claims->OrgID, 3);
  EXPECT_EQ(claims->UserName, "acme/shop");
  // GqlData sends token_, so from here the update goes out with the command's token.
  token_ = out;
  EXPECT_EQ(SidecarUpdate(kUUID1, 0)["version"], 1);

  // The same command with --secret of another devplane gives a token this one refuses.
  ASSERT_EQ(RunProgram({TARVO_TARVO_BINARY, "devplane", "token", "--secret", "other",
                        "--service-id", "7", "--org-id", "3", "--name", "acme/shop"},
                       out),
            0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(Gql(plane_->AgentURL(), out, {{"query", "mutation{__typename}"}}).status, 401);
  // A key that is not 32 bytes of base64 is refused.
  EXPECT_NE(RunProgram({TARVO_TARVO_BINARY, "devplane", "token", "--secret", "s", "--service-id",
                        "7", "--org-id", "3", "--name", "a/b", "--encryption-key", "c2hvcnQ="},
                       out),
            0);
  // The secret is kept with mode 0600 and reused.
  struct stat st {};
  ASSERT_EQ(stat((data_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LoadOrCreateSecret(data_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, plane_->Secret());
}

TEST_F(DevplaneTest, AgentServiceAssignsInstancesKeepsSchemasAndReports) {
  Start();
  Json first =
      SidecarUpdate(kUUID1, 0, {{"total", 3}, {"error", 0}, {"blocked", 2}, {"modified", 0}});
  EXPECT_EQ(first, (Json{{"version", 1}, {"instanceId", 1}}));
  EXPECT_EQ(SidecarUpdate(kUUID2, 1)["instanceId"], 2);
  // Cuts the last digit "c" off the 36 characters and puts "C" there. It must count as the first
  // instance and not get id 3.
  EXPECT_EQ(SidecarUpdate(std::string(kUUID1).substr(0, 35) + "C", 1)["instanceId"], 1)
      << "UUIDs compare in canonical form";

  const Json addSchema = {
      {"operationName", "SidecarAddSchema"},
      {"query",
       "\nmutation SidecarAddSchema ($schemaStr: String!) {\n\tsidecarAddSchema(schemaStr: "
       "$schemaStr) {\n\t\tid\n\t\thash\n\t\tversion\n\t}\n}\n"},
      {"variables", {{"schemaStr", "type Query { a: Int }"}}}};
  Json s1 = GqlData(plane_->AgentURL(), addSchema)["sidecarAddSchema"];
  EXPECT_EQ(s1["id"], 1);
  EXPECT_EQ(s1["version"], 1);
  EXPECT_EQ(s1["hash"].get<std::string>().size(), 64u);
  // Adding the same text again gives back the same id, hash and version, where a different text
  // gets version 2.
  EXPECT_EQ(GqlData(plane_->AgentURL(), addSchema)["sidecarAddSchema"], s1);
  Json other = addSchema;
  other["variables"]["schemaStr"] = "type Query { b: Int }";
  EXPECT_EQ(GqlData(plane_->AgentURL(), other)["sidecarAddSchema"]["version"], 2);

  Json report = GqlData(
      plane_->AgentURL(),
      {{"operationName", "SidecarInstanceReportError"},
       {"query",
        "\nmutation SidecarInstanceReportError ($instance_uuid: UUID!, $instance_report: "
        "ServiceInstanceReport!) {\n\tsidecarInstanceReportError(instanceUUID: $instance_uuid, "
        "report: $instance_report)\n}\n"},
       {"variables", {{"instance_uuid", kUUID2}, {"instance_report", {{"error", "boom"}}}}}});
  EXPECT_EQ(report["sidecarInstanceReportError"], true);

  Json state = Json::parse(plane_->State());
  ASSERT_EQ(state["instances"].size(), 2u);
  // The update with the upper-case UUID came later, with null stats and version 1. So the counts
  // of the first report survive a null, while lastVersion moves from 0 to 1.
  EXPECT_EQ(state["instances"][0]["stats"]["blocked"], 2);
  EXPECT_EQ(state["instances"][0]["lastVersion"], 1);
  EXPECT_EQ(state["schemas"].size(), 2u);
  EXPECT_EQ(state["errors"][0]["error"], "boom");
  // The error was reported under kUUID2 and is filed under the id that UUID received.
  EXPECT_EQ(state["errors"][0]["instanceId"], 2);
  // The state endpoint shows the same with a token.
  Response r =
      Http("GET", plane_->AgentURL().substr(0, plane_->AgentURL().size() - 12) + "/devplane/state",
           token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body)["instances"].size(), 2u);
}

TEST_F(DevplaneTest, MalformedAndHostileRequestsGetErrorsNotCrashes) {
  Start();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepQuery = "{" + std::string(5000, 'a') + "}";
  // The status depends on how far a request gets. One that cannot be parsed, names no single
  // operation or uses the wrong transport gets 400; one that fails against the schema or its
  // argument types gets 200 with an error in the body. Messages are sought in the raw JSON, which
  // is why their quotes carry a backslash.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"not json", 400, "not a GraphQL request"},
      {deep, 400, "not a GraphQL request"},
      {R"({"query": 5})", 400, "no query"},
      {R"({"query": "mutation {"})", 400, "Syntax Error"},
      {Json{{"query", "mutation { sidecarUpdate(version: " + std::string(3000, '[') + "1" +
                          std::string(3000, ']') + ") { version } }"}}
           .dump(),
       400, "nesting is too deep"},
      {R"({"query": "mutation { nope }"})", 200, R"(Cannot query field \"nope\")"},
      {R"({"query": "mutation { sidecarUpdate(version: 1, instanceUUID: \"x\") { version } }"})",
       200, "must be a UUID"},
      {R"({"query": "mutation($v: Int64!) { sidecarUpdate(version: $v, instanceUUID: \"0f5e5a6c-3c1d-4c59-9d0a-6b0e1f2a3b4c\") { version secret } }", "variables": {"v": 1}})",
       200, R"(Cannot query field \"secret\")"},
      {R"({"query": "query A { __typename } query B { __typename }"})", 400,
       "Must provide operation name"},
      {R"({"query": "subscription { onSidecarUpdate { version } }"})", 400, "websocket"},
      {R"({"query": "mutation { sidecarUpdate(version: 1e999, instanceUUID: \"x\") { version } }"})",
       200, "must be an Int64"},
  };
  for (const auto& c : cases) {
    Response r = Http("POST", plane_->AgentURL(), token_, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body.substr(0, 300);
  }
  // A body over the limit is refused before it is read.
  Response big = Http("POST", plane_->AgentURL(), token_, {}, std::string(9u << 20, ' '));
  EXPECT_EQ(big.status, 413);
  // The service still answers.
  EXPECT_EQ(SidecarUpdate(kUUID1, 0)["instanceId"], 1);
}

TEST_F(DevplaneTest, ConfigURLWithoutPolicyIsMissingObject) {
  Start(false);
  int status = 0;
  Json doc = ConfigURL(token_, status);
  // A missing policy is a GraphQL error, so the HTTP status is still 200.
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(doc.contains("errors"));
  EXPECT_NE(doc["errors"][0]["message"].get<std::string>().find("storage: object doesn't exist"),
            std::string::npos);
  // Version 0 means no policy has been loaded yet; registering works all the same.
  EXPECT_EQ(SidecarUpdate(kUUID1, 0)["version"], 0);
  // The policy appears: version 1 and a document to download.
  WritePolicy(R"({"service":{}})");
  // The poll interval is zero in this test, so the new file is noticed when CheckPolicy is called.
  EXPECT_TRUE(plane_->CheckPolicy());
  EXPECT_EQ(plane_->Version(), 1);
  Response r = Http("GET", ConfigLink(), token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"service":{}})");
}

TEST_F(DevplaneTest, SignedConfigURLIsCheckedAndExpires) {
  Start();
  const std::string link = ConfigLink();
  EXPECT_NE(link.find("/o/service-configs/7.json?expires="), std::string::npos) << link;
  Response ok = Http("GET", link, token_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"service":{"pollingIntervalProfile":5}})");

  std::string tampered = link;
  // Picks '1' or '0' depending on the present character, so the link differs whatever it ended
  // with.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherPath = link;
  otherPath.replace(otherPath.find("/7.json"), 7, "/8.json");
  std::string longer = link;
  // Puts a 9 in front of the expiry digits, 8 characters after the start of "expires=". The time
  // then lies far in the future, yet the answer must be 403, since the signature covers the
  // expiry.
  longer.replace(longer.find("expires=") + 8, 0, "9");
  for (const auto& bad : {tampered, otherPath, longer, link.substr(0, link.find('?'))}) {
    Response r = Http("GET", bad, token_);
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_NE(r.body.find("<Error><Code>"), std::string::npos);
  }
  // Another service's token cannot fetch this service's object.
  EXPECT_EQ(Http("GET", link, Token(8)).status, 403);
  // After the lifetime the URL is refused.
  now_ += 901;
  Response expired = Http("GET", link, token_);
  EXPECT_EQ(expired.status, 400);
  EXPECT_NE(expired.body.find("ExpiredToken"), std::string::npos);
}

TEST_F(DevplaneTest, CustomerSuppliedKeyIsRequiredAndChecked) {
  Start();
  // AES-256 takes a key of 32 bytes.
  const std::string key(32, 'k');
  const std::string keyText = Base64(key);
  // The key travels inside the token, so token_ must be replaced before the link is requested and
  // fetched.
  token_ = Token(7, keyText);
  const std::string link = ConfigLink();
  // Takes the hash separately from the key, so that a case can pair a key with a hash that does
  // not belong to it.
  auto headers = [](const std::string& k, const std::string& sha) {
    return std::vector<std::string>{"x-goog-encryption-algorithm: AES256",
                                    "x-goog-encryption-key: " + k,
                                    "x-goog-encryption-key-sha256: " + sha};
  };
  const std::string wrong = Base64(std::string(32, 'w'));
  // Missing, undecodable or inconsistent headers give 400. The one 403 is for a key whose own hash
  // is right but which is not the key in the token.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 400},
      {{"x-goog-encryption-algorithm: AES256", "x-goog-encryption-key: " + keyText}, 400},
      {headers(keyText, Base64(Sha256(key))), 200},
      {headers(wrong, Base64(Sha256(std::string(32, 'w')))), 403},
      {headers(keyText, Base64(Sha256("other"))), 400},
      {headers("not base64!", Base64(Sha256(key))), 400},
  };
  for (const auto& c : cases) {
    Response r = Http("GET", link, token_, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers.back());
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"service":{"pollingIntervalProfile":5}})");
    }
  }
}

TEST_F(DevplaneTest, ResumableUploadStoresTheFileWithItsCount) {
  Start();
  // The URL says count 9 and the start request below says 5; the different numbers show which one
  // is stored.
  const std::string link = UploadLink(4, 9);
  // Opening needs the start header.
  EXPECT_EQ(Http("POST", link, token_, {"Content-Length: 0"}, "").status, 400);
  Response start =
      Http("POST", link, token_, {"X-Goog-Resumable: start", "x-goog-meta-count: 5"}, "");
  ASSERT_EQ(start.status, 201);
  const std::string session = start.headers["location"];
  ASSERT_NE(session.find("/upload/"), std::string::npos);
  // "/upload/" is 8 characters long, so what remains after it is the id, which must have 64.
  EXPECT_EQ(session.size() - session.find("/upload/") - 8, 64u) << "an unguessable session id";

  std::string file;
  // Twenty different letters, 'a' to 't', so a chunk stored at the wrong place or twice would show
  // in the final comparison.
  for (int i = 0; i < 20; ++i) file.push_back(static_cast<char>('a' + i));
  auto chunk = [&](const std::string& range, const std::string& body) {
    return Http("PUT", session, token_, {"Content-Range: " + range}, body);
  };
  Response first = chunk("bytes 0-9/20", file.substr(0, 10));
  EXPECT_EQ(first.status, 308);
  EXPECT_EQ(first.headers["range"], "bytes=0-9");
  // Bytes 0 to 9 are stored at this point, so the next valid range is 10-19/20. The last two cases
  // have a malformed total and an unknown unit.
  struct Bad {
    std::string range, body;
  } bad[] = {{"bytes 15-19/20", file.substr(15)},   // gap
             {"bytes 0-9/20", file.substr(0, 10)},  // resend of stored bytes
             {"bytes 10-19/21", file.substr(10)},   // another total
             {"bytes 10-14/20", file.substr(10)},   // length differs from the range
             {"bytes 10-29/30x", file.substr(10)}, {"items 10-19/20", file.substr(10)}};
  for (const auto& b : bad) EXPECT_EQ(chunk(b.range, b.body).status, 400) << b.range;
  // Without a token or with another service's token the session is closed to the caller.
  EXPECT_EQ(Http("PUT", session, "", {"Content-Range: bytes 10-19/20"}, file.substr(10)).status,
            401);
  EXPECT_EQ(
      Http("PUT", session, Token(8), {"Content-Range: bytes 10-19/20"}, file.substr(10)).status,
      403);
  // A range of "*" with an empty body asks for progress. It still reports 0-9, so none of the
  // refused chunks stored anything; after the last chunk the same question gets 200.
  Response status = chunk("bytes */20", "");
  EXPECT_EQ(status.status, 308);
  EXPECT_EQ(status.headers["range"], "bytes=0-9");
  EXPECT_EQ(chunk("bytes 10-19/20", file.substr(10)).status, 200);
  EXPECT_EQ(chunk("bytes */20", "").status, 200);

  Json state = Json::parse(plane_->State());
  ASSERT_EQ(state["uploads"].size(), 1u);
  const std::string object = state["uploads"][0]["path"];
  EXPECT_EQ(state["uploads"][0]["count"], 5) << "the metadata header wins over the URL's count";
  EXPECT_EQ(state["uploads"][0]["instanceId"], 4);
  // The stored bytes lie in the data folder under the path that the state reports, with their
  // metadata beside them in a file with ".json" added.
  std::ifstream stored(data_ + "/" + object, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), file);
  std::ifstream meta(data_ + "/" + object + ".json");
  EXPECT_EQ(Json::parse(meta)["count"], 5);
}

TEST_F(DevplaneTest, SinglePutUploadAndSignatureChecks) {
  Start();
  const std::string link = UploadLink(4, 9);
  Response put = Http("PUT", link, token_, {"Content-Type: application/octet-stream"}, "rows");
  EXPECT_EQ(put.status, 200);
  Json state = Json::parse(plane_->State());
  ASSERT_EQ(state["uploads"].size(), 1u);
  EXPECT_EQ(state["uploads"][0]["count"], 9) << "without the header the URL's count holds";
  EXPECT_EQ(state["uploads"][0]["size"], 4);

  std::string recount = link;
  // Changes or removes the count in the signed URL. Both must give 403, as otherwise a client
  // could report another count than the one it asked a URL for.
  recount.replace(recount.find("count=9"), 7, "count=8");
  std::string missing = link;
  missing.replace(missing.find("count=9&"), 8, "");
  for (const auto& bad : {recount, missing}) {
    EXPECT_EQ(Http("PUT", bad, token_, {}, "rows").status, 403) << bad;
  }
  EXPECT_EQ(Http("PUT", link, "", {}, "rows").status, 401);
  // The signature is good here; the negative count in the header is what gets refused.
  EXPECT_EQ(Http("PUT", link, token_, {"x-goog-meta-count: -1"}, "rows").status, 400);
  // An upload URL is not a download URL.
  EXPECT_EQ(Http("GET", link, token_).status, 404);
  now_ += 901;
  EXPECT_EQ(Http("PUT", link, token_, {}, "rows").status, 400);
}

TEST_F(DevplaneTest, PolicyChangesBumpTheVersionAndBrokenOnesAreRefused) {
  Start();
  EXPECT_EQ(plane_->Version(), 1);
  EXPECT_FALSE(plane_->CheckPolicy()) << "unchanged";
  const std::string before = Http("GET", ConfigLink(), token_).body;
  // Text that does not parse, JSON with a value of the wrong type, and an empty file. After each
  // one the version stays 1 and the earlier document is still served.
  for (const char* broken : {"{", R"({"service": {"pollingIntervalProfile": "x"}})", ""}) {
    WritePolicy(broken);
    EXPECT_FALSE(plane_->CheckPolicy()) << broken;
    EXPECT_EQ(plane_->Version(), 1);
    EXPECT_EQ(Http("GET", ConfigLink(), token_).body, before);
  }
  EXPECT_TRUE(Logged("refused"));
  WritePolicy(R"({"service":{"pollingIntervalProfile":9}})");
  EXPECT_TRUE(plane_->CheckPolicy());
  EXPECT_EQ(plane_->Version(), 2);
  // The instance reports version 1 and learns of version 2 from the answer.
  EXPECT_EQ(SidecarUpdate(kUUID1, 1)["version"], 2);
  // No secret reached the log.
  std::lock_guard lock(logMu_);
  for (const auto& l : log_) {
    EXPECT_EQ(l.find(plane_->Secret()), std::string::npos) << l;
    EXPECT_EQ(l.find(token_), std::string::npos) << l;
  }
}

TEST_F(DevplaneTest, SchemaFileFillsTheSchemaOfPoliciesWithoutOne) {
  // Set before Start, which copies the path into the options.
  schema_ = dir_ + "/schema.graphql";
  std::ofstream(schema_) << "type Query { a: Int }";
  Start();
  Json served = Json::parse(Http("GET", ConfigLink(), token_).body);
  EXPECT_EQ(served["service"]["configSchemaStr"], "type Query { a: Int }");
  EXPECT_EQ(served["service"]["pollingIntervalProfile"], 5);
  WritePolicy(R"({"service":{"configSchemaStr":"type Query { own: Int }"}})");
  ASSERT_TRUE(plane_->CheckPolicy());
  // A policy with a schema of its own is served exactly as written; the file does not replace it.
  EXPECT_EQ(Http("GET", ConfigLink(), token_).body,
            R"({"service":{"configSchemaStr":"type Query { own: Int }"}})");
}

// `why` is set when the result is false, and then points to a string literal, so the caller may
// keep it.
bool NodeAvailable(const char*& why) {
  std::string out;
  if (RunProgram({"node", "--version"}, out) != 0) {
    why = "node is not installed";
    return false;
  }
  if (!fs::exists(fs::path(TARVO_NODE_MODULES) / "subscriptions-transport-ws")) {
    why = "tests/node/node_modules is missing (run scripts/install-deps.sh)";
    return false;
  }
  return true;
}

// Accepts exactly "true"; CI=1 does not count. The subscription tests fail in CI when the client
// is unavailable, where elsewhere they are skipped.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Expects one JSON object per line from subscribe.cjs. After a timeout it returns null, so the
// caller's comparison fails too instead of reading a stale event.
Json NextEvent(Child& node, const char* waitingFor) {
  bool ok = false;
  std::string line = node.ReadLine(std::chrono::seconds(20), ok);
  EXPECT_TRUE(ok) << "no event from the graphql-ws client while waiting for " << waitingFor;
  return ok ? Json::parse(line, nullptr, false) : Json();
}

TEST_F(DevplaneTest, SubscriptionClientGetsNoticesOfNewPolicyVersions) {
  const char* why = nullptr;
  if (!NodeAvailable(why)) {
    if (InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Start();
  // The instance registers first, so its id is known for the subscription's token.
  EXPECT_EQ(SidecarUpdate(kUUID1, 1)["instanceId"], 1);
  std::string ws = plane_->AgentURL();
  ws.replace(0, 4, "ws");
  Child node;
  Spawn({"node", std::string(TARVO_DEVPLANE_TEST_DIR) + "/subscribe.cjs", TARVO_NODE_MODULES, ws,
         token_},
        node, false);
  EXPECT_EQ(NextEvent(node, "connected")["event"], "connected");
  // "connected" is not enough, since the subscription starts after it. A policy change made
  // earlier could pass before anyone is there to be told.
  ASSERT_TRUE(plane_->WaitSubscriptions(1, std::chrono::seconds(20)))
      << "the subscription did not start";

  WritePolicy(R"({"service":{"pollingIntervalProfile":6}})");
  ASSERT_TRUE(plane_->CheckPolicy());
  Json data = NextEvent(node, "the first notice");
  EXPECT_EQ(data["event"], "data");
  EXPECT_EQ(data["result"]["data"]["onSidecarUpdate"], (Json{{"version", 2}, {"instanceId", 1}}));

  // The version was 2 before this. A notice or version for the broken text would show up as the
  // next event or as a 4 below, where 3 is expected.
  WritePolicy("{ broken");
  EXPECT_FALSE(plane_->CheckPolicy());
  WritePolicy(R"({"service":{"pollingIntervalProfile":7}})");
  ASSERT_TRUE(plane_->CheckPolicy());
  data = NextEvent(node, "the second notice");
  EXPECT_EQ(data["result"]["data"]["onSidecarUpdate"]["version"], 3)
      << "the broken policy made no version and no notice";
  // Ends the client without a closing handshake; the devplane must notice the lost connection and
  // drop the subscription by itself.
  node.Kill();
  EXPECT_TRUE(plane_->WaitSubscriptions(0, std::chrono::seconds(20)));
}

TEST_F(DevplaneTest, WatcherPicksUpEditsOfThePolicyFile) {
  const char* why = nullptr;
  if (!NodeAvailable(why)) {
    if (InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // With a 10 ms interval the devplane checks the file itself, so this test does not call
  // CheckPolicy.
  Start(true, std::chrono::milliseconds(10));
  std::string ws = plane_->AgentURL();
  ws.replace(0, 4, "ws");
  Child node;
  Spawn({"node", std::string(TARVO_DEVPLANE_TEST_DIR) + "/subscribe.cjs", TARVO_NODE_MODULES, ws,
         token_},
        node, false);
  EXPECT_EQ(NextEvent(node, "connected")["event"], "connected");
  ASSERT_TRUE(plane_->WaitSubscriptions(1, std::chrono::seconds(20)));
  // The watcher may or may not see this text before it is overwritten. Either way the next version
  // is 2, because a refused policy does not use up a number.
  WritePolicy("not a policy");
  WritePolicy(R"({"rateLimit":{}})");
  Json data = NextEvent(node, "the notice of the edit");
  EXPECT_EQ(data["result"]["data"]["onSidecarUpdate"], (Json{{"version", 2}, {"instanceId", 0}}))
      << "no instance has registered with this token yet";
  EXPECT_EQ(Http("GET", ConfigLink(), token_).body, R"({"rateLimit":{}})");
}

TEST_F(DevplaneTest, SubscriptionWithoutValidTokenIsRefused) {
  const char* why = nullptr;
  if (!NodeAvailable(why)) {
    if (InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  Start();
  std::string ws = plane_->AgentURL();
  ws.replace(0, 4, "ws");
  for (const std::string& token : {std::string(), Token(7, "", "another secret")}) {
    // Declared inside the loop, so each client is killed before the next one starts.
    Child node;
    Spawn({"node", std::string(TARVO_DEVPLANE_TEST_DIR) + "/subscribe.cjs", TARVO_NODE_MODULES, ws,
           token},
          node, false);
    // The client can open the websocket without a valid token and learns of the refusal as a
    // connection error event.
    Json event = NextEvent(node, "the refusal");
    EXPECT_EQ(event["event"], "connection_error") << event.dump();
  }
  // A bad token on the upgrade itself is refused with 401.
  Response r =
      Http("GET", plane_->AgentURL(), "bad",
           {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Protocol: graphql-ws"});
  EXPECT_EQ(r.status, 401);
}

TEST_F(DevplaneTest, CommandPrintsReadyLineAndStopsOnSignal) {
  WritePolicy(R"({"service":{}})");
  Child child;
  // Port 0 lets the system choose a free port, so the addresses have to be read from the ready
  // line. Start is not used here, and plane_ stays null.
  Spawn({TARVO_TARVO_BINARY, "devplane", "--listen", "127.0.0.1:0", "--policy", policy_, "--data",
         data_},
        child, true);
  bool ok = false;
  const std::string line = child.ReadLine(std::chrono::seconds(20), ok);
  ASSERT_TRUE(ok) << "no ready line";
  Json ready = Json::parse(line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << line;
  const std::string agent = ready["agent"];
  EXPECT_TRUE(agent.starts_with("http://127.0.0.1:") && agent.ends_with("/agent/query")) << line;
  EXPECT_TRUE(ready["storage"].get<std::string>().ends_with("/query"));
  EXPECT_FALSE(ready["listen"].get<std::string>().ends_with(":0"));
  // A token made from the same data folder is accepted by the running command.
  auto secret = LoadOrCreateSecret(data_);
  ASSERT_TRUE(secret.ok());
  auto token = MakeServiceToken(*secret, {1, 1, "a/b", "", 0});
  ASSERT_TRUE(token.ok());
  Response r = Http("POST", ready["storage"].get<std::string>(), *token, {},
                    R"({"query":"{ __typename }"})");
  EXPECT_EQ(r.status, 200);
  // SIGTERM must lead to an orderly exit with status 0; a process ended by the signal itself would
  // fail WIFEXITED.
  kill(child.pid, SIGTERM);
  int status = 0;
  waitpid(child.pid, &status, 0);
  // Already reaped above, so Child's destructor must leave this pid alone.
  child.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarvo::devplane
