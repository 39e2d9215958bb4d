/*
 * Delivers sidecar configuration updates from a graphql-ws websocket to a typed handler. The
 * factory sets up the inner client before its run loop starts on a thread; raw payloads are
 * decoded on the way to the handler, and closing ends the client before that thread is joined.
 */
#include "controlplane/client/subscription.h"

#include "controlplane/graphqlws/client.h"
#include "libs/log/log.h"

namespace tarvo::controlplane::agent {

std::shared_ptr<WSSubscriptionClient> WSSubscriptionClient::NewSubscriptionClient(
    std::string url, nlohmann::json connectionParams, SubscriptionOptions options) {
  std::shared_ptr<WSSubscriptionClient> c(new WSSubscriptionClient());
  c->client_ = std::make_shared<graphqlws::SubscriptionClient>(std::move(url));
  c->client_->WithConnectionParams(std::move(connectionParams))
      .WithTimeout(options.timeout)
      .WithReadLimit(options.readLimit)
      .WithRetryTimeout(options.retryTimeout);
  auto client = c->client_;
  // The thread holds the inner client, not `c`: holding `c` would keep this object alive, and its
  // destructor could not run to close the client.
  c->run_ = std::jthread([client] {
    Status st = client->Run();
    if (!st) log::Debug().Err(st.error()).Msg("subscription client stopped");
  });
  return c;
}

WSSubscriptionClient::~WSSubscriptionClient() {
  Status st = Close();
  (void)st;
}

Result<std::string> WSSubscriptionClient::OnSidecarUpdate(OnSidecarUpdateHandler handler) {
  return client_->SubscribeRaw(
      documents::kOnSidecarUpdate, nlohmann::json::object(),
      [handler = std::move(handler)](std::optional<std::string> rawData,
                                     std::optional<tarvo::Error> err) -> Status {
        if (err) return handler(std::nullopt, *err);
        Result<OnSidecarUpdateResponse> notice =
            DecodeOnSidecarUpdate(rawData ? std::string_view(*rawData) : std::string_view("null"));
        if (!notice) return notice.error();
        return handler(std::move(notice).value(), tarvo::Error());
      });
}

Status WSSubscriptionClient::Close() {
  // One caller at a time may test and join run_; a later one finds it no longer joinable.
  std::lock_guard lk(runMu_);
  Status st = client_->Close();
  if (run_.joinable()) run_.join();
  return st;
}

}  // namespace tarvo::controlplane::agent
