// The service snapshot the request flow reads, and the manager that keeps it.
//
// A snapshot (ServiceInfo) is immutable once published and shared as
// std::shared_ptr<const ServiceInfo>: a request takes the pointer once and sees
// one consistent view of schema, configuration, profiles and access roles for
// its whole life, however often the manager replaces the snapshot meanwhile.
// Every member is itself a shared pointer, so publishing a snapshot that
// differs in one member copies four pointers and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/model/config.h"
#include "gql/access/access_ast/document.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/toolkit/introspection/introspection.h"
#include "libs/errors/errors.h"

namespace tarvo::sidecar::service {

template <class V>
using TextMap = controlplane::TextMap<V>;

// The policies that share one profile name. A kind the configuration does not
// define under the name is null. Each member is the manager's own copy, so it
// stays valid whatever happens to the configuration it came from.
struct Profile {
  std::string Name;
  std::shared_ptr<const controlplane::SecurityProfile> Security;
  std::shared_ptr<const controlplane::AccessProfile> Access;
  std::shared_ptr<const controlplane::RateLimitProfile> RateLimit;
  std::shared_ptr<const controlplane::ObserveProfile> Observe;
};

using ProfileMap = TextMap<Profile>;

struct AccessRoleInfo {
  bool FullAccess = false;
  // The role's parsed access text; null when the role has none.
  std::shared_ptr<const access::AccessDocument> AccessDoc;
  // AccessDoc merged on its own: what a request holding only this role is
  // filtered by, made once per snapshot instead of once per request.
  std::shared_ptr<const access::AccessDocument> MergedAccessDoc;
  // Query hash (see query::HashQueryString) to the operation text.
  TextMap<std::string> AllowedOperations;
};

using AccessRoles = TextMap<AccessRoleInfo>;

// Introspection answers filtered for a set of roles, kept for the life of one
// snapshot: an answer depends only on the snapshot's schema and on the
// access documents of the roles, and neither changes within a snapshot.
//
// Answers are keyed by the role names sorted, repeats left out, so every
// order in which a caller names its roles shares one answer; whoever makes
// an answer must merge the roles in that order too. Safe to use from any
// thread. A copy starts empty: a snapshot copied to be changed may answer
// differently. The cache is bounded; an answer that does not fit is handed
// out without being kept.
class IntrospectionCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  IntrospectionCache() = default;
  IntrospectionCache(const IntrospectionCache&) {}
  IntrospectionCache& operator=(const IntrospectionCache&) { return *this; }

  // The names sorted and without repeats: the key, and the order to merge in.
  static std::vector<std::string> RoleSet(std::vector<std::string> names);

  // The answer for `roles` (a RoleSet), made by `make` when there is none
  // yet. Failures are returned and not kept. Threads asking for the same
  // new answer at once may each make it; one of them is kept.
  Result<std::shared_ptr<const std::string>> Get(
      const std::vector<std::string>& roles,
      const std::function<Result<std::string>()>& make) const;

  // Answers kept.
  size_t Size() const;

 private:
  static std::string keyOf(const std::vector<std::string>& roles);

  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> entries_;
  mutable size_t bytes_ = 0;
};

struct ServiceInfo {
  // Null until a schema is applied.
  std::shared_ptr<const schema::Schema> Schema;
  // Null until a configuration is applied.
  std::shared_ptr<const controlplane::Config> Info;
  // Never null; empty without a configuration.
  std::shared_ptr<const ProfileMap> Profiles = std::make_shared<const ProfileMap>();
  // Null when the configuration has no access section (or there is none yet).
  std::shared_ptr<const AccessRoles> AccessRoleMap;

  // Filtered introspection answers of this snapshot, by role set.
  IntrospectionCache Introspection;

  // Look-ups; null when absent.
  const Profile* FindProfile(std::string_view name) const;
  const AccessRoleInfo* FindAccessRole(std::string_view name) const;

  // Debug rendering of the access roles.
  std::string String() const;
};

using ServiceInfoPtr = std::shared_ptr<const ServiceInfo>;

// The profiles of a configuration by name, each kind of profile filled from
// its section (a later profile of the same kind and name wins).
ProfileMap updateProfilesMap(const controlplane::Config& config);

// The access roles of a configuration by name: each role's access text parsed
// (as one source named after the role) and its allow-list hashed. None when
// the configuration has no access section. The first failing role fails the
// whole map, so a caller keeps the map it had.
Result<std::optional<AccessRoles>> updateAccessMap(const controlplane::Config& config);

// Request counters since the manager was made.
struct RequestStats {
  int64_t Total = 0;
  int64_t Error = 0;
  int64_t Blocked = 0;
  int64_t Modified = 0;
  bool operator==(const RequestStats&) const = default;
};

// What the agent needs from a service manager. Every operation is safe to
// call from any thread.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The current snapshot; never null.
  virtual ServiceInfoPtr ServiceInfo() const = 0;
  // The current schema, or null.
  virtual std::shared_ptr<const schema::Schema> ServiceInfoSchema() const = 0;
  // The current schema's introspection data, or null. The pointer keeps its
  // schema alive.
  virtual std::shared_ptr<const gql::introspection::Data> GetIntrospectionDoc() const = 0;
  // The current schema's introspection text, or "" without a schema.
  virtual std::string GetIntrospectionStr() const = 0;
  // Counts one finished request by its status: "PASSED", "BLOCKED" or
  // "EXCEPTION". Any other status is a programming error: std::logic_error.
  virtual void IncrStat(std::string_view status) = 0;
  virtual RequestStats Stats() const = 0;
};

// A configuration consumer: (service id, configuration).
using UpdateFunc = std::function<Status(int64_t serviceId, const controlplane::Config& config)>;

// A service manager that holds what it is given and talks to no control
// plane: the schema and configuration come from text or records handed in.
//
// Register consumers before loading a configuration; a consumer registered
// later sees only the configurations applied after it. Consumers run on the
// thread that applies the configuration, one configuration at a time, and must
// not apply a schema or configuration themselves.
class LocalManager : public ServiceManager {
 public:
  explicit LocalManager(int64_t serviceId = 0);
  LocalManager(const LocalManager&) = delete;
  LocalManager& operator=(const LocalManager&) = delete;

  // A manager loaded with a schema and then a configuration; an empty text
  // loads nothing. Fails when a non-empty text does not build or decode.
  static Result<std::unique_ptr<LocalManager>> New(std::string_view schemaText,
                                                   std::string_view configJSON,
                                                   int64_t serviceId = 0);

  // ServiceManager.
  ServiceInfoPtr ServiceInfo() const override;
  std::shared_ptr<const schema::Schema> ServiceInfoSchema() const override;
  std::shared_ptr<const gql::introspection::Data> GetIntrospectionDoc() const override;
  std::string GetIntrospectionStr() const override;
  void IncrStat(std::string_view status) override;
  RequestStats Stats() const override;

  // Appends a configuration consumer; it runs after the built-in ones
  // (profiles, access roles, schema from the configuration).
  void RegisterUpdate(UpdateFunc f);

  // Builds a schema from SDL text and puts it in force as the host's schema.
  // A build failure is returned and the current schema stays.
  Status ApplySchemaFromString(std::string_view text);
  // The same from an introspection result.
  Status ApplySchemaFromIntrospection(const gql::introspection::Data* data);

  // Makes the configuration current and runs every consumer with it. A
  // failing consumer is logged and keeps its previous state; the others
  // still run.
  void SetConfig(controlplane::Config config);
  void SetConfig(std::shared_ptr<const controlplane::Config> config);
  // Decodes a configuration document and applies it as SetConfig does; a
  // decoding failure is returned and nothing changes.
  Status ApplyConfigJSON(std::string_view text);

  // Replaces the whole snapshot (null: an empty one). Runs no consumer.
  void SetServiceInfo(ServiceInfoPtr info);

  // Runs the consumers with a configuration without making it current.
  void ExecuteUpdates(const controlplane::Config* config);

  int64_t ServiceId() const { return serviceId_.load(std::memory_order_relaxed); }

 protected:
  // The service id handed to consumers.
  void setServiceId(int64_t id) { serviceId_.store(id, std::memory_order_relaxed); }

  // Hooks for a manager that reports to a control plane. They run with the
  // update lock held (so never apply a schema or configuration from them).
  // A consumer failed; it has been logged.
  virtual void onUpdateError(const Error& /*err*/) {}
  // Runs between the access roles and the schema of every configuration.
  virtual Status updatePollingIntervalHook(const controlplane::Config& /*config*/) { return {}; }
  // A new schema is in force.
  virtual void onSchemaApplied(const schema::Schema& /*schema*/) {}
  // A schema handed in did not build; `err` is the error returned to the
  // caller, `attrName` and `attr` what was handed in (made on demand).
  virtual void onSchemaBuildError(const Error& /*err*/, const char* /*attrName*/,
                                  const std::function<nlohmann::json()>& /*attr*/) {}

 private:
  void executeUpdates(const controlplane::Config& config);
  Status updateProfiles(const controlplane::Config& config);
  Status updateAccess(const controlplane::Config& config);
  Status updateSchema(const controlplane::Config& config);
  Status applyBuiltSchema(Result<schema::Schema> built, schema::SchemaSource source,
                          const char* failureMessage, const char* errorContext,
                          const char* attrName, const std::function<nlohmann::json()>& attr);
  void applySchema(std::shared_ptr<const schema::Schema> next);

  // Copies the current snapshot, lets `change` replace members of the copy
  // and publishes it.
  template <class F>
  void publish(F&& change);

  std::atomic<int64_t> serviceId_;

  // Serialises schema and configuration changes, so that each one decides on
  // the state it publishes; also guards updateFuncs_.
  mutable std::mutex updateMu_;
  std::vector<UpdateFunc> updateFuncs_;

  mutable std::shared_mutex lock_;  // guards info_ (the pointer, not the snapshot)
  ServiceInfoPtr info_;

  mutable std::shared_mutex statsMutex_;
  RequestStats stats_;
};

}  // namespace tarvo::sidecar::service
