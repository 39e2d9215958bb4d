// The operations the agent sends to the control plane's agent service and
// storage service, their documents, and the records of their results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "controlplane/client/gqlclient.h"

namespace tarvo::controlplane {

using gqlclient::Answer;

// The documents, sent exactly as written here.
namespace documents {
extern const char* const kSidecarUpdate;
extern const char* const kSidecarAddSchema;
extern const char* const kSidecarInstanceReportError;
extern const char* const kOnSidecarUpdate;
extern const char* const kConfigURL;
extern const char* const kQueryDataURL;
}  // namespace documents

namespace agent {

struct ServiceInstanceRequestsStats {
  int64_t Total = 0;     // "total"
  int64_t Error = 0;     // "error"
  int64_t Blocked = 0;   // "blocked"
  int64_t Modified = 0;  // "modified"
};

struct ServiceInstanceReport {
  std::string Error;  // "error"
};

struct SidecarUpdateSidecarUpdate {
  int64_t Version = 0;
  int64_t InstanceId = 0;
};
struct SidecarUpdateResponse {
  std::optional<SidecarUpdateSidecarUpdate> SidecarUpdate;
};

struct SidecarAddSchemaSidecarAddSchema {
  int64_t Id = 0;
  std::optional<std::string> Hash;
  std::optional<int32_t> Version;
};
struct SidecarAddSchemaResponse {
  std::optional<SidecarAddSchemaSidecarAddSchema> SidecarAddSchema;
};

struct SidecarInstanceReportErrorResponse {
  bool SidecarInstanceReportError = false;
};

struct OnSidecarUpdateOnSidecarUpdate {
  int64_t Version = 0;
  int64_t InstanceId = 0;
};
struct OnSidecarUpdateResponse {
  std::optional<OnSidecarUpdateOnSidecarUpdate> OnSidecarUpdate;
};

// The agent service. Every call is safe from any thread; a stop request ends
// a call in flight.
class Client {
 public:
  virtual ~Client() = default;
  // `stats` null is sent as null.
  virtual Answer<SidecarUpdateResponse> SidecarUpdate(
      std::stop_token stop, int64_t version, const std::string& instanceUUID,
      const std::optional<ServiceInstanceRequestsStats>& stats) = 0;
  virtual Answer<SidecarAddSchemaResponse> SidecarAddSchema(std::stop_token stop,
                                                            const std::string& schemaStr) = 0;
  virtual Answer<SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      std::stop_token stop, const std::string& instanceUUID,
      const ServiceInstanceReport& report) = 0;
};

// Called with a notice or an error (never both): a record without its
// onSidecarUpdate member is a notice too. What the handler returns goes back
// to the subscription client.
using OnSidecarUpdateHandler =
    std::function<Status(const std::optional<OnSidecarUpdateResponse>& notice, const Error& err)>;

// The configuration-change subscription of the agent service.
class SubscriptionClient {
 public:
  virtual ~SubscriptionClient() = default;
  // Registers the subscription; returns its id.
  virtual Result<std::string> OnSidecarUpdate(OnSidecarUpdateHandler handler) = 0;
  virtual Status Close() = 0;
};

class GQLAgentClient : public Client {
 public:
  explicit GQLAgentClient(std::shared_ptr<gqlclient::GQLClient> gql) : gql_(std::move(gql)) {}

  Answer<SidecarUpdateResponse> SidecarUpdate(
      std::stop_token stop, int64_t version, const std::string& instanceUUID,
      const std::optional<ServiceInstanceRequestsStats>& stats) override;
  Answer<SidecarAddSchemaResponse> SidecarAddSchema(std::stop_token stop,
                                                    const std::string& schemaStr) override;
  Answer<SidecarInstanceReportErrorResponse> SidecarInstanceReportError(
      std::stop_token stop, const std::string& instanceUUID,
      const ServiceInstanceReport& report) override;

 private:
  std::shared_ptr<gqlclient::GQLClient> gql_;
};

// Decoding of a subscription payload (the raw "data" of a notice).
Result<OnSidecarUpdateResponse> DecodeOnSidecarUpdate(std::string_view rawData);

}  // namespace agent

namespace storage {

struct QueryDataStat {
  int64_t Count = 0;  // "count"
};

struct SignedURL {
  std::string Url;
  std::string Label;
};
struct ConfigURLResponse {
  std::optional<SignedURL> Config;
};
struct QueryDataURLResponse {
  std::optional<SignedURL> QueryData;
};

// The storage service.
class Client {
 public:
  virtual ~Client() = default;
  virtual Answer<ConfigURLResponse> ConfigURL(std::stop_token stop) = 0;
  virtual Answer<QueryDataURLResponse> QueryDataURL(std::stop_token stop, int64_t instanceID,
                                                    QueryDataStat stat) = 0;
};

class GQLStorageClient : public Client {
 public:
  explicit GQLStorageClient(std::shared_ptr<gqlclient::GQLClient> gql) : gql_(std::move(gql)) {}

  Answer<ConfigURLResponse> ConfigURL(std::stop_token stop) override;
  Answer<QueryDataURLResponse> QueryDataURL(std::stop_token stop, int64_t instanceID,
                                            QueryDataStat stat) override;

 private:
  std::shared_ptr<gqlclient::GQLClient> gql_;
};

}  // namespace storage

}  // namespace tarvo::controlplane
