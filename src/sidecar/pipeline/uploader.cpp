/*
 * Sends one in-memory file to object storage over HTTP. Upload asks the signed URL for a session,
 * then PUTs ranges of the buffer to the address the session answer names. A 308 answer goes
 * through parseRange, and the offset found there decides where the next range starts, even when
 * that is further back. Failed attempts share one count across the whole upload, which both limits
 * the retries and lengthens the waits. UploadFakeGCS sends everything in one PUT instead. Both
 * read the caller's buffer through a view, so it must stay alive and unchanged until they return.
 */
#include "sidecar/pipeline/uploader.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "libs/httplib/custom_header_transport.h"
#include "libs/httplib/http_errors.h"
#include "libs/log/log.h"
#include "libs/workerspool/workerspool.h"

namespace tarvo::sidecar::pipeline {

const Error ErrInitiateUpload = Error::Sentinel("initiate query data upload failed");
const Error ErrMissingSession = Error::Sentinel("initiate query data session not found");
const Error ErrTriedMaxTimes = Error::Sentinel("upload query data attempted max tries");

namespace {

// A store that keeps answering 308 without taking more of the file would hold
// the upload for good; after this many such answers in a row, each further
// one counts as a failed attempt.
constexpr int kMaxStalledAnswers = 16;

nlohmann::json headersJSON(const http::Header& h) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, values] : h) out[name] = values;
  return out;
}

// A non-negative decimal integer, nothing else.
std::optional<int64_t> parseOffset(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, because signed overflow is undefined. For the digit 7 the limit
    // is 922337203685477580, which still yields exactly INT64_MAX; for the digit 8 the limit is
    // one lower, so 9223372036854775808 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// What a 308 answer says about the bytes the store holds.
struct StoredRange {
  enum Kind { Nothing, Complete, Upto, Unparsable } kind;
  int64_t last = 0;
  std::string first, lastText;
  Error err;
};

// Only the upper bound is read as a number; the unit before "=" is not checked and the lower bound
// stays text for the log. "bytes=0-8388607" gives Upto with last 8388607, an inclusive offset.
StoredRange parseRange(std::string_view h) {
  if (h.empty()) return {StoredRange::Nothing, 0, "", "", Error()};
  size_t eq = h.find('=');
  if (eq == std::string_view::npos) {
    return {StoredRange::Unparsable, 0, "", "", Error::New("range has no \"=\"")};
  }
  std::string_view bounds = h.substr(eq + 1);
  size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) {
    return {StoredRange::Unparsable, 0, std::string(bounds), "", Error::New("range has no \"-\"")};
  }
  std::string first(bounds.substr(0, dash));
  std::string last(bounds.substr(dash + 1));
  if (first.empty() || last.empty()) return {StoredRange::Complete, 0, first, last, Error()};
  auto v = parseOffset(last);
  if (!v) {
    return {StoredRange::Unparsable, 0, first, last,
            Error::New("upper boundary \"" + last + "\" is not a decimal integer")};
  }
  return {StoredRange::Upto, *v, first, last, Error()};
}

}  // namespace

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

ResumableUploader::ResumableUploader(std::shared_ptr<const http::Client> client, int64_t chunkSize,
                                     int64_t maxTries, Sleeper sleep)
    : client_(client ? std::move(client) : std::make_shared<const http::Client>()),
      chunkSize_(chunkSize),
      maxTries_(std::max<int64_t>(maxTries, 0)),
      sleep_(sleep ? std::move(sleep) : Sleeper(SleepFor)) {
  if (chunkSize_ < 1) {
    log::Warn()
        .Int("upload_chunk_size", chunkSize_)
        .Int("used", kDefaultUploadChunkSize)
        .Msg("upload chunk size must be positive; using the default");
    chunkSize_ = kDefaultUploadChunkSize;
  }
}

Status ResumableUploader::Upload(std::stop_token stop, std::string_view buffer,
                                 const std::string& url,
                                 controlplane::storage::QueryDataStat stat) const {
  const int64_t total = static_cast<int64_t>(buffer.size());
  const std::string signedURL = http::RedactURL(url);

  http::Request open;
  open.method = "POST";
  open.url = url;
  open.stop = stop;
  open.header.Set("X-Goog-Resumable", "start");
  open.header.Set("Content-Length", "0");
  open.header.Set("x-goog-meta-count", std::to_string(stat.Count));
  Result<http::Response> opened = client_->Do(std::move(open));
  if (!opened) {
    log::Error()
        .Str("signed_url", signedURL)
        .Err(opened.error())
        .Msg("failed to execute initiate upload request");
    return opened.error();
  }
  // A refused session is not retried. The status and body go to the log, while the caller gets the
  // bare sentinel; a transport error above is passed on as it is.
  if (opened->statusCode != 200 && opened->statusCode != 201) {
    log::Error()
        .Str("signed_url", signedURL)
        .Int("status_code", opened->statusCode)
        .Str("body", opened->body)
        .Msg("failed to initiate upload");
    return ErrInitiateUpload;
  }
  if (auto ev = log::Info(); ev.Enabled()) ev.Json("headers", headersJSON(opened->header)).Send();
  // From here on the PUTs go to this address; the signed URL served only to open the session.
  const std::string session = opened->header.Get("Location");
  if (session.empty()) return ErrMissingSession;

  const std::string uploadId = workerspool::NewUUID();
  auto line = [&](log::Event ev) -> log::Event {
    ev.Str("upload_id", uploadId).Int("total_size", total);
    return ev;
  };

  // The generator is local to the call, so workers sharing this uploader do not race on its state.
  std::mt19937 rnd(
      static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> jitter(0, 999);

  int64_t stored = 0;  // M: the first byte the store does not hold yet
  int64_t i = 0;       // failed attempts in the whole upload
  int stalls = 0;      // 308 answers in a row that took nothing more
  // An empty buffer never enters the loop, so only the session request is sent. Otherwise each
  // pass cuts a new range from stored: 20 MiB in 8 MiB chunks goes out as 8, 8 and 4 MiB.
  while (stored != total) {
    const int64_t from = stored;
    const int64_t chunk = std::min(chunkSize_, total - from);
    const int64_t to = from + chunk;
    line(log::Info()).Int("current_size", chunk).Send();
    for (;;) {
      // Tested before sending: with maxTries_ 5 the fifth failure is the last, and with 0 no chunk
      // is sent at all.
      if (i >= maxTries_) {
        line(log::Error()).Int("from", from).Int("to", to).Int("try", i).Msg("all attempts failed");
        return ErrTriedMaxTimes;
      }
      line(log::Info())
          .Int("from", from)
          .Int("to", to)
          .Int("try", i)
          .Msg("started uploading chunk");

      // Built anew for each attempt, because Do takes the request by move.
      http::Request put;
      put.method = "PUT";
      put.url = session;
      put.stop = stop;
      put.bodyView = buffer.substr(static_cast<size_t>(from), static_cast<size_t>(chunk));
      put.header.Set("Content-Length", std::to_string(chunk));
      // The range's end is inclusive, hence to - 1: the first 8 MiB of 20 MiB is "bytes
      // 0-8388607/20971520".
      put.header.Set("Content-Range", "bytes " + std::to_string(from) + "-" +
                                          std::to_string(to - 1) + "/" + std::to_string(total));

      if (i > 0) {
        // The wait grows with the failures so far: after two it is 2.000 to 2.999 seconds. Since i
        // is not reset between chunks, one early failure also delays the first try of each later
        // chunk.
        auto wait = std::chrono::seconds(i) + std::chrono::milliseconds(jitter(rnd));
        if (!sleep_(stop, wait)) return Error::Wrap("upload query data", http::ErrCanceled);
      }

      Result<http::Response> res = client_->Do(std::move(put));
      if (!res) {
        line(log::Error())
            .Int("from", from)
            .Int("to", to)
            .Int("try", i)
            .Err(res.error())
            .Msg("upload attempt failed");
        ++i;
        continue;
      }
      const std::string rangeHeader = res->header.Get("Range");
      line(log::Info())
          .Int("from", from)
          .Int("to", to)
          .Int("status", res->statusCode)
          .Int("try", i)
          .Str("range_header", rangeHeader)
          .Str("body", res->body)
          .Msg("chunk upload response");

      // The store has finished the file, so stored jumps to total and both loops end, whichever
      // chunk was being sent.
      if (res->statusCode == 200 || res->statusCode == 201) {
        stored = total;
        break;
      }
      if (res->statusCode != 308) {
        ++i;
        continue;
      }
      StoredRange r = parseRange(rangeHeader);
      int64_t next = 0;
      // A break here leaves only the switch and goes on to the stall check; a continue restarts
      // the inner loop and sends the same range again as a counted failure.
      switch (r.kind) {
        case StoredRange::Nothing:
          next = 0;
          break;
        case StoredRange::Complete:
          next = total;
          break;
        case StoredRange::Unparsable:
          line(log::Error())
              .Int("from", from)
              .Int("to", to)
              .Int("try", i)
              .Json("boundaries", nlohmann::json::array({r.first, r.lastText}))
              .Err(r.err)
              .Msg("parse upper boundary failed. trying again");
          ++i;
          continue;
        case StoredRange::Upto:
          // Offsets count from 0: for a file of 100 bytes, last 99 means all is stored and next
          // becomes 100, which ends the upload, while last 100 is refused.
          if (r.last >= total) {
            // The store claims more than the file holds: the next chunk
            // would have a negative length.
            line(log::Error())
                .Int("from", from)
                .Int("to", to)
                .Int("try", i)
                .Json("boundaries", nlohmann::json::array({r.first, r.lastText}))
                .Msg("stored range ends beyond the file. trying again");
            ++i;
            continue;
          }
          next = r.last + 1;
          break;
      }
      // Taking part of a chunk is progress too, and the next range starts right after it. Falling
      // back counts as a stall, and a failed attempt in between does not clear the count. With
      // maxTries_ 5 and no other failures, stalls 17 to 21 use up the attempts.
      if (next > from) {
        stalls = 0;
      } else if (++stalls > kMaxStalledAnswers) {
        ++i;
      }
      stored = next;
      break;
    }
  }
  return {};
}

Status ResumableUploader::UploadFakeGCS(std::stop_token stop, std::string_view buffer,
                                        const std::string& url,
                                        controlplane::storage::QueryDataStat stat) const {
  http::Request put;
  put.method = "PUT";
  put.url = url;
  put.stop = stop;
  put.bodyView = buffer;
  put.header.Set("Content-Type", "application/octet-stream");
  put.header.Set("x-goog-meta-count", std::to_string(stat.Count));
  Result<http::Response> res = client_->Do(std::move(put));
  if (!res) return res.error();
  // Stricter than Upload: 201 is an error here too, and nothing is retried.
  if (res->statusCode != 200) return Error::Format("status is: %d", res->statusCode);
  return {};
}

std::shared_ptr<const http::Client> NewUploadClient(const std::string& token,
                                                    std::shared_ptr<http::Transport> transport) {
  auto t = std::make_shared<http::CustomHeaderTransport>(
      std::move(transport),
      std::map<std::string, std::string>{{"Authorization", "Bearer " + token}});
  // The limit covers one request, not the whole upload, so a default 8 MiB chunk needs roughly 140
  // kB per second to get through.
  return std::make_shared<const http::Client>(std::move(t), std::chrono::seconds(60));
}

}  // namespace tarvo::sidecar::pipeline
