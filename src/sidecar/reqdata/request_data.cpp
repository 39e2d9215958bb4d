/*
 * Carries a request's state through its phases: it recycles operation documents, keeps the agent's
 * extension members sorted and writes them as JSON, runs the request timer, and records errors and
 * exceptions. The document stock is shared by all threads and guarded by a mutex; the rest works
 * on one request's data without locking. Recording an error appends it and can only raise the
 * record's status, while an exception sets the highest status at once.
 */
#include "sidecar/reqdata/request_data.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "sidecar/reqdata/catalogue.h"

namespace tarvo::sidecar {

namespace {

struct DocumentStock {
  // Enough for every request in flight on a busy host; a document whose
  // tables grew past the limit is freed instead of kept.
  static constexpr size_t kMaxDocuments = 256;
  // 16384 entries, summed over the six tables that ordinarySize counts; a document at exactly that
  // total is still kept.
  static constexpr size_t kMaxEntries = 1 << 14;
  std::mutex mu;
  // Owns the documents it points to; popping one hands the ownership to the caller.
  std::vector<gql::ast::Document*> idle;
  ~DocumentStock() {
    for (gql::ast::Document* d : idle) delete d;
  }
};

// The instance is never deleted, so a document released during static destruction still finds a
// live mutex and list.
DocumentStock& stock() {
  static DocumentStock* s = new DocumentStock();  // outlives every request
  return *s;
}

// Capacity is counted, not size, because it is the memory an idle document would go on holding.
bool ordinarySize(const gql::ast::Document& d) {
  return d.selections.capacity() + d.fields.capacity() + d.refs.capacity() + d.values.capacity() +
             d.arguments.capacity() + d.names.capacity() <=
         DocumentStock::kMaxEntries;
}

}  // namespace

// Runs as the deleter of DocumentPtr and must not throw, hence the catch-all around the reset and
// the push.
void DocumentRecycler::operator()(gql::ast::Document* doc) const noexcept {
  if (!doc) return;
  if (ordinarySize(*doc)) {
    DocumentStock& s = stock();
    try {
      doc->Reset();
      // Taken after Reset, so other threads don't wait while a document is cleared. If push_back
      // throws, the list is unchanged and the delete below remains the only release.
      std::lock_guard lock(s.mu);
      if (s.idle.size() < DocumentStock::kMaxDocuments) {
        s.idle.push_back(doc);
        return;
      }
    } catch (...) {
      // Out of memory while keeping it: freed below like any other.
    }
  }
  // Reached for an oversized document, a full stock or a failed attempt to keep it.
  delete doc;
}

DocumentPtr NewDocument() {
  DocumentStock& s = stock();
  {
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      gql::ast::Document* d = s.idle.back();
      s.idle.pop_back();
      return DocumentPtr(d);
    }
  }
  // Allocated with the lock already released.
  return DocumentPtr(new gql::ast::Document());
}

namespace {
// Room for what a request usually sets: trace id, status, rate limits and
// one more.
constexpr size_t kUsualExtensions = 4;

// Valid only while the entries are sorted by key, which Set maintains by inserting at the position
// found here.
template <class Entries>
auto lowerBound(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& e, std::string_view k) { return e.first < k; });
}
}  // namespace

void Extensions::Set(std::string key, std::string json) {
  auto it = lowerBound(entries_, key);
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(json);
    return;
  }
  if (entries_.capacity() == 0) {
    entries_.reserve(kUsualExtensions);
    // reserve invalidates the iterator; with no capacity the list was empty, so the beginning is
    // the right position.
    it = entries_.begin();
  }
  entries_.emplace(it, std::move(key), std::move(json));
}

bool Extensions::Erase(std::string_view key) {
  auto it = lowerBound(entries_, key);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

const std::string* Extensions::Get(std::string_view key) const {
  auto it = lowerBound(entries_, key);
  return it == entries_.end() || it->first != key ? nullptr : &it->second;
}

std::string Extensions::Serialize() const {
  std::string out;
  AppendSerialized(out);
  return out;
}

// Writes a bare member without enclosing braces, for the caller to place inside an object. Values
// are copied unquoted and must already be valid JSON.
void Extensions::AppendSerialized(std::string& out) const {
  // Ten bytes cover "tarvo":{ and the closing brace; each entry adds four for two quotes, a colon
  // and a comma. A key status with the 8-byte value "PASSED" gives 10 + 6 + 8 + 4 = 28, and the
  // extra eighth leaves room for escapes in keys.
  size_t size = 10;
  for (const auto& [k, v] : entries_) size += k.size() + v.size() + 4;
  out.reserve(out.size() + size + size / 8);
  out += "\"tarvo\":{";
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
}

void RequestData::TimerStart() {
  if (timeRunning) {
    log::Error().TraceId(QueryData.TraceId).Msg("Timer already started");
    return;
  }
  (void)timer.Start();
  timeRunning = true;
}

// The results are assigned even when the timer was already stopped.
void RequestData::TimerStop() {
  if (timeRunning) {
    (void)timer.Stop();
    timeRunning = false;
  } else {
    log::Error().TraceId(QueryData.TraceId).Msg("Timer already stopped");
  }
  // Written in place: the response's stop reuses the request's storage.
  if (!QueryData.Stopwatch) QueryData.Stopwatch.emplace();
  timer.AssignResults(*QueryData.Stopwatch);
}

void RequestData::Step(std::string_view label) {
  // A host that times the request itself leaves the timer stopped around
  // response processing; its steps are then simply not taken.
  if (!timeRunning) return;
  if (auto st = timer.Step(label); !st) {
    log::Debug().TraceId(QueryData.TraceId).Err(st.error()).Str("label", label).Msg("timer step");
  }
}

// The error is appended before its reason is checked, so it stays in the record even when this
// throws.
void recordGQLError(RequestData& data, const gql::Error& e) {
  auto& q = data.QueryData;
  if (!q.Errors) q.Errors.emplace();
  q.Errors->Errors.push_back(e);
  std::string reason = e.GetReason();
  if (reason == "NONE") {
    throw std::logic_error("GQLError contains reason NONE. GQLError: '" + e.Text() + "'");
  }
  std::string_view status = reasonStatus(reason);
  if (status.empty()) throw std::logic_error("unknown reason: '" + reason + "'");
  // Strictly lighter only: an equal or heavier status is kept.
  if (requestStatusWeight(q.Status) < requestStatusWeight(status)) q.Status = std::string(status);
}

void recordGQLError(RequestData& data, const std::vector<gql::Error>& errors) {
  for (const auto& e : errors) recordGQLError(data, e);
}

// Sets the status without comparing, as nothing outweighs EXCEPTION. A later call replaces the
// reason but, given no error, keeps the earlier InternalError; withStack has no effect without an
// error.
void recordException(RequestData& data, std::string_view reason, const std::string* error,
                     bool withStack) {
  auto& q = data.QueryData;
  q.Status = std::string(kStatusException);
  q.InternalReason = std::string(reason);
  log::Error().TraceId(q.TraceId).Str("reason", reason).Msg("Exception");
  if (error) {
    q.InternalError = *error;
    if (withStack) {
      q.InternalStack = StackDump();
      log::Debug().TraceId(q.TraceId).Err(*error).Msg(*q.InternalStack);
    }
  }
}

// Covers at most 64 frames, one per line, and prints raw addresses if the symbols can't be
// allocated.
std::string StackDump() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols[i];
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out.push_back('\n');
  }
  // backtrace_symbols returns a single block, so the strings in it are not freed one by one; null
  // is fine here.
  std::free(symbols);
  return out;
}

// A shorter id comes back whole. The result is a view into the caller's text and must not outlive
// it.
std::string_view ShortTraceId(std::string_view id) { return id.substr(0, 8); }

}  // namespace tarvo::sidecar
