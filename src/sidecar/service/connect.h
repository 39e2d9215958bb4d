// A service manager connected to the control plane, built the way an instance
// builds it: clients of the agent and storage services that authenticate with
// the service token, and the configuration-change subscription.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "controlplane/client/subscription.h"
#include "libs/httplib/transport.h"
#include "sidecar/service/manager.h"

namespace tarvo::sidecar::service {

struct ConnectOptions {
  std::string Token;       // the service token
  std::string ServiceURL;  // the agent service's endpoint
  std::string StorageURL;  // the storage service's endpoint
  // Carries the control-plane calls; null selects the default transport.
  std::shared_ptr<http::Transport> Transport;
  // The time limit of every control-plane call.
  std::chrono::nanoseconds CallTimeout = std::chrono::seconds(60);
  controlplane::agent::SubscriptionOptions Subscription;
  ManagerOptions Manager;
  std::shared_ptr<SchemaFetcher> Fetcher;
};

// Reads the token's claims (without verifying it: the control plane does),
// makes the clients and the subscription (whose run loop starts at once) and
// the manager, and hands it the token. The caller registers its consumers,
// then calls Init, applies the host's schema and starts Run. Fails when the
// token cannot be decoded.
Result<std::unique_ptr<Manager>> NewConnectedManager(const ConnectOptions& options);

}  // namespace tarvo::sidecar::service
