/*
 * Tests the logger's JSON and console output, level filter, environment settings, allocation cost
 * and behaviour under threads. Most tests run on a fixture whose sink collects each finished line:
 * they configure the logger, log, then examine the collected lines. Sink and configuration outlive
 * a single test, so the teardown puts both back. The global operator new and delete are replaced
 * for the whole test program, but allocations are counted only on a thread that has switched
 * counting on.
 */
#include "libs/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Allocation counting for the current thread, so that the cost of a log call
// site can be measured exactly.
namespace {
// Per thread, so allocations made by other threads are not counted and the counter needs no lock.
thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

// malloc(0) may return null, which operator new would report as out of memory, so an empty request
// asks for one byte.
void* countedAlloc(std::size_t n) {
  if (tCounting) ++tAllocations;
  return std::malloc(n ? n : 1);
}
// Out of line so that the compiler does not pair an inlined free with a new
// expression and warn about a mismatch that this replacement makes correct.
[[gnu::noinline]] void countedFree(void* p) noexcept { std::free(p); }
}  // namespace

// These forms of new all take memory from malloc, so each matching delete must end in free;
// replacing only one side would mix two allocators. Over-aligned types use other overloads, which
// keep their default and are not counted.
void* operator new(std::size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = countedAlloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size is not needed, since free finds the block from its address alone.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace tarvo::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Counts on the calling thread only, so work that f hands to another thread is missed. The
// std::function is built before counting starts and does not add to the result. Calls must not be
// nested, because the inner one resets the counter and switches counting off.
size_t allocationsDuring(const std::function<void()>& f) {
  tAllocations = 0;
  tCounting = true;
  f();
  tCounting = false;
  return tAllocations;
}

// Captures every finished line; restores the default logger afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line is copied because a string_view does not own its text.
    SetSink([this](Level, std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed.
    SetSink({});
    Configure(Config{});
  }
  // The default level is the lowest, so nothing is filtered unless a test asks for it.
  void useJson(const char* level = "trace") { Configure({level, "json", false}); }

  nlohmann::json only() {
    EXPECT_EQ(lines_.size(), 1u);
    if (lines_.empty()) return nullptr;
    return nlohmann::json::parse(lines_.back());
  }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, JsonLineHasFixedMembersThenFieldsInCallOrderThenMessage) {
  useJson();
  // Must stay directly above the log call, whose line number is compared with the caller member
  // below.
  const int line = __LINE__ + 1;
  Info().Str("trace_id", "abcd1234").Int("n", -3).Uint("u", 7).Bool("ok", true).Msg("hello");
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& l = lines_[0];
  // Group 1 is the UTC offset and group 2 the caller's line. The "re" delimiter is needed because
  // the pattern itself contains a bracket followed by a quote, which would end a plain raw string.
  const std::regex shape(
      R"re(^\{"level":"info","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
      R"re("caller":"log_test\.cpp:(\d+)","trace_id":"abcd1234","n":-3,"u":7,"ok":true,)re"
      R"re("_msg":"hello"\}\n$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
  EXPECT_EQ(std::stoi(m[2].str()), line);
}

TEST_F(LogTest, JsonEscapesFieldsAndMessageOntoOneValidLine) {
  useJson();
  // Mixes quotes, a backslash, control characters, HTML characters, a valid three-byte character
  // (the euro sign) and a lone 0xff, which is not valid UTF-8. It serves as field name, field
  // value and message, so each of those paths has to escape it.
  const std::string hostile = "q\"b\\s\nnl\r\t\x01<a>&\xe2\x82\xac\xff";
  Warn()
      .Str(hostile, hostile)
      .Double("d", 1.5)
      .Double("nan", std::numeric_limits<double>::quiet_NaN())
      .Json("obj", nlohmann::json{{"z", 1}, {"a", "<"}})
      .RawJson("raw", "{\n  \"k\": [1,\n 2]\n}")
      .RawJson("empty", "")
      .Err(Error::Wrap("load profile", Error::New("not found")))
      .Msg(hostile);
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& l = lines_[0];
  // The only line break is the final one, although the raw JSON was passed in with line breaks of
  // its own.
  EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  EXPECT_THAT(l, HasSubstr(R"("q\"b\\s\nnl\r\t\u0001\u003ca\u003e\u0026)"));
  // nlohmann::json sorts object keys, so "a" comes before "z" whatever order they were given in.
  EXPECT_THAT(l, HasSubstr(R"("obj":{"a":"\u003c","z":1})"));
  const auto j = nlohmann::json::parse(l);
  EXPECT_EQ(j["level"], "warn");
  // The euro sign survives, while the invalid byte becomes U+FFFD, written ef bf bd.
  EXPECT_EQ(j["_msg"], "q\"b\\s\nnl\r\t\x01<a>&\xe2\x82\xac\xef\xbf\xbd");
  EXPECT_EQ(j["d"], 1.5);
  // JSON has no NaN, so null stands in. Empty raw JSON also becomes null, since a name with
  // nothing after it would break the line.
  EXPECT_TRUE(j["nan"].is_null());
  EXPECT_EQ(j["raw"], nlohmann::json::parse(R"({"k":[1,2]})"));
  EXPECT_TRUE(j["empty"].is_null());
  EXPECT_EQ(j["error"], "load profile: not found");
}

TEST_F(LogTest, EveryLevelWritesItsNameAndFatalAndPanicReturn) {
  useJson();
  Trace().Msg("t");
  Debug().Msg("d");
  Info().Msg("i");
  Warn().Msg("w");
  // Error() starts a log event, while Error::Wrap and Error::New elsewhere name a class: lookup
  // before :: ignores functions.
  Error().Msg("e");
  Fatal().Msg("f");  // must not exit
  Panic().Msg("p");  // must not throw
  ASSERT_EQ(lines_.size(), 7u);
  const char* want[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(nlohmann::json::parse(lines_[i])["level"], want[i]);
  }
}

TEST_F(LogTest, EventWritesOnlyOnMsgAndOnlyOnce) {
  useJson();
  { Info().Str("a", "b"); }  // destroyed without Msg
  EXPECT_TRUE(lines_.empty());

  Event e = Info();
  e.Str("k", "v");
  // The field moves along with the event. The old object is left inert, so its Msg writes nothing
  // and only "first" and the Send line remain.
  Event moved = std::move(e);
  e.Msg("from the moved-from event");
  moved.Msg("first");
  moved.Msg("second");
  // The trace id is cut to its first 8 characters, and Send writes an empty message.
  Info().TraceId("0123456789abcdef").Send();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines_[0])["_msg"], "first");
  EXPECT_EQ(nlohmann::json::parse(lines_[0])["k"], "v");
  EXPECT_EQ(nlohmann::json::parse(lines_[1])["trace_id"], "01234567");
  EXPECT_EQ(nlohmann::json::parse(lines_[1])["_msg"], "");
}

TEST_F(LogTest, FieldValueThatLogsItselfGivesTwoIntactLines) {
  useJson();
  auto inner = [] {
    Debug().Str("depth", "inner").Msg("inner");
    return std::string("value");
  };
  Info().Str("before", "x").Str("computed", inner()).Msg("outer");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines_[0])["_msg"], "inner");
  const auto outer = nlohmann::json::parse(lines_[1]);
  EXPECT_EQ(outer["before"], "x");
  EXPECT_EQ(outer["computed"], "value");
}

TEST_F(LogTest, ConsoleLineWithoutColour) {
  Configure({"debug", "console", true});
  const int line = __LINE__ + 1;
  Info().Str("plain", "abc").Str("spaced", "a b").Str("empty", "").Int("n", 4).Msg("line1\nline2");
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& l = lines_[0];
  // The time varies, so the fixed end of the line is compared first and the rest is matched as a
  // timestamp. The message stands ahead of the fields although Msg is called last. Its line break
  // appears as a backslash and an n, and a value is quoted when it is empty or has a space.
  const std::string tail = " INF log_test.cpp:" + std::to_string(line) +
                           R"( > line1\nline2 plain=abc spaced="a b" empty="" n=4)" + "\n";
  // Guards the subtraction below, which is unsigned and would wrap on a shorter line.
  ASSERT_GT(l.size(), tail.size());
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
  EXPECT_TRUE(std::regex_match(l.substr(0, l.size() - tail.size()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << l;
}

TEST_F(LogTest, ConsoleColoursUnlessDisabledAndNeverPassesTerminalEscapes) {
  Configure({"info", "console", false});
  Error().Err("boom").Msg("red \x1b[2J");
  Configure({"info", "console", true});
  Error().Err("boom").Msg("plain \x1b[2J");
  ASSERT_EQ(lines_.size(), 2u);
  // This escape sequence is the logger's own colour. The one inside the message must come out as
  // readable text even when colours are on.
  EXPECT_THAT(lines_[0], HasSubstr("\x1b[1;31mERR\x1b[0m"));
  EXPECT_THAT(lines_[0], HasSubstr(R"(red \u001b[2J)"));
  EXPECT_THAT(lines_[1], Not(HasSubstr("\x1b")));
  EXPECT_THAT(lines_[1], HasSubstr(R"(ERR log_test.cpp:)"));
  EXPECT_THAT(lines_[1], HasSubstr(R"(plain \u001b[2J error=boom)"));
}

TEST(LogLevels, NameTable) {
  struct Case {
    const char* name;
    Level want;
  };
  // Only these exact lower-case names are known; other text, such as "warning", "WARN" or an empty
  // string, selects Info.
  const Case cases[] = {
      {"trace", Level::Trace},  {"debug", Level::Debug},       {"info", Level::Info},
      {"warn", Level::Warn},    {"error", Level::Error},       {"fatal", Level::Fatal},
      {"panic", Level::Panic},  {"disabled", Level::Disabled}, {"off", Level::Disabled},
      {"verbose", Level::Info}, {"warning", Level::Info},      {"WARN", Level::Info},
      {"", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

// Sets environment variables for one test and restores them afterwards.
class EnvTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    for (const char* name : {"LOG_LEVEL", "LOG_TYPE", "LOG_NOCOLOR"}) {
      const char* v = std::getenv(name);
      // The optional tells an unset variable from one set to empty, so that each is restored as it
      // was. The value is copied before unsetenv, after which the pointer from getenv may no
      // longer be valid.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name.c_str(), v->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    LogTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, DefaultsWhenUnsetOrEmpty) {
  Config c = ConfigFromEnvironment();
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.LogType, "console");
  EXPECT_FALSE(c.LogNoColor);
  // A variable set to empty counts as unset.
  setenv("LOG_LEVEL", "", 1);
  setenv("LOG_TYPE", "", 1);
  EXPECT_EQ(ConfigFromEnvironment().LogLevel, "info");
  EXPECT_EQ(ConfigFromEnvironment().LogType, "console");
}

TEST_F(EnvTest, WarnLevelSuppressesInfo) {
  setenv("LOG_LEVEL", "warn", 1);
  setenv("LOG_TYPE", "json", 1);
  Configure(ConfigFromEnvironment());
  EXPECT_EQ(GetLevel(), Level::Warn);
  EXPECT_FALSE(Enabled(Level::Info));
  Info().Msg("hidden");
  Warn().Msg("shown");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines_[0])["_msg"], "shown");
}

TEST_F(EnvTest, UnknownLevelSelectsInfo) {
  setenv("LOG_LEVEL", "verbose", 1);
  Configure(ConfigFromEnvironment());
  EXPECT_EQ(GetLevel(), Level::Info);
  Debug().Msg("hidden");
  Info().Msg("shown");
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(EnvTest, NoColorBooleanForms) {
  struct Case {
    const char* value;
    bool want;
  };
  // A fixed list of spellings means true. Mixed case such as "tRuE", a word such as "yes" and a
  // number such as 2 all give false instead of an error.
  const Case cases[] = {
      {"1", true},      {"t", true},      {"T", true},    {"TRUE", true},  {"true", true},
      {"True", true},   {"0", false},     {"f", false},   {"F", false},    {"FALSE", false},
      {"false", false}, {"False", false}, {"yes", false}, {"tRuE", false}, {"2", false},
  };
  for (const auto& c : cases) {
    setenv("LOG_NOCOLOR", c.value, 1);
    EXPECT_EQ(ConfigFromEnvironment().LogNoColor, c.want) << c.value;
  }
}

TEST_F(LogTest, DisabledLevelWritesNothing) {
  // Off lies above every level, so even Panic writes nothing.
  Configure({"off", "json", false});
  Panic().Msg("p");
  Error().Msg("e");
  EXPECT_FALSE(Enabled(Level::Panic));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTest, CallSiteBelowTheLevelAllocatesNothing) {
  Configure({"warn", "json", false});
  const std::string value(100, 'x');  // too long for any small-string buffer
  // Starts at 1 so that the check for 0 cannot pass unless the measurement really ran.
  size_t n = 1;
  // A fresh thread has no warm builders, so any work done before the level
  // check would show up as an allocation.
  std::thread([&] {
    // The counter is per thread, so the measuring has to happen inside the new thread. The result
    // comes back through n, which is read only after join.
    n = allocationsDuring([&] {
      for (int i = 0; i < 100; ++i) {
        Info()
            .Str("trace_id", value)
            .Int("n", i)
            .Bool("b", true)
            .Double("d", 2.5)
            .RawJson("raw", "[1]")
            .Err("failure")
            .Msg("processRequest:start");
      }
    });
  }).join();
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LogTest, EnabledEventReusesItsBuffersOnceWarm) {
  useJson();
  // The fixture's sink stores lines and would itself allocate, so a sink that does nothing takes
  // its place.
  SetSink([](Level, std::string_view) {});
  auto once = [] { Info().Str("trace_id", "abcd1234").Int("n", 1).Bool("b", true).Msg("m"); };
  // The first call may allocate while the buffers grow. The later calls write the same fields and
  // must fit in what it left.
  once();
  EXPECT_EQ(allocationsDuring([&] {
              for (int i = 0; i < 100; ++i) once();
            }),
            0u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  useJson("info");
  std::ostringstream json;
  SetSink({});
  // The logger is given a pointer to this local stream, so it must be detached again before the
  // stream goes out of scope.
  SetOutput(nullptr, &json);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const std::string payload(300, 'p');
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all writers before
    // the stream is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it; payload may be a reference because it
      // outlives the threads.
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kLines; ++i) {
          Info().Int("thread", t).Int("i", i).Str("payload", payload).Msg("concurrent");
          // Runs for i = 0, 50, up to 450. These lines fall below the info level and must not add
          // to the count.
          if (i % 50 == 0) Debug().Msg("suppressed");
        }
      });
    }
  }
  SetOutput(nullptr, nullptr);
  std::istringstream in(json.str());
  // Holds the next i expected from each thread. Lines of different threads may alternate freely,
  // but within one thread a lost, repeated or reordered line breaks the sequence.
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    ASSERT_EQ(j["payload"], payload);
    int t = j["thread"];
    // Lines of one thread keep their order.
    ASSERT_EQ(j["i"].get<int>(), next[t]++);
    ++count;
  }
  // 8 threads with 500 lines each give 4000, which also catches lines lost at the end of a thread.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace tarvo::log
