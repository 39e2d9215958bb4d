// A websocket server on 127.0.0.1 that a test drives step by step: it accepts
// connections, hands each to the test as a Peer whose received messages wait
// in a queue, and sends, closes or drops when the test says so. Every wait is
// bounded and returns empty when the bound passes.
#pragma once

#include <strings.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo::websocket::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

inline constexpr std::chrono::seconds kWait{10};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(tcp::socket socket) : ws_(std::move(socket)) {}

  // The next message the client sent, or nothing once the wait passes or the
  // connection has ended.
  std::optional<std::string> Next(std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !received_.empty() || ended_; });
    if (received_.empty()) return std::nullopt;
    std::string m = std::move(received_.front());
    received_.pop_front();
    return m;
  }
  // Whether the connection ended (close frame or TCP) within the wait.
  bool WaitEnded(std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ended_; });
  }
  // The close code the client sent (0 when none arrived).
  int CloseCode() {
    std::lock_guard lock(mu_);
    return closeCode_;
  }
  std::string CloseReason() {
    std::lock_guard lock(mu_);
    return closeReason_;
  }
  // A header of the opening request ("" when absent).
  std::string Header(std::string_view name) {
    std::lock_guard lock(mu_);
    for (const auto& f : request_) {
      if (strcasecmp(std::string(f.name_string()).c_str(), std::string(name).c_str()) == 0) {
        return std::string(f.value());
      }
    }
    return "";
  }

  void Send(std::string text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)] {
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->writeNext();
    });
  }
  void Close(int code, std::string reason = "") {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason] {
      bws::close_reason cr(static_cast<uint16_t>(code));
      cr.reason = reason;
      self->ws_.async_close(cr, [self](beast::error_code) {});
    });
  }
  // Ends the TCP connection without a closing handshake.
  void Drop() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

 private:
  friend class ScriptServer;

  // Answers the upgrade; ready runs once the connection is open (at once when
  // the upgrade is never answered), so a test only ever sees open peers.
  void start(std::string subprotocol, bool handshake, std::function<void()> ready) {
    if (!handshake) return ready();  // holds the socket and never answers
    beast::http::async_read(
        ws_.next_layer(), buffer_, req_,
        [self = shared_from_this(), subprotocol, ready](beast::error_code ec, size_t) {
          if (ec) return self->end(0, "");
          {
            std::lock_guard lock(self->mu_);
            self->request_ = self->req_.base();
          }
          self->ws_.set_option(bws::stream_base::decorator([subprotocol](bws::response_type& res) {
            if (!subprotocol.empty()) {
              res.set(beast::http::field::sec_websocket_protocol, subprotocol);
            }
          }));
          self->ws_.async_accept(self->req_, [self, ready](beast::error_code e) {
            if (e) return self->end(0, "");
            ready();
            self->readNext();
          });
        });
  }
  void readNext() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        return self->end(
            ec == bws::error::closed ? self->ws_.reason().code : 0,
            std::string(self->ws_.reason().reason.data(), self->ws_.reason().reason.size()));
      }
      {
        std::lock_guard lock(self->mu_);
        self->received_.push_back(beast::buffers_to_string(self->buffer_.data()));
      }
      self->buffer_.consume(self->buffer_.size());
      self->cv_.notify_all();
      self->readNext();
    });
  }
  void writeNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->outbox_.pop_front();
                      if (!ec && !self->outbox_.empty()) self->writeNext();
                    });
  }
  void end(int code, std::string reason) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      closeCode_ = code;
      closeReason_ = std::move(reason);
    }
    cv_.notify_all();
  }
  void shutdown() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  bws::stream<tcp::socket> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  beast::flat_buffer buffer_;
  beast::http::request<beast::http::string_body> req_;
  beast::http::fields request_;
  std::deque<std::string> outbox_;  // I/O thread
  std::deque<std::string> received_;
  bool ended_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

class ScriptServer {
 public:
  struct Options {
    // Sent back in Sec-WebSocket-Protocol ("" sends none).
    std::string subprotocol = "graphql-ws";
    // When false, connections are accepted but the upgrade is never answered.
    bool handshake = true;
  };

  ScriptServer() : ScriptServer(Options{}) {}
  explicit ScriptServer(Options options)
      : options_(std::move(options)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    acceptNext();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ScriptServer() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& p : all_) p->shutdown();
      ioc_.stop();
    });
    thread_.join();
  }

  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(Port()) + "/agent/query";
  }

  // The next open connection, in the order they opened; nullptr once the
  // wait passes.
  std::shared_ptr<Peer> Accept(std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return next_ < open_.size(); });
    if (next_ >= open_.size()) return nullptr;
    return open_[next_++];
  }
  // How many connections were opened so far.
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      {
        std::lock_guard lock(mu_);
        all_.push_back(peer);
      }
      peer->start(options_.subprotocol, options_.handshake, [this, peer] {
        {
          std::lock_guard lock(mu_);
          open_.push_back(peer);
        }
        cv_.notify_all();
      });
      acceptNext();
    });
  }

  Options options_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Peer>> all_;   // every connection, closed at the end
  std::vector<std::shared_ptr<Peer>> open_;  // the open ones, handed to the test
  size_t next_ = 0;
};

}  // namespace tarvo::websocket::testing
