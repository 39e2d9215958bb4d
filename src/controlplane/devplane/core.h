// The devplane's services without any networking: the server hands each
// request here and sends back the reply. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controlplane/devplane/devplane.h"
#include "libs/jwtlib/jwtlib.h"

namespace tarvo::devplane {

inline constexpr size_t kMaxGraphQLBody = 8u << 20;
inline constexpr size_t kMaxObjectRequestBody = 64u << 20;
inline constexpr int64_t kMaxObjectBytes = int64_t{1} << 30;
inline constexpr size_t kMaxOtherBody = 64u << 10;
inline constexpr size_t kMaxWsMessage = 1u << 20;

struct HttpRequest {
  std::string method;
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header (name in lower case), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A verified service token.
struct Caller {
  std::string token;
  jwtlib::CustomClaims claims;
};

class Core {
 public:
  Core(Options options, std::string secret, std::string baseURL);

  // Largest body accepted for a request line; 0 refuses any body.
  static size_t BodyLimit(std::string_view method, std::string_view target);

  HttpReply Handle(const HttpRequest& request);

  // The websocket upgrade: nullopt when it may proceed (with `caller` set
  // when the upgrade carried a valid token), else the refusal.
  std::optional<HttpReply> CheckUpgrade(const HttpRequest& request, std::optional<Caller>& caller);

  // Verifies "Bearer TOKEN"; nullopt when it is missing or not valid.
  std::optional<Caller> Authenticate(std::optional<std::string_view> authorization) const;

  bool CheckPolicy();
  int64_t Version() const;
  std::string State() const;
  // Called (from the thread that noticed the change) with every new version.
  void OnVersion(std::function<void(int64_t)> f);
  // The instance id to announce on a subscription of this caller: the one
  // instance that last updated with the same token, or the instance of
  // `instanceUUID` when given; 0 when unknown or ambiguous.
  int64_t InstanceIdFor(const Caller& caller, std::string_view instanceUUID) const;
  void SubscriptionCount(int delta);
  // Waits (bounded) until `n` subscriptions are open; false on time-out.
  bool WaitSubscriptions(int n, std::chrono::milliseconds timeout);

  void Log(std::string_view line) const;

 private:
  struct Instance {
    std::string uuid;
    int64_t id = 0;
    int64_t serviceId = 0;
    std::string tokenDigest;
    int64_t lastVersion = 0;
    int64_t total = 0, error = 0, blocked = 0, modified = 0;
    int64_t lastSeen = 0;
  };
  struct Schema {
    int64_t serviceId = 0;
    int64_t id = 0;
    int32_t version = 0;
    std::string hash;
    std::string schema;  // the text
    int64_t reportedAt = 0;
    NLOHMANN_DEFINE_TYPE_INTRUSIVE(Schema, serviceId, id, version, hash, schema, reportedAt)
  };
  struct ErrorReport {
    std::string instanceUUID;
    int64_t instanceId = 0;
    int64_t serviceId = 0;
    std::string error;
    int64_t time = 0;
    NLOHMANN_DEFINE_TYPE_INTRUSIVE(ErrorReport, instanceUUID, instanceId, serviceId, error, time)
  };
  struct Upload {
    std::string path;  // relative to the data folder
    int64_t serviceId = 0;
    int64_t instanceId = 0;
    int64_t count = 0;
    int64_t size = 0;
    int64_t time = 0;
    NLOHMANN_DEFINE_TYPE_INTRUSIVE(Upload, path, serviceId, instanceId, count, size, time)
  };
  struct Session {
    std::string object;  // object name of the upload target
    int64_t serviceId = 0;
    int64_t instanceId = 0;
    int64_t count = 0;
    int64_t received = 0;
    int64_t total = -1;  // unknown until a chunk states it
    bool done = false;
    int64_t created = 0;
  };
  struct FieldResult;

  int64_t now() const;
  HttpReply graphql(const HttpRequest& request, bool agent);
  FieldResult agentField(const Caller& caller, std::string_view name, const void* args);
  HttpReply getConfig(const HttpRequest& request, const Caller& caller, std::string_view path);
  HttpReply startUpload(const HttpRequest& request, const Caller& caller, std::string_view path);
  HttpReply putObject(const HttpRequest& request, const Caller& caller, std::string_view path);
  HttpReply putChunk(const HttpRequest& request, const Caller& caller, std::string_view id);
  HttpReply state(const HttpRequest& request);
  std::string signedURL(std::string_view method, const std::string& path) const;
  // Empty when the query of `target` signs `method` and `path` and has not
  // expired; otherwise the refusal.
  std::optional<HttpReply> checkSignature(std::string_view method, std::string_view path,
                                          std::string_view query) const;
  Status storeObject(const std::string& object, int64_t serviceId, int64_t instanceId,
                     int64_t count, const std::string& tempFile, std::string_view body);

  Options options_;
  std::string secret_;
  std::string urlKey_;
  std::string baseURL_;

  std::mutex checkMu_;  // one policy read at a time
  mutable std::mutex mu_;
  // policy
  std::string policyRaw_;     // last bytes read from the file
  std::string policyServed_;  // the document handed out
  bool policyRead_ = false;
  bool policyLoaded_ = false;
  bool policyMissingLogged_ = false;
  int64_t version_ = 0;
  std::string schemaSDL_;
  std::vector<std::function<void(int64_t)>> versionListeners_;
  // agent service
  std::map<std::string, Instance> instances_;
  int64_t nextInstanceId_ = 1;
  std::deque<Schema> schemas_;
  int64_t nextSchemaId_ = 1;
  std::deque<ErrorReport> errors_;
  // object store
  std::map<std::string, Session> sessions_;
  std::deque<Upload> uploads_;
  int subscriptions_ = 0;
  std::condition_variable subscriptionsChanged_;
};

// One websocket connection's "graphql-ws" protocol state. Not thread-safe:
// the server drives it from one thread.
class GqlWsSession {
 public:
  GqlWsSession(Core& core, std::optional<Caller> caller);
  ~GqlWsSession();

  struct Output {
    std::vector<std::string> messages;  // text frames to send, in order
    bool close = false;                 // close after sending them
    uint16_t closeCode = 1000;
    bool startKeepAlive = false;  // the connection was just acknowledged
  };
  Output OnMessage(std::string_view text);
  // Data messages for a new policy version.
  std::vector<std::string> OnVersion(int64_t version);
  static std::string KeepAlive();

 private:
  struct Subscription {
    std::string alias;                                        // response key of onSidecarUpdate
    std::vector<std::pair<std::string, std::string>> fields;  // response key, field
  };
  Core& core_;
  std::optional<Caller> caller_;
  bool acked_ = false;
  std::string instanceUUID_;
  std::map<std::string, Subscription> subscriptions_;
};

}  // namespace tarvo::devplane
