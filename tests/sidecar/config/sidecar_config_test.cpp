/*
 * Checks how the sidecar's settings are read from environment variables and how they are written
 * back out as JSON. The fixture first clears the variables with the TARVO_ prefix, so a test sees
 * the built-in defaults plus what it sets itself through an EnvGuard. The loading tests then
 * compare single fields, or the exact error text when a value does not parse. The dump tests take
 * a loaded configuration through both AppendJSON and ToJSON, and check that secrets stay out and
 * that the two forms agree.
 */
#include "sidecar/config/sidecar_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "libs/configload/env_guard.h"
#include "libs/json/json.h"

// Declared at global scope because POSIX leaves this declaration to the program; inside the
// namespace it would name a different variable and fail to link.
extern char** environ;

namespace tarvo::sidecar {
namespace {

using tarvo::testing::EnvGuard;

// Each test starts from an environment without TARVO_ variables.
class SidecarConfigTest : public ::testing::Test {
 protected:
  // Names are collected before the first Unset, because removing a variable may shift the entries
  // of environ under the loop. An entry reads NAME=value, so "TARVO_ENABLE=false" is kept as
  // "TARVO_ENABLE".
  void SetUp() override {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // Searching backwards from position 0 can only match at the start, so a variable with TARVO_
      // further inside its name or value is left alone.
      if (entry.rfind("TARVO_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) env_.Unset(n);
  }

  // A failed load is recorded as a non-fatal failure, since ASSERT cannot be used in a function
  // that returns a value. The caller then goes on with a default-constructed configuration instead
  // of reading a missing result.
  SidecarConfig load() {
    auto r = LoadSidecarConfig();
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : SidecarConfig{};
  }

  // Held by the fixture, so one guard covers both the clearing in SetUp and the variables a test
  // body sets.
  EnvGuard env_;
};

TEST_F(SidecarConfigTest, DefaultsAndBuiltinEndpoints) {
  SidecarConfig c = load();
  EXPECT_EQ(c.DeploymentEnv, "");
  EXPECT_EQ(c.LogType, "");
  EXPECT_TRUE(c.SidecarEnable);
  EXPECT_EQ(c.ListenPort, "80");
  EXPECT_EQ(c.EgressURL, "");
  EXPECT_EQ(c.ServiceURL, kAgentEndpoint);
  EXPECT_EQ(c.StorageURL, kStorageEndpoint);
  EXPECT_EQ(c.ServiceToken, "");
  EXPECT_EQ(c.GraphQLRoute, "/query");
  EXPECT_EQ(c.GraphQLPlaygroundRoute, "");
  EXPECT_EQ(c.PassThroughURL, "");
  EXPECT_FALSE(c.GatewayEnable);
  EXPECT_EQ(c.QueryDataBatch.MaxCount, 30);
  EXPECT_EQ(c.QueryDataBatch.MaxTime, 30 * kSecond);
  EXPECT_EQ(c.PostProcess.QueueBuffer, 5000);
  EXPECT_EQ(c.PostProcess.WorkerCount, 1);
  EXPECT_EQ(c.SchemaFetch.IntrospectionFile, "");
  EXPECT_EQ(c.UploadMaxTries, 5);
  // 8 MiB, that is 8 * 1024 * 1024.
  EXPECT_EQ(c.UploadChunkSize, 8388608);
  EXPECT_EQ(c.WorkersNumber, 10);
  EXPECT_EQ(c.SidecarJWTSecret, "");
  // Only the path is pinned, not the host: "/agent/query" is 12 characters and "/query" below is
  // 6. An endpoint shorter than that would make the subtraction wrap and substr throw.
  EXPECT_EQ(std::string(kAgentEndpoint).substr(std::string(kAgentEndpoint).size() - 12),
            "/agent/query");
  EXPECT_EQ(std::string(kStorageEndpoint).substr(std::string(kStorageEndpoint).size() - 6),
            "/query");
}

// The values differ from the defaults checked above, so a variable that is ignored cannot pass by
// accident. For example "1m30s" must give 90 seconds where the default is 30.
TEST_F(SidecarConfigTest, EveryEnvironmentName) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const SidecarConfig&)> applied;
  };
  const Case cases[] = {
      {"TARVO_DEPLOYMENT_ENV", "prod", [](auto& c) { return c.DeploymentEnv == "prod"; }},
      {"TARVO_LOG_TYPE", "json", [](auto& c) { return c.LogType == "json"; }},
      {"TARVO_ENABLE", "false", [](auto& c) { return !c.SidecarEnable; }},
      {"TARVO_LISTEN_PORT", "8080", [](auto& c) { return c.ListenPort == "8080"; }},
      {"TARVO_EGRESS_URL", "http://e", [](auto& c) { return c.EgressURL == "http://e"; }},
      {"TARVO_SERVICE_URL", "http://s", [](auto& c) { return c.ServiceURL == "http://s"; }},
      {"TARVO_STORAGE_URL", "http://st", [](auto& c) { return c.StorageURL == "http://st"; }},
      {"TARVO_SERVICE_TOKEN", "tok", [](auto& c) { return c.ServiceToken == "tok"; }},
      {"TARVO_GRAPHQL_ROUTE", "/gql", [](auto& c) { return c.GraphQLRoute == "/gql"; }},
      {"TARVO_GRAPHQL_PLAYGROUND_ROUTE", "/pg",
       [](auto& c) { return c.GraphQLPlaygroundRoute == "/pg"; }},
      {"TARVO_PASS_THROUGH_URL", "http://p",
       [](auto& c) { return c.PassThroughURL == "http://p"; }},
      {"TARVO_GATEWAY_ENABLE", "1", [](auto& c) { return c.GatewayEnable; }},
      {"TARVO_QUERYDATABATCH_MAX_COUNT", "100",
       [](auto& c) { return c.QueryDataBatch.MaxCount == 100; }},
      {"TARVO_QUERYDATABATCH_MAX_TIME", "1m30s",
       [](auto& c) { return c.QueryDataBatch.MaxTime == 90 * kSecond; }},
      {"TARVO_POSTPROCESS_QUEUE_BUFFER", "10",
       [](auto& c) { return c.PostProcess.QueueBuffer == 10; }},
      {"TARVO_POSTPROCESS_WORKER_COUNT", "4",
       [](auto& c) { return c.PostProcess.WorkerCount == 4; }},
      {"TARVO_SCHEMAFETCH_INTROSPECTION_FILE", "/tmp/i.json",
       [](auto& c) { return c.SchemaFetch.IntrospectionFile == "/tmp/i.json"; }},
      {"TARVO_UPLOAD_MAX_TRIES", "2", [](auto& c) { return c.UploadMaxTries == 2; }},
      {"TARVO_UPLOAD_CHUNK_SIZE", "262144", [](auto& c) { return c.UploadChunkSize == 262144; }},
      {"TARVO_WORKERS_NUMBER", "3", [](auto& c) { return c.WorkersNumber == 3; }},
      {"TARVO_SIDECAR_JWT_SECRET", "s3", [](auto& c) { return c.SidecarJWTSecret == "s3"; }},
  };
  for (const auto& c : cases) {
    // A guard per iteration keeps a case's variable from reaching the next one.
    EnvGuard one;
    one.Set(c.name, c.value);
    EXPECT_TRUE(c.applied(load())) << c.name;
  }
}

// The wrong names carry distinct values, so a failure shows which one was picked up: 7, 8 or 9
// instead of 30.
TEST_F(SidecarConfigTest, NamesNeedThePrefix) {
  env_.Set("QUERYDATABATCH_MAX_COUNT", "7");
  env_.Set("MAX_COUNT", "8");
  env_.Set("SERVICE_URL", "http://unprefixed");
  env_.Set("TARVO_MAX_COUNT", "9");  // the nested record's prefix is missing
  SidecarConfig c = load();
  EXPECT_EQ(c.QueryDataBatch.MaxCount, 30);
  EXPECT_EQ(c.ServiceURL, kAgentEndpoint);

  // The wrong names are still set here, so 100 shows that the full name alone decides.
  env_.Set("TARVO_QUERYDATABATCH_MAX_COUNT", "100");
  EXPECT_EQ(load().QueryDataBatch.MaxCount, 100);
}

// A variable that is set but empty counts as unset. The URLs keep their built-in endpoints, and
// the number and the boolean load without a parse error.
TEST_F(SidecarConfigTest, EmptyVariablesKeepEarlierLayers) {
  env_.Set("TARVO_SERVICE_URL", "");
  env_.Set("TARVO_STORAGE_URL", "");
  env_.Set("TARVO_QUERYDATABATCH_MAX_COUNT", "");
  env_.Set("TARVO_ENABLE", "");
  SidecarConfig c = load();
  EXPECT_EQ(c.ServiceURL, kAgentEndpoint);
  EXPECT_EQ(c.StorageURL, kStorageEndpoint);
  EXPECT_EQ(c.QueryDataBatch.MaxCount, 30);
  EXPECT_TRUE(c.SidecarEnable);
}

// Error texts are compared whole and follow the wording of Go's strconv and time packages. A bare
// "30" is refused as a duration because it has no unit, and "1d" because days are not a known
// unit.
TEST_F(SidecarConfigTest, BadValuesFailLoading) {
  struct Case {
    const char* name;
    const char* value;
    std::string want;
  };
  const Case cases[] = {
      {"TARVO_ENABLE", "yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"TARVO_GATEWAY_ENABLE", "on", R"(strconv.ParseBool: parsing "on": invalid syntax)"},
      {"TARVO_WORKERS_NUMBER", "ten", R"(strconv.Atoi: parsing "ten": invalid syntax)"},
      {"TARVO_POSTPROCESS_QUEUE_BUFFER", "5e3", R"(strconv.Atoi: parsing "5e3": invalid syntax)"},
      {"TARVO_QUERYDATABATCH_MAX_TIME", "30", R"(time: missing unit in duration "30")"},
      {"TARVO_QUERYDATABATCH_MAX_TIME", "1d", R"(time: unknown unit "d" in duration "1d")"},
  };
  for (const auto& c : cases) {
    EnvGuard one;
    one.Set(c.name, c.value);
    auto r = LoadSidecarConfig();
    // Must be fatal, as the next line reads the error, which a successful load does not have.
    ASSERT_FALSE(r.ok()) << c.name << "=" << c.value;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(SidecarConfigTest, DumpNeverHoldsSecrets) {
  env_.Set("TARVO_SERVICE_TOKEN", "token-marker-1");
  env_.Set("TARVO_SIDECAR_JWT_SECRET", "secret-marker-2");
  SidecarConfig c = load();
  // Without these two checks the searches below would also pass if the secrets had never been
  // loaded.
  ASSERT_EQ(c.ServiceToken, "token-marker-1");
  ASSERT_EQ(c.SidecarJWTSecret, "secret-marker-2");

  std::string compact;
  c.AppendJSON(compact);
  std::ostringstream pretty;
  json::PrefixPrettyWriter(pretty, "config", c.ToJSON());
  // Both values contain "marker", so one search covers them; the member names must be absent too,
  // not just blanked.
  for (const std::string& text : {compact, pretty.str()}) {
    EXPECT_EQ(text.find("marker"), std::string::npos) << text;
    EXPECT_EQ(text.find("ServiceToken"), std::string::npos) << text;
    EXPECT_EQ(text.find("SidecarJWTSecret"), std::string::npos) << text;
  }
}

// The endpoints are replaced so that the expected text does not depend on the built-in ones.
TEST_F(SidecarConfigTest, DumpShape) {
  SidecarConfig c = load();
  c.ServiceURL = "https://agent.example/agent/query";
  c.StorageURL = "https://storage.example/query?a=1&b=<2>";
  // Durations are written as text with a unit, so 1500 milliseconds become "1.5s".
  c.QueryDataBatch.MaxTime = 1500 * kMillisecond;
  std::string compact;
  c.AppendJSON(compact);
  // Comparing the whole string also pins the order of the members, which the parsed comparison
  // below cannot see.
  EXPECT_EQ(compact, R"({"DeploymentEnv":"","LogType":"","SidecarEnable":true,"ListenPort":"80",)"
                     R"("EgressURL":"","ServiceURL":"https://agent.example/agent/query",)"
                     R"("StorageURL":"https://storage.example/query?a=1\u0026b=\u003c2\u003e",)"
                     R"("GraphQLRoute":"/query","GraphQLPlaygroundRoute":"","PassThroughURL":"",)"
                     R"("GatewayEnable":false,"QueryDataBatch":{"MaxCount":30,"MaxTime":"1.5s"},)"
                     R"("PostProcess":{"QueueBuffer":5000,"WorkerCount":1},)"
                     R"("SchemaFetch":{"IntrospectionFile":""},"UploadMaxTries":5,)"
                     R"("UploadChunkSize":8388608,"WorkersNumber":10})");
  // The DOM form holds the same members (its objects sort their keys).
  EXPECT_EQ(nlohmann::json::parse(compact), c.ToJSON());
}

}  // namespace
}  // namespace tarvo::sidecar
