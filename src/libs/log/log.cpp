#include "libs/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "libs/json/json.h"
#include "libs/utf8/ascii.h"

namespace tarvo::log {

namespace detail {

std::atomic<int8_t> gLevel{static_cast<int8_t>(Level::Info)};

struct State {
  Level level = Level::Info;
  bool json = false;
  bool color = false;
  // JSON: the whole line so far. Console: time, level and caller; the fields
  // wait in `fields` because the message comes before them.
  std::string line;
  std::string fields;
};

}  // namespace detail

namespace {

using detail::State;

std::atomic<bool> gJson{false};
std::atomic<bool> gColor{true};

// Never destroyed: threads may still log while the process exits.
struct Output {
  std::mutex mu;
  Sink sink;
  std::ostream* console = nullptr;
  std::ostream* json = nullptr;
};
Output& output() {
  static Output* o = new Output;
  return *o;
}

// Builders are reused per thread so that a steady stream of events does not
// allocate. Nested events (a field value computed by code that logs) take
// further builders; the few beyond the cache are allocated and freed.
constexpr size_t kPoolSize = 4;
constexpr size_t kMaxKeptCapacity = 64 * 1024;

// 0: not yet used on this thread, 1: usable, 2: destroyed at thread exit.
thread_local int tPoolState = 0;
struct Pool {
  std::vector<std::unique_ptr<State>> cache;
  Pool() {
    cache.reserve(kPoolSize);
    tPoolState = 1;
  }
  ~Pool() { tPoolState = 2; }
};
thread_local Pool tPool;

// Touching tPool constructs it on first use; once the thread's destructors
// ran, builders are plainly allocated and freed.
bool poolUsable() {
  if (tPoolState == 0) (void)tPool.cache.size();
  return tPoolState == 1;
}

State* acquire() {
  if (poolUsable() && !tPool.cache.empty()) {
    State* st = tPool.cache.back().release();
    tPool.cache.pop_back();
    return st;
  }
  return new State;
}

void release(State* st) {
  if (poolUsable() && tPool.cache.size() < kPoolSize) {
    if (st->line.capacity() > kMaxKeptCapacity) std::string().swap(st->line);
    if (st->fields.capacity() > kMaxKeptCapacity) std::string().swap(st->fields);
    st->line.clear();
    st->fields.clear();
    tPool.cache.emplace_back(st);
    return;
  }
  delete st;
}

// RFC 3339 time in local time with its offset ("Z" when the offset is zero),
// formatted once per second per thread.
struct TimeCache {
  int64_t sec = INT64_MIN;
  char text[40] = {};
  size_t len = 0;
};
thread_local TimeCache tTime;

std::string_view nowText() {
  const auto now = std::chrono::system_clock::now();
  const int64_t sec =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  TimeCache& c = tTime;
  if (sec != c.sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    size_t n = std::strftime(c.text, sizeof c.text, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      c.text[n++] = 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      int written = std::snprintf(c.text + n, sizeof c.text - n, "%c%02ld:%02ld", sign, off / 3600,
                                  (off / 60) % 60);
      n += written > 0 ? static_cast<size_t>(written) : 0;
    }
    c.len = n;
    c.sec = sec;
  }
  return {c.text, c.len};
}

std::string_view baseName(const char* file) {
  if (!file) return {};
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

std::string_view shortName(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRC";
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
    case Level::Fatal:
      return "FTL";
    case Level::Panic:
      return "PNC";
    case Level::Disabled:
      break;
  }
  return "???";
}

std::string_view levelColor(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[31m";
    default:
      return "\x1b[1;31m";
  }
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGray = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";

// Console text must stay on one line and must not carry terminal escape
// sequences from request data, so control characters are written escaped.
void appendConsoleText(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else {
      ascii::AppendEscapedByte(out, c);
    }
  }
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

void appendConsoleString(std::string& out, std::string_view s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      appendConsoleText(out, s.substr(start, i - start));
      out += '\\';
      out += s[i];
      start = i + 1;
    }
  }
  appendConsoleText(out, s.substr(start));
  out += '"';
}

// Encoded JSON may be indented; line breaks outside strings are insignificant
// and inside strings they would be invalid, so dropping them keeps one line.
void appendOneLine(std::string& out, std::string_view encoded) {
  for (char ch : encoded) out += (ch == '\n' || ch == '\r') ? ' ' : ch;
}

// Starts a field and returns the buffer its value goes to.
std::string& beginField(State* st, std::string_view key) {
  if (st->json) {
    st->line += ',';
    json::AppendQuoted(st->line, key);
    st->line += ':';
    return st->line;
  }
  std::string& f = st->fields;
  f += ' ';
  if (st->color) f += key == "error" ? kRed : kCyan;
  appendConsoleText(f, key);
  f += '=';
  if (st->color) f += kReset;
  return f;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failed log write.
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(Level level, bool isJson, std::string_view line) {
  Output& o = output();
  std::lock_guard<std::mutex> lock(o.mu);
  if (o.sink) {
    o.sink(level, line);
    return;
  }
  std::ostream* os = isJson ? o.json : o.console;
  if (os) {
    os->write(line.data(), static_cast<std::streamsize>(line.size()));
    os->flush();
    return;
  }
  writeAll(isJson ? STDERR_FILENO : STDOUT_FILENO, line);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

State* Begin(Level level, const SourceLocation& loc) {
  State* st = acquire();
  st->level = level;
  st->json = gJson.load(std::memory_order_relaxed);
  st->color = !st->json && gColor.load(std::memory_order_relaxed);
  std::string& l = st->line;
  const std::string_view file = baseName(loc.file_name());
  if (st->json) {
    l += R"({"level":")";
    l += LevelName(level);
    l += R"(","time":")";
    l += nowText();
    l += R"(","caller":")";
    json::AppendEscaped(l, file);
    l += ':';
    json::AppendUint(l, loc.line());
    l += '"';
    return st;
  }
  if (st->color) l += kGray;
  l += nowText();
  if (st->color) l += kReset;
  l += ' ';
  if (st->color) l += levelColor(level);
  l += shortName(level);
  if (st->color) l += kReset;
  l += ' ';
  if (st->color) l += kBold;
  appendConsoleText(l, file);
  l += ':';
  json::AppendUint(l, loc.line());
  if (st->color) l += kReset;
  l += st->color ? " \x1b[36m>\x1b[0m " : " > ";
  return st;
}

void Discard(State* st) { release(st); }

void Finish(State* st, std::string_view msg) {
  std::string& l = st->line;
  if (st->json) {
    l += R"(,"_msg":)";
    json::AppendQuoted(l, msg);
    l += "}\n";
  } else {
    appendConsoleText(l, msg);
    l += st->fields;
    l += '\n';
  }
  emit(st->level, st->json, l);
  release(st);
}

void AddStr(State* st, std::string_view key, std::string_view v) {
  std::string& out = beginField(st, key);
  if (st->json) {
    json::AppendQuoted(out, v);
  } else {
    appendConsoleString(out, v);
  }
}

void AddInt(State* st, std::string_view key, int64_t v) { json::AppendInt(beginField(st, key), v); }

void AddUint(State* st, std::string_view key, uint64_t v) {
  json::AppendUint(beginField(st, key), v);
}

void AddBool(State* st, std::string_view key, bool v) {
  beginField(st, key) += v ? "true" : "false";
}

void AddDouble(State* st, std::string_view key, double v) {
  json::AppendDouble(beginField(st, key), v);
}

void AddJson(State* st, std::string_view key, const nlohmann::json& v) {
  json::Marshal(beginField(st, key), v);
}

void AddRaw(State* st, std::string_view key, std::string_view encoded) {
  std::string& out = beginField(st, key);
  if (encoded.empty()) {
    out += "null";  // An empty value would break the line's JSON.
    return;
  }
  appendOneLine(out, encoded);
}

}  // namespace detail

Level ParseLevel(std::string_view name) {
  if (name == "trace") return Level::Trace;
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  if (name == "fatal") return Level::Fatal;
  if (name == "panic") return Level::Panic;
  if (name == "disabled" || name == "off") return Level::Disabled;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::Disabled:
      return "disabled";
  }
  return "";
}

Config ConfigFromEnvironment() {
  Config c;
  if (const char* v = std::getenv("LOG_LEVEL"); v && *v) c.LogLevel = v;
  if (const char* v = std::getenv("LOG_TYPE"); v && *v) c.LogType = v;
  if (const char* v = std::getenv("LOG_NOCOLOR"); v && *v) {
    if (auto b = parseBool(v)) c.LogNoColor = *b;
  }
  return c;
}

void Configure(const Config& config) {
  gJson.store(config.LogType == "json", std::memory_order_relaxed);
  gColor.store(!config.LogNoColor, std::memory_order_relaxed);
  SetLevel(ParseLevel(config.LogLevel));
}

void SetLevel(Level level) {
  detail::gLevel.store(static_cast<int8_t>(level), std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(detail::gLevel.load(std::memory_order_relaxed)); }

void SetSink(Sink sink) {
  Output& o = output();
  Sink old;
  {
    std::lock_guard<std::mutex> lock(o.mu);
    old.swap(o.sink);
    o.sink = std::move(sink);
  }
}

void SetOutput(std::ostream* console, std::ostream* json) {
  Output& o = output();
  std::lock_guard<std::mutex> lock(o.mu);
  o.console = console;
  o.json = json;
}

namespace {
// The library configures its logger from the environment as soon as it is loaded.
[[maybe_unused]] const bool gConfigured = [] {
  Configure(ConfigFromEnvironment());
  return true;
}();
}  // namespace

}  // namespace tarvo::log
