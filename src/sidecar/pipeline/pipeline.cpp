#include "sidecar/pipeline/pipeline.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/log/log.h"

namespace tarvo::sidecar::pipeline {

namespace {

// The open batch is allocated once; a very large configured batch size must
// not make that one allocation fail, so beyond this it grows as needed.
constexpr int64_t kMaxReservedRecords = 65536;

template <class Rows>
nlohmann::json traceIds(const Rows& rows) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& r : rows) ids.push_back(r.TraceId);
  return ids;
}

}  // namespace

// A period of zero or less is ignored and leaves the earlier value in place.
Option WithMaxTime(Duration d) {
  return [d](Options& o) {
    if (d > Duration()) o.maxTime = d;
  };
}
Option WithMaxCount(int64_t n) {
  return [n](Options& o) {
    if (n > 0) o.maxCount = n;
  };
}
// The capture is copied, not moved, on each call, so one Option can set up several pipelines.
Option WithServiceData(ServiceData sd) {
  return [sd = std::move(sd)](Options& o) { o.serviceData = sd; };
}
Option WithStorageClient(std::shared_ptr<controlplane::storage::Client> c) {
  return [c = std::move(c)](Options& o) { o.storageClient = c; };
}
Option WithHttpClient(std::shared_ptr<const http::Client> c) {
  return [c = std::move(c)](Options& o) { o.client = c; };
}
Option WithWorkersNum(int64_t n) {
  // Taken as given; the constructor raises values below 1 to 1 and caps them at kMaxWorkers.
  return [n](Options& o) { o.workersNum = n; };
}
Option WithUploadChunkSize(int64_t n) {
  return [n](Options& o) { o.uploadChunkSize = n; };
}
Option WithUploadMaxTries(int64_t n) {
  return [n](Options& o) { o.uploadMaxTries = n; };
}
Option WithEnv(std::string env) {
  return [env = std::move(env)](Options& o) { o.env = env; };
}
// The queue is not owned and must outlive the pipeline; null selects the shared one.
Option WithTimerQueue(timerqueue::TimerQueue* timers) {
  return [timers](Options& o) { o.timers = timers; };
}
Option WithSleeper(Sleeper sleep) {
  return [sleep = std::move(sleep)](Options& o) { o.sleep = sleep; };
}

// The batch timer's state, shared with the timer callbacks so that a callback
// that runs late never touches a pipeline that is gone. A tick counts only
// for the period it was scheduled in.
struct Pipeline::Tick {
  std::mutex mu;
  // Raised at each restart and stop, which makes callbacks of earlier periods void.
  uint64_t period = 0;
  timerqueue::TimerId id = 0;
  // Atomic because the Run loop reads it without taking mu.
  std::atomic<bool> due{false};
};

std::unique_ptr<Pipeline> Pipeline::New(const std::vector<Option>& options) {
  Options o;
  for (const auto& set : options) {
    // Calling an empty std::function would throw, so such options are skipped.
    if (set) set(o);
  }
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(o)));
}

Pipeline::Pipeline(Options o)
    : httpClient_(o.client),
      storageClient_(std::move(o.storageClient)),
      maxTime_(o.maxTime),
      maxCount_(o.maxCount),
      env_(std::move(o.env)),
      serviceData_(std::move(o.serviceData)),
      timers_(o.timers ? o.timers : &timerqueue::TimerQueue::Shared()),
      tick_(std::make_shared<Tick>()) {
  if (maxCount_ < 1) {
    log::Warn().Int("max_count", maxCount_).Msg("batch size must be positive; using 5000");
    maxCount_ = 5000;
  }
  if (maxTime_ <= Duration()) {
    log::Warn().Str("max_time", maxTime_.String()).Msg("batch period must be positive; using 5s");
    maxTime_ = std::chrono::seconds(5);
  }
  int64_t workers = o.workersNum;
  if (workers < 1) {
    log::Warn()
        .Int("workers_number", workers)
        .Msg("no worker would ever take a batch; using 1 worker");
    workers = 1;
  } else if (workers > kMaxWorkers) {
    log::Warn().Int("workers_number", workers).Int("used", kMaxWorkers).Msg("too many workers");
    workers = kMaxWorkers;
  }
  workersNum_ = static_cast<int>(workers);

  queue_ = std::make_shared<workerspool::Chan<querydata::QueryDataInput>>(
      static_cast<size_t>(maxCount_));
  inputs_.reserve(static_cast<size_t>(std::min(maxCount_, kMaxReservedRecords)));
  // With capacity 0 no batch is stored between Run and the workers: while all are busy, Run waits
  // and records back up in queue_.
  work_ = std::make_shared<workerspool::Chan<Batch>>(0);
  uploader_ = std::make_shared<const ResumableUploader>(httpClient_, o.uploadChunkSize,
                                                        o.uploadMaxTries, std::move(o.sleep));
  if (auto pw = ParquetWriter::New(); pw.ok()) {
    pw_ = std::move(pw).value();
  } else {
    // Not fatal: pw_ stays null, and flushToStorage then skips each batch.
    log::Error().Err(pw.error()).Msg("failed to init parquet writer");
  }
  dispatcher_ = workerspool::Dispatcher<Batch>::NewDispatcher(work_, workersNum_);
}

Pipeline::~Pipeline() {
  // The dispatcher goes before the members are destroyed, since its workers call flushBatch on
  // this object. Closing the queue first releases writers that wait for room.
  stopTimer();
  queue_->Close();
  dispatcher_.reset();
}

bool Pipeline::Write(std::stop_token stop, querydata::QueryDataInput record) {
  return queue_->Send(std::move(stop), std::move(record));
}

// Batches already converted use the new id too, because it is read at upload time and is not part
// of the rows.
void Pipeline::OnInstanceIdUpdate(int64_t id) {
  std::unique_lock lk(lock_);
  serviceData_.InstanceID = id;
}

void Pipeline::restartTimer() {
  std::lock_guard lk(tick_->mu);
  if (tick_->id) timers_->Cancel(tick_->id);
  // Cancel can come too late for a callback that is already running. If period 4 ends with a full
  // batch and 5 begins, the late callback of 4 finds 5 and leaves due alone.
  const uint64_t period = ++tick_->period;
  tick_->due = false;
  std::weak_ptr<Tick> weak = tick_;
  std::weak_ptr<workerspool::Chan<querydata::QueryDataInput>> queue = queue_;
  tick_->id = timers_->Schedule(maxTime_, [weak, queue, period] {
    auto t = weak.lock();
    auto q = queue.lock();
    if (!t || !q) return;
    {
      std::lock_guard lk(t->mu);
      if (t->period != period) return;
      // The timer has fired, so there is nothing left to cancel.
      t->id = 0;
      t->due = true;
    }
    // due is set before the wake-up, so the loop's condition already holds when it looks.
    q->Wake();
  });
}

void Pipeline::stopTimer() {
  std::lock_guard lk(tick_->mu);
  if (tick_->id) timers_->Cancel(tick_->id);
  tick_->id = 0;
  ++tick_->period;
  tick_->due = false;
}

void Pipeline::Run(std::stop_token stop) {
  // The flag is not cleared when Run ends, so a pipeline runs once.
  if (started_.exchange(true)) {
    log::Error().Msg("query data pipeline is already running");
    return;
  }
  dispatcher_->Start(stop, [this](std::stop_token st, Batch& rows) { flushBatch(st, rows); });
  restartTimer();
  using RS = workerspool::Chan<querydata::QueryDataInput>::RecvStatus;
  for (;;) {
    querydata::QueryDataInput record;
    // Returns on a stop, on a record, or when due is set. due stays set until restartTimer clears
    // it.
    RS s = queue_->RecvOrWake(stop, record, [t = tick_.get()] { return t->due.load(); });
    if (s == RS::Stopped) break;
    if (s == RS::Item) {
      inputs_.push_back(std::move(record));
      // With maxCount_ 3, two records keep the loop waiting and the third goes on to the flush. A
      // timer wake-up gets there with whatever has been gathered, even nothing.
      if (static_cast<int64_t>(inputs_.size()) < maxCount_) continue;
    }
    processQueryData(stop);
    inputs_.clear();
    restartTimer();
  }
  stopTimer();
  // Nobody takes records any more: writers must not wait for room.
  queue_->Close();
  inputs_.clear();
}

void Pipeline::processQueryData(std::stop_token stop) {
  if (inputs_.empty()) return;
  try {
    if (auto ev = log::Debug(); ev.Enabled())
      ev.Json("traces_to_process", traceIds(inputs_)).Send();
    ServiceData sd;
    {
      std::shared_lock lk(lock_);
      sd = serviceData_;
    }
    Batch rows;
    rows.reserve(inputs_.size());
    // The batch's records are cleared right after: their contents move.
    MoveQueryDataToEntity(inputs_, sd, rows);
    work_->Send(std::move(stop), std::move(rows));
  } catch (const std::exception& e) {
    // Out of memory while converting: this batch is lost, collection goes on.
    log::Error().Err(e.what()).Msg("processing query data failed");
  }
}

void Pipeline::flushBatch(std::stop_token stop, Batch& rows) const {
  Status st;
  // Exceptions become a Status here, so they do not escape into the worker and both kinds of
  // failure are logged in one place.
  try {
    st = flushToStorage(std::move(stop), rows);
  } catch (const std::exception& e) {
    st = Error::New(e.what());
  }
  if (!st) log::Error().Err(st.error()).Msg("flushing to storage failed");
}

Status Pipeline::flushToStorage(std::stop_token stop, const Batch& rows) const {
  // A missing writer or client counts as success: the batch is skipped with a debug message.
  if (rows.empty() || !pw_ || !storageClient_) {
    log::Debug()
        .Int("inputs_len", static_cast<int64_t>(rows.size()))
        .Bool("is_parquet_writer_provided", pw_ != nullptr)
        .Bool("is_http_client_provided", storageClient_ != nullptr)
        .Msg("skip flush to storage");
    return {};
  }
  if (auto ev = log::Debug(); ev.Enabled()) ev.Json("traces_transformed", traceIds(rows)).Send();

  int64_t instanceId = 0;
  {
    std::shared_lock lk(lock_);
    instanceId = serviceData_.InstanceID;
  }
  const controlplane::storage::QueryDataStat stat{static_cast<int64_t>(rows.size())};
  // The URL comes first, so no file is built when the request for it fails.
  auto answer = storageClient_->QueryDataURL(stop, instanceId, stat);
  if (!answer.ok()) return answer.Err;
  if (!answer.Data || !answer.Data->QueryData) {
    return Error::New("query data URL: the answer has no queryData");
  }
  const controlplane::storage::SignedURL& url = *answer.Data->QueryData;
  // A signed URL grants access by itself, so just its redacted form is logged.
  log::Debug().Str("URL", http::RedactURL(url.Url)).Send();

  std::string file;
  TARVO_TRY(pw_->WriteGzip(rows, file));

  Status up = env_ == "mini" ? uploader_->UploadFakeGCS(stop, file, url.Url, stat)
                             : uploader_->Upload(stop, file, url.Url, stat);
  if (!up) return up;
  log::Debug().Str("name", url.Label).Msg("query data flushed");
  return {};
}

}  // namespace tarvo::sidecar::pipeline
