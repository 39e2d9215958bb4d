// The service manager that keeps an agent instance in step with the control
// plane: it reports the instance's statistics and schema to the agent
// service, follows configuration versions by polling and by a subscription,
// downloads each new configuration document from storage and hands it to the
// registered consumers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/client/operations.h"
#include "libs/duration/duration.h"
#include "libs/httplib/client.h"
#include "libs/httplib/header.h"
#include "libs/jwtlib/jwtlib.h"
#include "libs/timerqueue/timerqueue.h"
#include "sidecar/service/service.h"

namespace tarvo::sidecar::service {

// A source of the schema by introspection of the host's server.
class SchemaFetcher {
 public:
  virtual ~SchemaFetcher() = default;
  // The standard introspection result. `token` and `claims` are the
  // service's, for a fetcher that must authenticate.
  virtual Result<gql::introspection::Data> Fetch(std::stop_token stop, const std::string& token,
                                                 const jwtlib::CustomClaims& claims) = 0;
};

using InstanceIdUpdateFunc = std::function<void(int64_t instanceId)>;

// The storage emulator's base address that LOCAL_EMULATOR_HOST redirects
// (the host name signed URLs of the object store carry).
inline constexpr std::string_view kStorageEmulatorBase = "https://storage.googleapis.com";

// The URL of a configuration object in the storage emulator's JSON interface:
// kStorageEmulatorBase becomes `emulatorHost` + "/storage/v1/b", the bucket
// gains "/o/", and the query becomes "?alt=media". Other URLs are returned
// unchanged.
std::string RewriteForStorageEmulator(std::string url, std::string_view emulatorHost);

// The headers of a download from a signed URL: the bearer token, and, when
// the claims carry an encryption key, the three customer-supplied-key headers.
// A key that is not standard base64 fails.
Result<http::Header> GetSignedUrlHeaders(const std::string& token,
                                         const jwtlib::CustomClaims& claims);

struct ManagerOptions {
  // Runs the polling tickers; null selects TimerQueue::Shared().
  timerqueue::TimerQueue* timers = nullptr;
  // Downloads configuration documents; null selects a plain client with a
  // 60-second limit.
  std::shared_ptr<const http::Client> downloadClient;
  // Initial polling intervals.
  Duration profilePollingInterval = std::chrono::seconds(10);
  Duration schemaPollingInterval = std::chrono::seconds(300);
};

class Manager : public LocalManager {
 public:
  // `storageClient` and `schemaFetcher` may be null. The notifier is closed
  // when the manager's loop ends or the manager is destroyed.
  Manager(std::shared_ptr<controlplane::agent::Client> agentClient,
          std::shared_ptr<controlplane::agent::SubscriptionClient> notifier,
          std::shared_ptr<controlplane::storage::Client> storageClient,
          std::shared_ptr<SchemaFetcher> schemaFetcher, ManagerOptions options = {});
  // Ends calls in flight, closes the notifier and stops the tickers. The
  // caller stops Run first.
  ~Manager() override;

  void SetToken(std::string token, jwtlib::CustomClaims claims);

  void RegisterOnInstanceIdUpdate(InstanceIdUpdateFunc f);
  void ExecuteOnInstanceIdUpdates(int64_t id);

  // Fetches the schema (with a fetcher), then downloads the configuration;
  // failures are logged.
  void Init();
  // The loop: the subscription, the configuration ticker and the schema
  // ticker, until `stop` is requested.
  void Run(std::stop_token stop);
  // Ends every control-plane call in flight and the loop.
  void Stop();

  // The steps of the loop, public for tests.
  // Applies (version, instance id) from an update answer or a notice; true
  // when a new configuration was downloaded.
  Result<bool> updateService(int64_t version, int64_t instanceId);
  Status getServiceConfig();
  // The answer's (version, instance id), or none when the agent service is
  // not reachable or answered without it.
  Result<std::optional<controlplane::agent::SidecarUpdateSidecarUpdate>> callSidecarUpdate();
  Status callSidecarAddSchema(const std::string& schemaStr);
  Status fetchAndMaybeUpdateSchema();
  void reportInstanceError(const Error& err);
  void reportInstanceErrorWithAttributes(const Error& err, const nlohmann::json& attrs);

  // The storage service's client, which the query-data pipeline shares.
  const std::shared_ptr<controlplane::storage::Client>& StorageClient() const {
    return storageClient_;
  }
  const std::string& InstanceUUID() const { return instanceUUID_; }
  int64_t InstanceID() const { return instanceID_.load(); }
  int64_t Version() const { return version_.load(); }
  Duration ProfilePollingInterval() const;
  Duration SchemaPollingInterval() const;

 protected:
  void onUpdateError(const Error& err) override;
  Status updatePollingIntervalHook(const controlplane::Config& config) override;
  void onSchemaApplied(const schema::Schema& schema) override;
  void onSchemaBuildError(const Error& err, const char* attrName,
                          const std::function<nlohmann::json()>& attr) override;

 private:
  class Ticker;
  struct Ticks;
  struct HandlerGuard;

  Status getServiceConfigLocked();
  void subscribe();
  void configTick();
  Status onNotice(const std::optional<controlplane::agent::OnSidecarUpdateResponse>& notice,
                  const Error& err);
  std::string token() const;
  jwtlib::CustomClaims claims() const;

  const std::shared_ptr<controlplane::agent::Client> agentClient_;
  const std::shared_ptr<controlplane::agent::SubscriptionClient> notifier_;
  const std::shared_ptr<controlplane::storage::Client> storageClient_;
  const std::shared_ptr<SchemaFetcher> schemaFetcher_;
  const std::shared_ptr<const http::Client> downloadClient_;
  const std::string instanceUUID_;

  std::stop_source stop_;

  mutable std::mutex tokenMu_;
  std::string token_;
  jwtlib::CustomClaims tokenClaims_;

  // Serialises configuration updates from the loop and from notices.
  std::mutex configMu_;
  std::atomic<int64_t> instanceID_{0};
  std::atomic<int64_t> version_{0};

  std::mutex instanceIdMu_;
  std::vector<InstanceIdUpdateFunc> instanceIdUpdateFuncs_;

  std::shared_ptr<Ticks> ticks_;
  std::unique_ptr<Ticker> profilePollingTicker_;
  std::unique_ptr<Ticker> schemaPollingTicker_;

  std::shared_ptr<HandlerGuard> guard_;
  bool subscribed_ = false;  // loop thread only
};

}  // namespace tarvo::sidecar::service
