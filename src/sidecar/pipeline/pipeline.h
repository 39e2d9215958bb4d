// The query-data pipeline: collects one record per handled request, closes a
// batch when it holds maxCount records or maxTime has passed since the last
// flush, turns it into a gzip-compressed Parquet file and uploads it through
// a signed URL of the storage service, on a small pool of workers so that a
// slow upload does not stop collection.
//
// Threads: any number of host threads call Write; Run is the single
// collection loop; the pool's workers convert nothing, they only write files
// and upload. While every worker is busy the loop waits to hand over its
// batch, stops taking records, and once the queue is full Write waits too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "controlplane/client/operations.h"
#include "libs/duration/duration.h"
#include "libs/httplib/client.h"
#include "libs/timerqueue/timerqueue.h"
#include "libs/workerspool/workerspool.h"
#include "sidecar/pipeline/entity.h"
#include "sidecar/pipeline/uploader.h"
#include "sidecar/querydata/querydata.h"

namespace tarvo::sidecar::pipeline {

// More workers than this would be threads that only cost memory.
inline constexpr int64_t kMaxWorkers = 1024;

struct Options {
  Duration maxTime = std::chrono::seconds(5);
  int64_t maxCount = 5000;
  ServiceData serviceData;
  std::shared_ptr<controlplane::storage::Client> storageClient;
  std::shared_ptr<const http::Client> client;  // the upload client
  int64_t workersNum = 10;
  int64_t uploadChunkSize = kDefaultUploadChunkSize;
  int64_t uploadMaxTries = kDefaultUploadMaxTries;
  std::string env;
  // Runs the batch timer; null selects TimerQueue::Shared(). It must outlive
  // the pipeline.
  timerqueue::TimerQueue* timers = nullptr;
  // How uploads wait between failed attempts; empty selects SleepFor.
  Sleeper sleep;
};

using Option = std::function<void(Options&)>;

// Applied only when greater than 0.
Option WithMaxTime(Duration d);
Option WithMaxCount(int64_t n);
Option WithServiceData(ServiceData sd);
Option WithStorageClient(std::shared_ptr<controlplane::storage::Client> c);
Option WithHttpClient(std::shared_ptr<const http::Client> c);
// Applied as given; New corrects a value below 1.
Option WithWorkersNum(int64_t n);
Option WithUploadChunkSize(int64_t n);
Option WithUploadMaxTries(int64_t n);
Option WithEnv(std::string env);
Option WithTimerQueue(timerqueue::TimerQueue* timers);
Option WithSleeper(Sleeper sleep);

class Pipeline {
 public:
  using Batch = std::vector<QueryDataM>;

  // Applies the setters to the defaults in order. Values that would stall
  // the pipeline are corrected with a warning: a worker count below 1 becomes
  // 1 (above kMaxWorkers, kMaxWorkers), a batch size below 1 or a period not
  // above 0 their defaults.
  static std::unique_ptr<Pipeline> New(const std::vector<Option>& options);
  // Stops the loop's helpers and joins the workers. Stop Run first.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues a record; waits while the queue is full. False when stop came
  // first or the loop has ended (the record is dropped).
  bool Write(std::stop_token stop, querydata::QueryDataInput record);
  // The service manager's instance-id callback.
  void OnInstanceIdUpdate(int64_t id);
  // The collection loop; returns when stop is requested. The open batch is
  // dropped then. Only the first call runs.
  void Run(std::stop_token stop);

  int64_t maxCount() const { return maxCount_; }
  Duration maxTime() const { return maxTime_; }
  int workersNum() const { return workersNum_; }
  const ResumableUploader& uploader() const { return *uploader_; }
  // Records queued and not yet taken by the loop.
  size_t Queued() const { return queue_->Size(); }

 private:
  struct Tick;
  explicit Pipeline(Options o);

  void restartTimer();
  void stopTimer();
  void processQueryData(std::stop_token stop);
  void flushBatch(std::stop_token stop, Batch& rows) const;
  Status flushToStorage(std::stop_token stop, const Batch& rows) const;

  mutable std::shared_mutex lock_;  // guards serviceData_.InstanceID
  std::shared_ptr<const http::Client> httpClient_;
  std::shared_ptr<controlplane::storage::Client> storageClient_;
  Duration maxTime_;
  int64_t maxCount_;
  std::string env_;
  ServiceData serviceData_;
  std::shared_ptr<workerspool::Chan<querydata::QueryDataInput>> queue_;
  std::vector<querydata::QueryDataInput> inputs_;  // the open batch, the loop's own
  std::shared_ptr<const ParquetWriter> pw_;
  std::shared_ptr<workerspool::Chan<Batch>> work_;
  int workersNum_;
  std::shared_ptr<const ResumableUploader> uploader_;
  timerqueue::TimerQueue* timers_;
  std::shared_ptr<Tick> tick_;
  std::atomic<bool> started_{false};
  std::unique_ptr<workerspool::Dispatcher<Batch>> dispatcher_;  // last: joined first
};

}  // namespace tarvo::sidecar::pipeline
