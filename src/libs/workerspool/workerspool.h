// A fixed pool of workers fed from one hand-over channel.
//
// The dispatcher reads batches from `work` and gives each to the next free
// worker. A worker announces that it is free by offering its own unbuffered
// channel on `workersPool`, then waits for a batch on it, runs the batch
// function and offers itself again. So at most `workersNum` batches run at
// once, and while all workers are busy the dispatcher holds one batch and
// stops reading `work`, which makes senders on `work` wait.
//
// Threads end when the stop token given to Start is stopped, or when the
// dispatcher is destroyed; the destructor joins them. A batch function that is
// running is not interrupted, only told through its stop token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/log/log.h"
#include "libs/workerspool/chan.h"

namespace tarvo::workerspool {

// A new random (version 4) UUID in canonical lower-case text.
std::string NewUUID();

template <class T>
using BatchFunc = std::function<void(std::stop_token, T&)>;

template <class T>
class Worker {
 public:
  using Queue = Chan<T>;
  using Pool = Chan<std::shared_ptr<Queue>>;

  Worker(std::shared_ptr<Pool> workersPool, std::stop_token ctx, BatchFunc<T> fn)
      : uuid(NewUUID()),
        work(std::make_shared<Queue>(0)),
        workersPool(std::move(workersPool)),
        ctx(std::move(ctx)),
        fn(std::move(fn)) {}

  // The worker's loop, on the calling thread; returns when ctx is stopped.
  void Start() {
    log::Info().Str("uuid", uuid).Msg("Worker started");
    while (workersPool->Send(ctx, work)) {
      T batch;
      if (!work->Recv(ctx, batch)) break;
      log::Debug().Str("uuid", uuid).Msg("Worker received batch");
      fn(ctx, batch);
      log::Debug().Str("uuid", uuid).Msg("Worker finished batch");
    }
    log::Info().Str("uuid", uuid).Msg("Worker stopped");
  }

  const std::string uuid;
  const std::shared_ptr<Queue> work;
  const std::shared_ptr<Pool> workersPool;
  const std::stop_token ctx;
  const BatchFunc<T> fn;
};

template <class T>
class Dispatcher {
 public:
  using Pool = typename Worker<T>::Pool;

  // n below 1 would leave every batch waiting for good; callers correct it
  // before, and it is taken as 1 here too.
  static std::unique_ptr<Dispatcher> NewDispatcher(std::shared_ptr<Chan<T>> work, int n) {
    auto d = std::unique_ptr<Dispatcher>(new Dispatcher(std::move(work), n < 1 ? 1 : n));
    log::Info().Msg("Dispatcher created");
    return d;
  }

  ~Dispatcher() {
    stop_.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the workers and the dispatch loop on threads of their own. Only
  // the first call starts anything.
  void Start(std::stop_token ctx, BatchFunc<T> fn) {
    if (!threads_.empty()) return;
    link_.emplace(std::move(ctx), [this] { stop_.request_stop(); });
    std::stop_token st = stop_.get_token();
    threads_.reserve(static_cast<size_t>(workersNum) + 1);
    for (int i = 0; i < workersNum; ++i) {
      auto w = std::make_shared<Worker<T>>(workersPool, st, fn);
      threads_.emplace_back([w] { w->Start(); });
    }
    threads_.emplace_back([this, st] { dispatch(st); });
    log::Info().Msg("Dispatcher started");
  }

  const int workersNum;

 private:
  Dispatcher(std::shared_ptr<Chan<T>> work, int n)
      : workersNum(n),
        workersPool(std::make_shared<Pool>(static_cast<size_t>(n))),
        work_(std::move(work)) {}

  void dispatch(std::stop_token st) {
    for (;;) {
      T batch;
      if (!work_->Recv(st, batch)) break;
      std::shared_ptr<Chan<T>> worker;
      if (!workersPool->Recv(st, worker)) break;
      if (!worker->Send(st, std::move(batch))) break;
    }
    log::Info().Msg("Dispatcher stopped");
  }

  const std::shared_ptr<Pool> workersPool;
  const std::shared_ptr<Chan<T>> work_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvo::workerspool
