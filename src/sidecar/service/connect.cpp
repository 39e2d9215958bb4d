/*
 * Wires up a Manager from one token: the claims are decoded first, so a malformed token fails
 * before a client or subscription exists, then the HTTP clients, the subscription and the manager
 * are built in turn, and the manager gets the token before it is handed out.
 */
#include "sidecar/service/connect.h"

#include "config/version.h"
#include "libs/httplib/client.h"
#include "libs/httplib/custom_header_transport.h"

namespace tarvo::sidecar::service {

Result<std::unique_ptr<Manager>> NewConnectedManager(const ConnectOptions& options) {
  Result<jwtlib::CustomClaims> claims = jwtlib::ParseClaimsUnverified(options.Token);
  if (!claims) return claims.error();

  // Both GraphQL clients share this transport, which adds the two headers to their calls.
  auto transport = std::make_shared<http::CustomHeaderTransport>(
      options.Transport, std::map<std::string, std::string>{
                             {"Authorization", "Bearer " + options.Token},
                             {"Tarvo-Client-Version", tarvo::config::ClientVersion()},
                         });
  auto httpClient = std::make_shared<const http::Client>(transport, options.CallTimeout);
  auto storageGQL =
      std::make_shared<controlplane::gqlclient::GQLClient>(options.StorageURL, httpClient);
  auto agentGQL =
      std::make_shared<controlplane::gqlclient::GQLClient>(options.ServiceURL, httpClient);

  // The subscription does not go through httpClient, so it needs the credential in its own
  // parameters.
  nlohmann::json params = {{"Authorization", "Bearer " + options.Token}};
  auto notifier = controlplane::agent::WSSubscriptionClient::NewSubscriptionClient(
      options.ServiceURL, std::move(params), options.Subscription);

  auto manager = std::make_unique<Manager>(
      std::make_shared<controlplane::agent::GQLAgentClient>(agentGQL), std::move(notifier),
      std::make_shared<controlplane::storage::GQLStorageClient>(storageGQL), options.Fetcher,
      options.Manager);
  manager->SetToken(options.Token, std::move(claims).value());
  return manager;
}

}  // namespace tarvo::sidecar::service
