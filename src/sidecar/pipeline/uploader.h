// Uploads one finished query-data file, held in memory, to a signed URL of the
// object store: by the store's resumable protocol (a session, then chunks,
// with a bounded number of failed attempts), or in a single PUT for the
// storage emulator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "controlplane/client/operations.h"
#include "libs/errors/errors.h"
#include "libs/httplib/client.h"
#include "libs/httplib/transport.h"

namespace tarvo::sidecar::pipeline {

extern const Error ErrInitiateUpload;  // "initiate query data upload failed"
extern const Error ErrMissingSession;  // "initiate query data session not found"
extern const Error ErrTriedMaxTimes;   // "upload query data attempted max tries"

inline constexpr int64_t kDefaultUploadChunkSize = 8388608;  // 8 MiB
inline constexpr int64_t kDefaultUploadMaxTries = 5;

// Waits for `d`; false when stop was requested first.
using Sleeper = std::function<bool(std::stop_token stop, std::chrono::milliseconds d)>;
// The real wait.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

class GCSResumableUploader {
 public:
  virtual ~GCSResumableUploader() = default;
  // The resumable upload of buffer to the signed URL; stat.Count rows.
  virtual Status Upload(std::stop_token stop, std::string_view buffer, const std::string& url,
                        controlplane::storage::QueryDataStat stat) const = 0;
  // The whole buffer in one PUT.
  virtual Status UploadFakeGCS(std::stop_token stop, std::string_view buffer,
                               const std::string& url,
                               controlplane::storage::QueryDataStat stat) const = 0;
};

// Holds no mutable state: one uploader serves every worker at once.
class ResumableUploader final : public GCSResumableUploader {
 public:
  // A null client selects an http::Client over the default transport. A
  // chunk size below 1 would never make progress: the default is used and a
  // warning logged. A negative number of tries counts as 0.
  ResumableUploader(std::shared_ptr<const http::Client> client, int64_t chunkSize, int64_t maxTries,
                    Sleeper sleep = SleepFor);

  Status Upload(std::stop_token stop, std::string_view buffer, const std::string& url,
                controlplane::storage::QueryDataStat stat) const override;
  Status UploadFakeGCS(std::stop_token stop, std::string_view buffer, const std::string& url,
                       controlplane::storage::QueryDataStat stat) const override;

  int64_t chunkSize() const { return chunkSize_; }
  int64_t maxTries() const { return maxTries_; }

 private:
  std::shared_ptr<const http::Client> client_;
  int64_t chunkSize_;
  int64_t maxTries_;
  Sleeper sleep_;
};

// The upload client of an instance: every request limited to 60 seconds and
// carrying "Authorization: Bearer TOKEN". A null transport selects the default.
std::shared_ptr<const http::Client> NewUploadClient(const std::string& token,
                                                    std::shared_ptr<http::Transport> transport);

}  // namespace tarvo::sidecar::pipeline
