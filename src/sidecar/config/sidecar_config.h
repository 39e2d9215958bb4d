// The instance configuration: built-in defaults, the control-plane endpoints
// and TARVO_* environment variables. Filled once at start-up and only read
// afterwards.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "libs/configload/configload.h"
#include "libs/duration/duration.h"
#include "libs/errors/errors.h"

namespace tarvo::sidecar {

// How query-data records are batched before upload.
struct QueryDataBatch {
  int64_t MaxCount = 0;
  Duration MaxTime;
  static const configload::Record& ConfigFields();
};

// The post-processing queue and its workers.
struct PostProcess {
  int64_t QueueBuffer = 0;
  int64_t WorkerCount = 0;
  static const configload::Record& ConfigFields();
};

struct SchemaFetchConfig {
  std::string IntrospectionFile;
  static const configload::Record& ConfigFields();
};

struct SidecarConfig {
  std::string DeploymentEnv;
  std::string LogType;
  bool SidecarEnable = false;
  std::string ListenPort;
  std::string EgressURL;
  std::string ServiceURL;
  std::string StorageURL;
  std::string ServiceToken;  // secret: never written out
  std::string GraphQLRoute;
  std::string GraphQLPlaygroundRoute;
  std::string PassThroughURL;
  bool GatewayEnable = false;
  sidecar::QueryDataBatch QueryDataBatch;
  sidecar::PostProcess PostProcess;
  SchemaFetchConfig SchemaFetch;
  int64_t UploadMaxTries = 0;
  int64_t UploadChunkSize = 0;
  int64_t WorkersNumber = 0;
  std::string SidecarJWTSecret;  // secret: never written out

  static const configload::Record& ConfigFields();

  // The configuration for display: members named after the fields, nested
  // records as nested objects, durations in their text form. ServiceToken
  // and SidecarJWTSecret are left out. ToJSON's objects order their keys;
  // AppendJSON keeps declaration order.
  nlohmann::json ToJSON() const;
  void AppendJSON(std::string& out) const;
};

// The endpoints the built-in map supplies.
extern const char* const kAgentEndpoint;    // ".../agent/query"
extern const char* const kStorageEndpoint;  // ".../query"

// The built-in map: ServiceURL and StorageURL set to the endpoints above.
configload::ValueMap BuiltinEndpoints();

// Defaults, then the built-in map, then the environment under "TARVO".
Result<SidecarConfig> LoadSidecarConfig();

}  // namespace tarvo::sidecar
