// The process-wide structured logger.
//
//   log::Info().Str("trace_id", id).Int("depth", d).Msg("processRequest:start");
//   log::Error().Err(err).Msg("updateService : new config");
//
// The level check happens when the event is created: below the logger's level
// the returned Event is inert, so every builder call is a single branch and
// nothing is formatted or allocated. The library is silent by default once the
// host disables logging, so a disabled call site must stay that cheap.
//
// An Event writes its line only when Msg (or Send) is called; an Event that is
// destroyed without it writes nothing. Fatal and Panic only log at their level:
// a library must never exit or throw into its host.
//
// Output is either JSON lines on standard error (LogType "json") or console
// lines on standard output. Each line goes out in one write under one lock, so
// lines from many threads never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "libs/errors/errors.h"

namespace tarvo::log {

// Where a log call stands. std::source_location would do, but clang before 15
// cannot compile it with this standard library (the fuzzing builds use such a
// clang); the builtins below work in both compilers and are evaluated at the
// call site when used as default arguments.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

  const char* file_;
  unsigned line_;
};

enum class Level : int8_t { Trace = -1, Debug, Info, Warn, Error, Fatal, Panic, Disabled = 7 };

// The logger's own configuration, read once from LOG_LEVEL, LOG_TYPE and
// LOG_NOCOLOR when the library is loaded.
struct Config {
  std::string LogLevel = "info";
  std::string LogType = "console";
  bool LogNoColor = false;
};

// The level table: "trace", "debug", "info", "warn", "error", "fatal", "panic",
// "disabled" and "off"; any other name selects Info.
Level ParseLevel(std::string_view name);
// "trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled".
std::string_view LevelName(Level level);

// The defaults overlaid with LOG_LEVEL, LOG_TYPE and LOG_NOCOLOR. An unset or
// empty variable keeps the default; so does a LOG_NOCOLOR that is not one of
// 1 t T TRUE true True 0 f F FALSE false False.
Config ConfigFromEnvironment();
// Selects the format ("json" or console), colouring and level.
void Configure(const Config& config);

void SetLevel(Level level);
Level GetLevel();

namespace detail {
// Constant-initialised so that logging from other static initialisers works.
extern std::atomic<int8_t> gLevel;
struct State;
State* Begin(Level level, const SourceLocation& loc);
void Discard(State* st);
void Finish(State* st, std::string_view msg);
void AddStr(State* st, std::string_view key, std::string_view v);
void AddInt(State* st, std::string_view key, int64_t v);
void AddUint(State* st, std::string_view key, uint64_t v);
void AddBool(State* st, std::string_view key, bool v);
void AddDouble(State* st, std::string_view key, double v);
void AddJson(State* st, std::string_view key, const nlohmann::json& v);
void AddRaw(State* st, std::string_view key, std::string_view encoded);
}  // namespace detail

inline bool Enabled(Level level) {
  return level < Level::Disabled &&
         static_cast<int8_t>(level) >= detail::gLevel.load(std::memory_order_relaxed);
}

// Where finished lines go. Lines passed on include their trailing newline.
// A sink receives one call per line; calls are serialised, so a sink must not
// log itself.
using Sink = std::function<void(Level level, std::string_view line)>;
// Replaces the output; an empty sink restores the standard streams.
void SetSink(Sink sink);
// Console lines go to `console` and JSON lines to `json`; nullptr restores
// standard output or standard error respectively. A sink set with SetSink
// takes precedence.
void SetOutput(std::ostream* console, std::ostream* json);

// A move-only builder for one log line. Fields keep the order of the calls.
class Event {
 public:
  Event(Level level, const SourceLocation& loc)
      : st_(tarvo::log::Enabled(level) ? detail::Begin(level, loc) : nullptr) {}
  Event(Event&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
  Event& operator=(Event&& other) noexcept {
    if (this != &other) {
      if (st_) detail::Discard(st_);
      st_ = other.st_;
      other.st_ = nullptr;
    }
    return *this;
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (st_) detail::Discard(st_);
  }

  // False when the event will write nothing; use it to skip costly field values.
  bool Enabled() const { return st_ != nullptr; }

  Event& Str(std::string_view key, std::string_view v) {
    if (st_) detail::AddStr(st_, key, v);
    return *this;
  }
  Event& Int(std::string_view key, int64_t v) {
    if (st_) detail::AddInt(st_, key, v);
    return *this;
  }
  Event& Uint(std::string_view key, uint64_t v) {
    if (st_) detail::AddUint(st_, key, v);
    return *this;
  }
  Event& Bool(std::string_view key, bool v) {
    if (st_) detail::AddBool(st_, key, v);
    return *this;
  }
  Event& Double(std::string_view key, double v) {
    if (st_) detail::AddDouble(st_, key, v);
    return *this;
  }
  Event& Json(std::string_view key, const nlohmann::json& v) {
    if (st_) detail::AddJson(st_, key, v);
    return *this;
  }
  // `encoded` must already be valid JSON; it is written as it is.
  Event& RawJson(std::string_view key, std::string_view encoded) {
    if (st_) detail::AddRaw(st_, key, encoded);
    return *this;
  }
  // The field "error" with the error's text.
  Event& Err(const tarvo::Error& err) {
    if (st_) detail::AddStr(st_, "error", err.Text());
    return *this;
  }
  Event& Err(std::string_view err) {
    if (st_) detail::AddStr(st_, "error", err);
    return *this;
  }
  // The field "trace_id" with at most the first 8 characters of the id.
  Event& TraceId(std::string_view id) {
    if (st_) detail::AddStr(st_, "trace_id", id.substr(0, 8));
    return *this;
  }

  // Writes the line. Later calls on this Event do nothing.
  void Msg(std::string_view msg) {
    if (st_) {
      detail::State* st = st_;
      st_ = nullptr;
      detail::Finish(st, msg);
    }
  }
  // Writes the line with an empty message.
  void Send() { Msg({}); }

 private:
  detail::State* st_;
};

inline Event At(Level level, SourceLocation loc = SourceLocation::current()) {
  return Event(level, loc);
}
// Trace(), Debug(), Info(), Warn(), Error(): an event at that level, placed at
// the caller. Fatal() logs at fatal level only and never exits; Panic() logs
// at panic level only and never throws.
#define TARVO_LOG_LEVEL_EVENT(Name) \
  inline Event Name(SourceLocation loc = SourceLocation::current()) { return At(Level::Name, loc); }
TARVO_LOG_LEVEL_EVENT(Trace)
TARVO_LOG_LEVEL_EVENT(Debug)
TARVO_LOG_LEVEL_EVENT(Info)
TARVO_LOG_LEVEL_EVENT(Warn)
TARVO_LOG_LEVEL_EVENT(Error)
TARVO_LOG_LEVEL_EVENT(Fatal)
TARVO_LOG_LEVEL_EVENT(Panic)
#undef TARVO_LOG_LEVEL_EVENT

}  // namespace tarvo::log
