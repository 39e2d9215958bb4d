// `tarvo querydata encode`: records as JSON lines into the uploaded file,
// read back by independent readers; bad lines are named.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "libs/parquetlib/readers.h"
#include "sidecar/querydata/querydata.h"

namespace tarvo::cli {
namespace {

using nlohmann::json;
using parquet::testing::ReadBack;
using parquet::testing::TempDir;
using parquet::testing::WriteTemp;

struct Outcome {
  int code;
  std::string err;
};

// Gives an empty string when the file cannot be opened, so callers cannot tell a missing file from
// an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// args go through the shell; the tests only use plain paths.
Outcome run(const std::string& args) {
  const std::string program = std::string(TARVO_BINARY_DIR) + "/tools/tarvo/tarvo";
  EXPECT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  // The directory has to exist before the command starts, because the shell opens the redirected
  // stderr file there first.
  std::filesystem::create_directories(TempDir());
  const std::string err = (TempDir() / "stderr").string();
  // Every call overwrites the same stderr file, so its text is read into the Outcome before the
  // next run.
  const std::string cmd = program + " querydata " + args + " </dev/null 2>" + err;
  const int status = std::system(cmd.c_str());
  return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(err)};
}

// Builds a record whose id, trace id and parse time depend on i, so swapped or duplicated rows
// show up: record 1 has id 101, "trace-1" and 11.
sidecar::querydata::QueryDataInput record(int i) {
  sidecar::querydata::QueryDataInput q;
  q.Id = std::to_string(100 + i);
  q.TraceId = "trace-" + std::to_string(i);
  q.ObservedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797405610500));
  q.Status = "PASSED";
  q.Stopwatch = sidecar::querydata::Results{{{"parse", 10 + i}}};
  return q;
}

TEST(QueryDataEncode, WritesTheBatchFileWithTheServiceFields) {
  TARVO_REQUIRE_READERS();
  // The empty line between the two records must be skipped, not turned into a third row or an
  // error.
  const std::string in =
      WriteTemp("in.jsonl", record(0).MarshalJSON() + "\n\n" + record(1).MarshalJSON() + "\n");
  const std::string out = (TempDir() / "out.parquet.gz").string();
  Outcome r =
      run("encode --gzip --service-id 7 --org-id 3 --name acme/shop/blue " + in + " " + out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const json got = ReadBack(out, true);
  ASSERT_FALSE(got.contains("error")) << got.dump();
  const json& rows = got["duckdb"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << got.dump();
  for (int i = 0; i < 2; ++i) {
    const json& row = rows[i]["row"];
    // The id was set as the string "100" but is read back as a number.
    EXPECT_EQ(row["id"], 100 + i);
    EXPECT_EQ(row["trace_id"], "trace-" + std::to_string(i));
    EXPECT_EQ(row["service_id"], 7);
    // The three parts of --name acme/shop/blue land in three separate columns, in this order.
    EXPECT_EQ(row["org_name"], "acme");
    EXPECT_EQ(row["service_name"], "shop");
    EXPECT_EQ(row["service_label"], "blue");
    EXPECT_EQ(rows[i]["observed_at_ms"], 1797405610500);
    EXPECT_EQ(row["stopwatch"], json::parse(R"([{"parse":)" + std::to_string(10 + i) + "}]"));
  }
  // The file is checked through a second reader as well, so it must not depend on the leniency of
  // one implementation.
  EXPECT_EQ(got["wasm"]["rows"].size(), 2u);
}

TEST(QueryDataEncode, BadInputNamesTheLine) {
  const std::string out = (TempDir() / "bad.parquet").string();
  // The brackets are balanced: 500 nested arrays inside an error's extensions, then the closers
  // for each outer level. The line is well-formed JSON and can fail only because of its depth.
  std::string deep = "{\"errors\":{\"errors\":[{\"message\":\"m\",\"extensions\":{\"x\":";
  deep += std::string(500, '[') + std::string(500, ']') + "}}]}}";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"wrong type", record(0).MarshalJSON() + "\n{\"depth\":\"x\"}\n",
       ":2: member \"depth\": want a signed 32-bit integer\n"},
      {"not JSON", "\n\n{\"id\":\n", ":3: "},
      {"nested too deep", deep + "\n", ":1: "},
  };
  for (const auto& c : cases) {
    const std::string in = WriteTemp("bad.jsonl", c.text);
    Outcome r = run("encode " + in + " " + out);
    EXPECT_EQ(r.code, 1) << c.name;
    // Position 0 makes rfind a prefix test, so the message must open with the program name, the
    // input path and the line.
    EXPECT_EQ(r.err.rfind("tarvo querydata: " + in + c.want, 0), 0u) << c.name << ": " << r.err;
  }
}

TEST(QueryDataEncode, BadArgumentsExitTwo) {
  // In order: no arguments, an unknown subcommand, a missing output path, a service id that is not
  // a number, an unknown flag, and one path too many.
  for (const char* args : {"", "decode a b", "encode onlyone", "encode --service-id x a b",
                           "encode --bogus a b", "encode a b c"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.err.find("usage: tarvo querydata encode"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tarvo::cli
