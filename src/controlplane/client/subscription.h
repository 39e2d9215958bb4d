// The agent service's configuration-change subscription over the graphql-ws
// websocket protocol.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "controlplane/client/operations.h"

namespace tarvo::controlplane::graphqlws {
class SubscriptionClient;
}

namespace tarvo::controlplane::agent {

struct SubscriptionOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds retryTimeout = std::chrono::seconds(60);
  int64_t readLimit = 10485760;
};

class WSSubscriptionClient : public SubscriptionClient {
 public:
  // A client on `url` (the agent service's endpoint; http and https are used
  // as ws and wss) sending `connectionParams` with connection_init. Its run
  // loop starts at once on a thread of its own.
  static std::shared_ptr<WSSubscriptionClient> NewSubscriptionClient(
      std::string url, nlohmann::json connectionParams, SubscriptionOptions options = {});
  // Closes the client and waits for its threads.
  ~WSSubscriptionClient() override;

  Result<std::string> OnSidecarUpdate(OnSidecarUpdateHandler handler) override;
  Status Close() override;

  graphqlws::SubscriptionClient& Client() { return *client_; }

 private:
  WSSubscriptionClient() = default;

  std::shared_ptr<graphqlws::SubscriptionClient> client_;
  std::mutex runMu_;
  std::jthread run_;
};

}  // namespace tarvo::controlplane::agent
