/*
 * Keeps the service's current state (configuration, schema, profiles and access roles) as one
 * immutable snapshot behind a shared pointer. Readers take the pointer under a shared lock and
 * then work without locking. Writers queue on updateMu_, copy the snapshot, change the copy and
 * swap it in. A new configuration is published first and then passed through a list of update
 * functions, which derive profiles, roles, polling intervals and schema from it in that order,
 * followed by those registered later. Schemas can also be applied directly, and one from the host
 * takes precedence over one from the configuration. A cache of introspection answers by role set
 * has its own mutex.
 */
#include "sidecar/service/service.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "gql/access/access_parser/parser.h"
#include "gql/query/query_hash/query_hash.h"
#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::sidecar::service {

using controlplane::Config;

// ---- ServiceInfo ----

const Profile* ServiceInfo::FindProfile(std::string_view name) const {
  // Profiles is null until a configuration has been applied. The returned pointer points into this
  // snapshot's map, so the caller must keep the snapshot alive while using it.
  if (!Profiles) return nullptr;
  auto it = Profiles->find(name);
  return it == Profiles->end() ? nullptr : &it->second;
}

const AccessRoleInfo* ServiceInfo::FindAccessRole(std::string_view name) const {
  // A null map means the configuration has no access section, while an empty one means a section
  // without roles. Both give null here.
  if (!AccessRoleMap) return nullptr;
  auto it = AccessRoleMap->find(name);
  return it == AccessRoleMap->end() ? nullptr : &it->second;
}

std::string ServiceInfo::String() const {
  std::string out = "AccessRoleMap:\n";
  if (!AccessRoleMap) return out;
  for (const auto& [name, role] : *AccessRoleMap) {
    out += " " + name + " : \n";
    if (role.AccessDoc) {
      size_t ops = role.AccessDoc->Operations ? role.AccessDoc->Operations->size() : 0;
      size_t types = role.AccessDoc->Types ? role.AccessDoc->Types->size() : 0;
      out += " access.Operations:" + std::to_string(ops) +
             " access.Types:" + std::to_string(types) + "\n";
    }
    out += " allowedOperations:" + std::to_string(role.AllowedOperations.size()) + "\n";
  }
  return out;
}

// ---- IntrospectionCache ----

std::vector<std::string> IntrospectionCache::RoleSet(std::vector<std::string> names) {
  // keyOf depends on order and repetition, so {"b","a","b"} and {"a","b"} share a cache entry only
  // after both become {"a","b"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Each name with its length in front, so that no two role sets share a key.
std::string IntrospectionCache::keyOf(const std::vector<std::string>& roles) {
  std::string key;
  for (const std::string& r : roles) {
    // {"ab","c"} gives "2:ab1:c" and {"a","bc"} gives "1:a2:bc"; plain joining would give "abc"
    // for both.
    key += std::to_string(r.size());
    key += ':';
    key += r;
  }
  return key;
}

Result<std::shared_ptr<const std::string>> IntrospectionCache::Get(
    const std::vector<std::string>& roles, const std::function<Result<std::string>()>& make) const {
  const std::string key = keyOf(roles);
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
  }
  // Runs without the lock, so a slow build doesn't hold up other role sets. Two threads may
  // therefore build the same answer at once. A failure is not stored, so the next call tries
  // again.
  Result<std::string> made = make();
  if (!made) return made.error();
  auto answer = std::make_shared<const std::string>(std::move(made).value());
  std::lock_guard lk(mu_);
  // Another thread may have stored this key in the meantime. Its answer wins, and the one built
  // here is dropped.
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second;
  // Nothing is evicted here: once a limit is reached, a new answer is returned but not kept, and
  // is built again on the next call. With 10 bytes left, an answer of 10 is stored and one of 11
  // is not.
  if (entries_.size() < kMaxEntries && answer->size() <= kMaxBytes - bytes_) {
    bytes_ += answer->size();
    entries_.emplace(key, answer);
  }
  return answer;
}

size_t IntrospectionCache::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// ---- pure updates ----

namespace {

template <class P>
void setMember(ProfileMap& profiles, const P& p, std::shared_ptr<const P> Profile::*member) {
  // Creates the entry at the first mention of a name, so a profile listed under both Security and
  // Access ends up as one entry with both members set. A name repeated within one section keeps
  // the last definition.
  Profile& entry = profiles[p.Name];
  entry.Name = p.Name;
  entry.*member = std::make_shared<const P>(p);
}

}  // namespace

ProfileMap updateProfilesMap(const Config& config) {
  // Starts empty rather than from the current profiles, so a profile dropped from the
  // configuration disappears. A section that doesn't name a profile leaves that member null.
  ProfileMap profiles;
  if (config.Security) {
    for (const auto& p : config.Security->Profiles) setMember(profiles, p, &Profile::Security);
  }
  if (config.Access) {
    for (const auto& p : config.Access->Profiles) setMember(profiles, p, &Profile::Access);
  }
  if (config.RateLimit) {
    for (const auto& p : config.RateLimit->Profiles) setMember(profiles, p, &Profile::RateLimit);
  }
  if (config.Observe) {
    for (const auto& p : config.Observe->Profiles) setMember(profiles, p, &Profile::Observe);
  }
  return profiles;
}

Result<std::optional<AccessRoles>> updateAccessMap(const Config& config) {
  // No access section yields an empty optional, which updateAccess publishes as a null map. A
  // section without roles yields an empty map instead.
  if (!config.Access) return std::optional<AccessRoles>();
  AccessRoles roles;
  for (const auto& role : config.Access->Roles) {
    AccessRoleInfo info;
    info.FullAccess = role.FullAccess;
    if (!role.Access.empty()) {
      access::ParseResult parsed = access::ParseSource(access::Source{role.Name, role.Access});
      if (parsed.Error) {
        tarvo::Error err = parsed.Error->ToError();
        log::Error().Err(err).Send();
        // One bad role or operation discards the whole result, so a partly built role map is never
        // returned.
        return err;
      }
      if (parsed.Document) {
        info.AccessDoc =
            std::make_shared<const access::AccessDocument>(std::move(*parsed.Document));
        // A merge without a result leaves MergedAccessDoc null although AccessDoc is set, so the
        // two must be checked separately.
        if (auto merged = access::MergeAccessDocuments({info.AccessDoc.get()})) {
          info.MergedAccessDoc = std::make_shared<const access::AccessDocument>(std::move(*merged));
        }
      }
    }
    for (const auto& op : role.AllowedOperations) {
      query::QueryHash h = query::HashQueryString(op);
      if (h.Err) {
        log::Error().Err(h.Err).Send();
        return h.Err;
      }
      // Keyed by hash: two operations with the same hash become one entry, holding the later text.
      info.AllowedOperations[std::move(h.Hash)] = op;
    }
    roles[role.Name] = std::move(info);
  }
  return std::optional<AccessRoles>(std::move(roles));
}

// ---- LocalManager ----

LocalManager::LocalManager(int64_t serviceId)
    : serviceId_(serviceId), info_(std::make_shared<const service::ServiceInfo>()) {
  // Registration order is execution order. The functions capture this, so they are tied to this
  // object's address. The polling hook is virtual and is called only when a configuration arrives,
  // so a derived class's override is reached even though it is registered in the base constructor.
  updateFuncs_.emplace_back([this](int64_t, const Config& c) { return updateProfiles(c); });
  updateFuncs_.emplace_back([this](int64_t, const Config& c) { return updateAccess(c); });
  updateFuncs_.emplace_back(
      [this](int64_t, const Config& c) { return updatePollingIntervalHook(c); });
  updateFuncs_.emplace_back([this](int64_t, const Config& c) { return updateSchema(c); });
}

Result<std::unique_ptr<LocalManager>> LocalManager::New(std::string_view schemaText,
                                                        std::string_view configJSON,
                                                        int64_t serviceId) {
  auto m = std::make_unique<LocalManager>(serviceId);
  // The schema goes first and is marked as the host's, so updateSchema then ignores any schema
  // text in the configuration.
  if (!schemaText.empty()) TARVO_TRY(m->ApplySchemaFromString(schemaText));
  if (!configJSON.empty()) TARVO_TRY(m->ApplyConfigJSON(configJSON));
  return m;
}

// Needs updateMu_ held: two writers copying the same snapshot would otherwise lose one of the
// changes. The new snapshot is complete before the swap, so readers see either the old or the new
// one, and lock_ is held only for the exchange.
template <class F>
void LocalManager::publish(F&& change) {
  auto next = std::make_shared<service::ServiceInfo>(*ServiceInfo());
  change(*next);
  ServiceInfoPtr old;
  {
    std::unique_lock lk(lock_);
    old = std::exchange(info_, std::move(next));
  }
  // `old` may be the last reference to a large schema: free it outside the lock.
}

ServiceInfoPtr LocalManager::ServiceInfo() const {
  std::shared_lock lk(lock_);
  // Separate calls may return different snapshots, so fields that must agree should be read from a
  // single returned pointer.
  return info_;
}

void LocalManager::SetServiceInfo(ServiceInfoPtr info) {
  // Keeps info_ non-null, which publish and the getters rely on when they dereference it.
  if (!info) info = std::make_shared<const service::ServiceInfo>();
  std::lock_guard updating(updateMu_);
  ServiceInfoPtr old;
  {
    std::unique_lock lk(lock_);
    old = std::exchange(info_, std::move(info));
  }
}

std::shared_ptr<const schema::Schema> LocalManager::ServiceInfoSchema() const {
  return ServiceInfo()->Schema;
}

std::shared_ptr<const gql::introspection::Data> LocalManager::GetIntrospectionDoc() const {
  auto s = ServiceInfoSchema();
  if (!s) return nullptr;
  // Points at the document inside the schema but shares ownership of the whole schema, so the
  // document outlives a replacement without being copied.
  return std::shared_ptr<const gql::introspection::Data>(s, &s->IntrospectionDoc);
}

std::string LocalManager::GetIntrospectionStr() const {
  auto s = ServiceInfoSchema();
  return s ? s->IntrospectionStr : std::string();
}

void LocalManager::IncrStat(std::string_view status) {
  std::unique_lock lk(statsMutex_);
  // Passed requests have no counter of their own: they are Total minus Blocked minus Error.
  if (status == "PASSED") {
  } else if (status == "BLOCKED") {
    stats_.Blocked++;
  } else if (status == "EXCEPTION") {
    stats_.Error++;
  } else {
    // Thrown before Total is incremented, so an unknown status leaves the counts unchanged.
    throw std::logic_error("increment statistic : unknown request status '" + std::string(status) +
                           "')");
  }
  stats_.Total++;
}

RequestStats LocalManager::Stats() const {
  std::shared_lock lk(statsMutex_);
  return stats_;
}

void LocalManager::RegisterUpdate(UpdateFunc f) {
  std::lock_guard lk(updateMu_);
  updateFuncs_.push_back(std::move(f));
}

// ---- schema ----

Status LocalManager::ApplySchemaFromString(std::string_view text) {
  return applyBuiltSchema(schema::BuildSchemaFromString(text), schema::kSchemaSourceHost,
                          "ApplySchemaFromString : build schema error",
                          "build schema from string failed", "schema",
                          [&] { return nlohmann::json(std::string(text)); });
}

Status LocalManager::ApplySchemaFromIntrospection(const gql::introspection::Data* data) {
  return applyBuiltSchema(schema::BuildSchemaFromIntrospection(data), schema::kSchemaSourceHost,
                          "ApplySchemaFromIntrospection : build schema error",
                          "build schema from instrospection failed", "introspection", [&] {
                            if (!data) return nlohmann::json();
                            Result<nlohmann::json> v =
                                json::Read(gql::introspection::EncodeData(*data));
                            return v ? std::move(v).value() : nlohmann::json();
                          });
}

Status LocalManager::applyBuiltSchema(Result<schema::Schema> built, schema::SchemaSource source,
                                      const char* failureMessage, const char* errorContext,
                                      const char* attrName,
                                      const std::function<nlohmann::json()>& attr) {
  // A failed build leaves the current schema in place. The hook gets a callback rather than a
  // value, so the source is converted to JSON only if the hook asks for it.
  if (!built) {
    log::Error().Err(built.error()).Msg(failureMessage);
    tarvo::Error err = tarvo::Error::Wrap(errorContext, built.error());
    onSchemaBuildError(err, attrName, attr);
    return err;
  }
  auto next = std::make_shared<schema::Schema>(std::move(built).value());
  next->Source = source;
  // Taken after the build, so parsing a large schema doesn't block other updates.
  std::lock_guard lk(updateMu_);
  applySchema(std::move(next));
  return {};
}

// Called with updateMu_ held.
void LocalManager::applySchema(std::shared_ptr<const schema::Schema> next) {
  auto current = ServiceInfoSchema();
  if (current && current->Hash == next->Hash) {
    log::Debug().Msg("schema didn't change. Skip schema apply");
    // The same schema from the host after the configuration supplied it: it
    // is the host's from now on, so a later configuration schema must not
    // replace it.
    if (next->Source == schema::kSchemaSourceHost && current->Source != next->Source) {
      publish([&](service::ServiceInfo& s) { s.Schema = std::move(next); });
    }
    return;
  }
  std::string hash = next->Hash;
  // Refers to the schema itself, not to the pointer moved away below. It stays valid for the hook
  // because the published snapshot now owns the schema.
  const schema::Schema& applied = *next;
  publish([&](service::ServiceInfo& s) { s.Schema = std::move(next); });
  onSchemaApplied(applied);
  log::Info().Str("hash", hash).Msg("fetchAndMaybeUpdateSchema : new schema");
}

// ---- configuration ----

Status LocalManager::ApplyConfigJSON(std::string_view text) {
  Result<Config> decoded = controlplane::DecodeConfig(text);
  if (!decoded) return decoded.error();
  // Success here means that the text was decoded; errors from individual update functions are
  // logged and passed to onUpdateError, not returned.
  SetConfig(std::move(decoded).value());
  return {};
}

void LocalManager::SetConfig(Config config) {
  SetConfig(std::make_shared<const Config>(std::move(config)));
}

void LocalManager::SetConfig(std::shared_ptr<const Config> config) {
  std::lock_guard lk(updateMu_);
  if (!config) {
    log::Warn().Msg("no config passed");
    return;
  }
  // Published before the update functions run, so they can read the new configuration from the
  // snapshot. Each of them publishes separately, so a reader may briefly see new Info beside the
  // previous profiles or roles.
  publish([&](service::ServiceInfo& s) { s.Info = config; });
  executeUpdates(*config);
  log::Info().Msg("new config applied");
}

void LocalManager::ExecuteUpdates(const Config* config) {
  if (!config) {
    log::Warn().Msg("no config passed");
    return;
  }
  std::lock_guard lk(updateMu_);
  executeUpdates(*config);
}

// Called with updateMu_ held.
void LocalManager::executeUpdates(const Config& config) {
  for (const auto& f : updateFuncs_) {
    Status st = f(ServiceId(), config);
    // A failure doesn't stop the remaining functions: with an access document that can't be
    // parsed, the new profiles still take effect while the old roles stay.
    if (!st) {
      log::Error().Err(st.error()).Msg("ExecuteUpdates");
      onUpdateError(st.error());
    }
  }
}

Status LocalManager::updateProfiles(const Config& config) {
  auto profiles = std::make_shared<const ProfileMap>(updateProfilesMap(config));
  publish([&](service::ServiceInfo& s) { s.Profiles = std::move(profiles); });
  return {};
}

Status LocalManager::updateAccess(const Config& config) {
  Result<std::optional<AccessRoles>> roles = updateAccessMap(config);
  if (!roles) return roles.error();
  std::shared_ptr<const AccessRoles> next;
  if (*roles) next = std::make_shared<const AccessRoles>(std::move(**roles));
  publish([&](service::ServiceInfo& s) { s.AccessRoleMap = std::move(next); });
  return {};
}

Status LocalManager::updateSchema(const Config& config) {
  auto current = ServiceInfoSchema();
  // A host schema is never replaced by one from the configuration.
  if (current && current->Source == schema::kSchemaSourceHost) return {};
  // A configuration without schema text keeps the current schema, even one that an earlier
  // configuration supplied.
  if (!config.Service || config.Service->ConfigSchemaStr.empty()) return {};
  Result<schema::Schema> built = schema::BuildSchemaFromString(config.Service->ConfigSchemaStr);
  if (!built) {
    log::Error().Err(built.error()).Msg("updateSchemaInternal : build schema error");
    // Reported as success, so the error is only logged and onUpdateError is not called; the
    // current schema stays.
    return {};
  }
  auto next = std::make_shared<schema::Schema>(std::move(built).value());
  next->Source = schema::kSchemaSourceConfig;
  // Called directly because updateMu_ is already held here, whereas applyBuiltSchema locks it
  // itself.
  applySchema(std::move(next));
  return {};
}

}  // namespace tarvo::sidecar::service
