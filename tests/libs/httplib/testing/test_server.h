// A real HTTP server on 127.0.0.1 for the client tests: it records every
// request it receives and serves a few fixed routes.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::http::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int remotePort = 0;  // tells connections apart

  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
    }
    return out;
  }
};

class TestServer {
 public:
  TestServer() {
    auto record = [this](const httplib::Request& req) {
      SeenRequest seen{req.method, req.path, {}, req.body, req.remote_port};
      for (const auto& [k, v] : req.headers) {
        // The server adds these itself; they were not sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
          continue;
        }
        seen.headers.emplace_back(k, v);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(seen));
      }
      seenCv_.notify_all();
    };
    // Echoes the body and answers with a few headers, one of them lower case
    // and one with two values.
    auto echo = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
      res.set_header("x-lower-case", "yes");
      res.set_header("X-Twice", "1");
      res.set_header("X-Twice", "2");
      res.set_content(req.body, "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Patch("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Options("/echo", echo);
    server_.Put("/resume", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 308;
      res.set_header("Range", "bytes=0-9");
    });
    server_.Get("/slow", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // stop() before the accept loop has started would be lost and leave the
    // destructor waiting for ever. The loop makes its task queue once it runs,
    // which tells the constructor that it may return.
    auto running = std::make_shared<std::promise<void>>();
    std::future<void> started = running->get_future();
    server_.new_task_queue = [running] {
      running->set_value();
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) {
      std::fprintf(stderr, "test server: no port to bind on 127.0.0.1\n");
      std::abort();
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
        !server_.is_running()) {
      std::fprintf(stderr, "test server: the accept loop did not start within 60 s\n");
      std::abort();
    }
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits until a request for `path` has arrived; false after a minute without one.
  bool WaitForRequest(const std::string& path) {
    std::unique_lock lock(mu_);
    return seenCv_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const SeenRequest& r : seen_) {
        if (r.path == path) return true;
      }
      return false;
    });
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable seenCv_;
  bool released_ = false;
  std::vector<SeenRequest> seen_;
};

}  // namespace tarvo::http::testing
