/*
 * Checks how configuration text and schema text turn into the snapshots that a LocalManager
 * publishes. The first tests call the building steps directly: a decoded Config goes through
 * updateProfilesMap and updateAccessMap, and the results are inspected without a manager. The
 * later ones drive a manager through its Apply and Set calls and read back ServiceInfo, often
 * comparing shared pointers, because an unchanged pointer proves that nothing was rebuilt or
 * published. Failures in single parts of a configuration show up in the captured log and not
 * always in the returned status, so many tests check both. The last test runs readers against a
 * writer to show that snapshots stay consistent.
 */
#include "sidecar/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gql/access/access_parser/parser.h"
#include "gql/query/query_hash/query_hash.h"
#include "libs/log/log.h"
#include "sidecar/service/log_capture.h"

namespace tarvo::sidecar::service {
namespace {

using controlplane::Config;
using test_support::LogCapture;
using ::testing::HasSubstr;

// The two schemas differ in both field name and type, so their hashes and introspection differ
// too. Tests below search the rendered schema for "a: Int" and "b: String", so these texts and
// those checks must change together.
constexpr const char* kSchemaA = "type Query { a: Int }";
constexpr const char* kSchemaB = "type Query { b: String }";

// Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
// the exception as a failure of the running test. Use it only for text that must decode: expected
// decoding failures go through ApplyConfigJSON, which returns a status.
Config decode(std::string_view text) {
  Result<Config> c = controlplane::DecodeConfig(text);
  if (!c) throw std::runtime_error("fixture does not decode: " + c.error().Text());
  return std::move(c).value();
}

// A file that cannot be opened yields an empty string and no error, so the caller has to check for
// emptiness itself.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- profiles ----

TEST(UpdateProfilesMap, ProfilesOfOneNameShareOneEntry) {
  const Config c = decode(R"({
    "security": {"profiles": [{"name": "a", "maxDepth": 3}, {"name": "b"},
                              {"name": "a", "maxDepth": 7}]},
    "rateLimit": {"profiles": [{"name": "a", "callsPerMinute": 5}]},
    "observe": {"profiles": [{"name": "c", "deprecatedExtension": true}]}
  })");
  ProfileMap m = updateProfilesMap(c);
  // Five profile entries carry only three distinct names: "a" appears twice under security and
  // once under rateLimit, "b" and "c" once each.
  ASSERT_EQ(m.size(), 3u);

  const Profile& a = m.at("a");
  EXPECT_EQ(a.Name, "a");
  ASSERT_NE(a.Security, nullptr);
  EXPECT_EQ(a.Security->MaxDepth, 7);  // the later profile of the same kind wins
  ASSERT_NE(a.RateLimit, nullptr);
  EXPECT_EQ(a.RateLimit->CallsPerMinute, 5);
  // A kind that no section supplies for this name stays null, so users of a Profile must test each
  // pointer before reading it.
  EXPECT_EQ(a.Access, nullptr);
  EXPECT_EQ(a.Observe, nullptr);

  const Profile& b = m.at("b");
  EXPECT_NE(b.Security, nullptr);
  EXPECT_EQ(b.RateLimit, nullptr);

  const Profile& cc = m.at("c");
  EXPECT_EQ(cc.Security, nullptr);
  ASSERT_NE(cc.Observe, nullptr);
  EXPECT_TRUE(cc.Observe->DeprecatedExtension);
}

TEST(UpdateProfilesMap, NoSectionsGiveNoProfiles) {
  EXPECT_TRUE(updateProfilesMap(Config{}).empty());
}

// The snapshot's profiles must not point into the configuration they came from.
TEST(UpdateProfilesMap, ProfilesOutliveTheirConfiguration) {
  // Declared outside the inner block so that the map is still alive when the Config it was built
  // from has been destroyed.
  ProfileMap m;
  {
    const Config c = decode(R"({"access": {"profiles": [{"name": "x",
                                "introspectionMode": "block"}]}})");
    m = updateProfilesMap(c);
  }
  ASSERT_NE(m.at("x").Access, nullptr);
  EXPECT_EQ(m.at("x").Access->IntrospectionMode, controlplane::IntrospectionMode::Block);
}

// ---- access roles ----

TEST(UpdateAccessMap, NoAccessSectionGivesNoMap) {
  // A missing access section is a success with an empty optional, which keeps "no access control
  // configured" apart from both an error and an empty role map.
  Result<std::optional<AccessRoles>> r = updateAccessMap(decode(R"({"security": {}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(UpdateAccessMap, ParsesAccessAndHashesTheAllowList) {
  const Config c = decode(R"({"access": {"roles": [
    {"name": "guest", "fullAccess": false,
     "access": "query { products { id price } } type User { name }",
     "allowedOperations": ["query Products { products { id price } }", "{ user { name } }"]},
    {"name": "admin", "fullAccess": true, "access": "", "allowedOperations": null}
  ]}})");
  Result<std::optional<AccessRoles>> r = updateAccessMap(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  // The first star opens the Result and the second the optional. The reference points into r, so r
  // must stay alive and unmoved while roles is used.
  const AccessRoles& roles = **r;
  ASSERT_EQ(roles.size(), 2u);

  const AccessRoleInfo& guest = roles.at("guest");
  EXPECT_FALSE(guest.FullAccess);
  ASSERT_NE(guest.AccessDoc, nullptr);
  EXPECT_NE(guest.AccessDoc->FindOperation("query"), nullptr);
  EXPECT_NE(guest.AccessDoc->FindType("User"), nullptr);
  // The map is keyed by the hash of the operation and holds the configured text as its value, so
  // two operations with different selections give two entries.
  ASSERT_EQ(guest.AllowedOperations.size(), 2u);
  // A request that differs only in name, alias, layout and field order finds
  // the allowed text through its hash.
  query::QueryHash h = query::HashQueryString("query Other {\n products { cost: price id }\n}");
  ASSERT_FALSE(h.Err) << h.Err.Text();
  auto it = guest.AllowedOperations.find(h.Hash);
  ASSERT_NE(it, guest.AllowedOperations.end());
  EXPECT_EQ(it->second, "query Products { products { id price } }");
  // Selecting other fields is not allowed.
  EXPECT_EQ(guest.AllowedOperations.count(query::HashQueryString("{ products { id } }").Hash), 0u);

  const AccessRoleInfo& admin = roles.at("admin");
  EXPECT_TRUE(admin.FullAccess);
  EXPECT_EQ(admin.AccessDoc, nullptr);
  EXPECT_TRUE(admin.AllowedOperations.empty());
}

// One bad role fails the whole update, even when another role before it parsed correctly. The
// error is both returned and logged at Error level.
TEST(UpdateAccessMap, FailuresAreReturned) {
  LogCapture logs;
  struct Case {
    const char* name;
    const char* doc;
    const char* errorPart;
  } cases[] = {
      {"access text", R"({"access": {"roles": [{"name": "ok", "access": "query { a }"},
                         {"name": "broken", "access": "query { a "}]}})",
       "broken:"},
      {"allowed operation", R"({"access": {"roles": [{"name": "r",
                               "allowedOperations": ["query { a "]}]}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<AccessRoles>> r = updateAccessMap(decode(c.doc));
    // A fatal assertion leaves the whole test and not just this round of the loop, so a failure in
    // the first case hides the result of the second. SCOPED_TRACE puts the case name in the
    // message.
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr(c.errorPart));
    EXPECT_GE(logs.Count(log::Level::Error, r.error().Text()), 1);
  }
}

// ---- String ----

TEST(ServiceInfoString, RendersEachRole) {
  const Config c = decode(R"({"access": {"roles": [
    {"name": "guest", "access": "query { a b } mutation { m } type T { x } type U { y }",
     "allowedOperations": ["{ a }"]},
    {"name": "plain", "fullAccess": true}
  ]}})");
  Result<std::optional<AccessRoles>> r = updateAccessMap(c);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ServiceInfo info;
  // Moves the map out of the Result, so r must not be read after this line.
  info.AccessRoleMap = std::make_shared<const AccessRoles>(std::move(**r));
  // Operations:2 counts the query and the mutation, Types:2 counts T and U. The "plain" role has
  // no access text, so its access line is left out altogether, while its allowedOperations line is
  // still printed with 0.
  EXPECT_EQ(info.String(),
            "AccessRoleMap:\n"
            " guest : \n"
            " access.Operations:2 access.Types:2\n"
            " allowedOperations:1\n"
            " plain : \n"
            " allowedOperations:0\n");
  EXPECT_EQ(ServiceInfo{}.String(), "AccessRoleMap:\n");
}

// ---- statistics ----

TEST(IntrospectionCache, OneAnswerPerRoleSetMadeOnce) {
  IntrospectionCache cache;
  int made = 0;
  // Builds a producer for the cache. The counter is captured by reference so that every run is
  // seen by the test, but the answer by value, because the parameter is gone by the time the cache
  // calls the producer.
  auto make = [&](std::string answer) {
    return [&made, answer]() -> Result<std::string> {
      ++made;
      return answer;
    };
  };
  // RoleSet sorts the names and drops duplicates, so {"b", "a", "b"} becomes {"a", "b"} and the
  // order in which roles are listed cannot split the cache.
  const auto ab = IntrospectionCache::RoleSet({"b", "a", "b"});
  EXPECT_EQ(ab, (std::vector<std::string>{"a", "b"}));
  auto first = cache.Get(ab, make("answer ab"));
  ASSERT_TRUE(first);
  auto again = cache.Get(IntrospectionCache::RoleSet({"a", "b"}), make("other"));
  ASSERT_TRUE(again);
  // The same pointer comes back and the counter stays at 1, so the second producer, which would
  // have answered "other", was not run.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(**again, "answer ab");
  EXPECT_EQ(made, 1);
  // Names are kept apart whatever they hold: {"a,b"} is not {"a", "b"}.
  for (const std::vector<std::string>& roles :
       {std::vector<std::string>{"a,b"}, std::vector<std::string>{"a", ""},
        std::vector<std::string>{}, std::vector<std::string>{"1:a", "b"}}) {
    auto r = cache.Get(roles, make("separate"));
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, "separate");
  }
  // One entry for {"a", "b"} plus the four sets of the loop, among them the empty set, which is a
  // key like the others.
  EXPECT_EQ(cache.Size(), 5u);
  // Failures are handed back and not kept.
  auto failed = cache.Get({"x"}, [] { return Result<std::string>(Error::New("broken")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broken");
  EXPECT_EQ(cache.Size(), 5u);
  // A copy starts empty.
  IntrospectionCache copy(cache);
  EXPECT_EQ(copy.Size(), 0u);
  ServiceInfo info;
  ASSERT_TRUE(info.Introspection.Get({"a"}, make("kept")));
  // Copying a snapshot uses the cache's copy constructor, so a snapshot derived from another one
  // does not inherit answers made for the earlier state. The original keeps its own entry.
  ServiceInfo next = info;
  EXPECT_EQ(info.Introspection.Size(), 1u);
  EXPECT_EQ(next.Introspection.Size(), 0u);
}

TEST(IntrospectionCache, BoundedAndSafeFromManyThreads) {
  IntrospectionCache cache;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  // Asks for 20 more distinct role sets than the cache may hold, so the limit is certain to be
  // reached.
  const size_t sets = IntrospectionCache::kMaxEntries + 20;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < sets; ++i) {
        const std::string name = "role" + std::to_string(i);
        auto r = cache.Get({name}, [&]() -> Result<std::string> {
          ++made;
          return "answer of " + name;
        });
        // A fatal assertion inside a thread returns from this lambda only: it ends this thread's
        // loop, while the others and the test body carry on.
        ASSERT_TRUE(r);
        EXPECT_EQ(**r, "answer of " + name);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sets beyond the limit still got their correct answer above; the limit affects what is kept,
  // not what is returned.
  EXPECT_EQ(cache.Size(), IntrospectionCache::kMaxEntries);
  // Only a lower bound can be checked: each name must be made at least once, but threads may make
  // the same one at the same time, and answers that were not kept are made again.
  EXPECT_GE(made.load(), static_cast<int>(sets));
}

// Each known status raises Total, and some raise a second counter: BLOCKED raises Blocked and
// EXCEPTION raises Error, while PASSED raises Total alone. Two BLOCKED and one PASSED therefore
// give Total 3 and Blocked 2.
TEST(LocalManagerStats, CountsByStatus) {
  LocalManager m;
  m.IncrStat("BLOCKED");
  m.IncrStat("BLOCKED");
  m.IncrStat("PASSED");
  EXPECT_EQ(m.Stats(), (RequestStats{.Total = 3, .Error = 0, .Blocked = 2, .Modified = 0}));
  m.IncrStat("EXCEPTION");
  EXPECT_EQ(m.Stats(), (RequestStats{.Total = 4, .Error = 1, .Blocked = 2, .Modified = 0}));
}

TEST(LocalManagerStats, UnknownStatusThrowsAndCountsNothing) {
  LocalManager m;
  // The lowercase "passed" is rejected although "PASSED" counts, so the match is case-sensitive.
  for (const char* status : {"NONE", "passed", ""}) {
    try {
      m.IncrStat(status);
      ADD_FAILURE() << "no exception for '" << status << "'";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("increment statistic : unknown request status '") + status + "')");
    }
  }
  // Total is still zero after the rejected calls, so the status has to be recognised before a
  // counter is touched.
  EXPECT_EQ(m.Stats(), RequestStats{});
}

// ---- schema ----

TEST(LocalManagerSchema, AppliesAndExposesTheSchema) {
  LogCapture logs;
  LocalManager m;
  // Before a schema is applied the accessors return null or an empty string, so callers must be
  // ready for a manager without a schema.
  EXPECT_EQ(m.ServiceInfoSchema(), nullptr);
  EXPECT_EQ(m.GetIntrospectionDoc(), nullptr);
  EXPECT_EQ(m.GetIntrospectionStr(), "");

  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  auto s = m.ServiceInfoSchema();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source, schema::kSchemaSourceHost);
  EXPECT_EQ(m.GetIntrospectionStr(), s->IntrospectionStr);
  EXPECT_THAT(m.GetIntrospectionStr(), HasSubstr("__schema"));
  EXPECT_EQ(logs.Count(log::Level::Info, "fetchAndMaybeUpdateSchema : new schema"), 1);
  EXPECT_THAT(logs.All(), HasSubstr(s->Hash));
}

TEST(LocalManagerSchema, SameSchemaTwiceIsSkipped) {
  LogCapture logs;
  LocalManager m;
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  ServiceInfoPtr before = m.ServiceInfo();
  // Different layout, same schema.
  ASSERT_TRUE(m.ApplySchemaFromString("type Query {\n  a: Int\n}\n").ok());
  EXPECT_EQ(m.ServiceInfo(), before);  // nothing published
  EXPECT_EQ(logs.Count(log::Level::Debug, "schema didn't change. Skip schema apply"), 1);
  EXPECT_EQ(logs.Count(log::Level::Info, "fetchAndMaybeUpdateSchema : new schema"), 1);
}

// A new schema is put in place only after it has been built completely. The unclosed type makes
// the build fail, and the pointer comparison shows that the earlier schema object itself is still
// in force.
TEST(LocalManagerSchema, FailedBuildKeepsTheCurrentSchema) {
  LogCapture logs;
  LocalManager m;
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  auto before = m.ServiceInfoSchema();
  Status st = m.ApplySchemaFromString("type Query {");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("build schema from string failed: "));
  EXPECT_EQ(m.ServiceInfoSchema(), before);
  EXPECT_EQ(logs.Count(log::Level::Error, "ApplySchemaFromString : build schema error"), 1);
}

TEST(LocalManagerSchema, IntrospectionDocKeepsItsSchemaAlive) {
  LocalManager m;
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  std::shared_ptr<const gql::introspection::Data> doc = m.GetIntrospectionDoc();
  ASSERT_NE(doc, nullptr);
  // A copy by value serves as the reference, so the check after the replacement reads the old
  // document's contents and does not merely compare pointers.
  const gql::introspection::Data copy = *doc;
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaB).ok());
  EXPECT_EQ(*doc, copy);  // still readable after the schema was replaced
  EXPECT_NE(*m.GetIntrospectionDoc(), copy);
}

TEST(LocalManagerSchema, FromIntrospectionResult) {
  LocalManager src;
  ASSERT_TRUE(src.ApplySchemaFromString(kSchemaB).ok());
  LocalManager m;
  // The shared pointer returned here lives until the end of the full expression, which covers the
  // call. Keeping only the raw pointer for later use would not extend the document's life.
  ASSERT_TRUE(m.ApplySchemaFromIntrospection(src.GetIntrospectionDoc().get()).ok());
  // Going through introspection and back must give the same hash, since the hash decides whether
  // two schemas count as the same.
  EXPECT_EQ(m.ServiceInfoSchema()->Hash, src.ServiceInfoSchema()->Hash);
  Status st = m.ApplySchemaFromIntrospection(nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(),
              ::testing::StartsWith("build schema from instrospection failed: "));
}

// Quote supplies the surrounding quotation marks as well as the escaping, which is why the literal
// pieces have none around the value.
std::string configWithSchema(std::string_view sdl) {
  return R"({"service": {"configSchemaStr": )" + json::Quote(sdl) + "}}";
}

// A schema from the host takes precedence over one from the configuration, whichever arrives
// first. The configuration's schema is used only while none from the host is in force.
TEST(LocalManagerSchema, ConfigurationSchemaOnlyWithoutHostSchema) {
  LogCapture logs;
  {
    SCOPED_TRACE("no schema in force: the configuration's is used");
    LocalManager m;
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaA)).ok());
    ASSERT_NE(m.ServiceInfoSchema(), nullptr);
    EXPECT_EQ(m.ServiceInfoSchema()->Source, schema::kSchemaSourceConfig);
    // A later configuration schema replaces an earlier configuration schema.
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaB)).ok());
    EXPECT_THAT(m.ServiceInfoSchema()->Str, HasSubstr("b: String"));
    // The host's schema replaces a configuration schema.
    ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
    EXPECT_EQ(m.ServiceInfoSchema()->Source, schema::kSchemaSourceHost);
  }
  {
    SCOPED_TRACE("host schema in force: the configuration's is ignored");
    LocalManager m;
    ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
    auto host = m.ServiceInfoSchema();
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaB)).ok());
    EXPECT_EQ(m.ServiceInfoSchema(), host);
    EXPECT_NE(m.ServiceInfo()->Info, nullptr);  // the configuration itself is taken
  }
  {
    SCOPED_TRACE("the host sends the schema the configuration already supplied");
    LocalManager m;
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaA)).ok());
    ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
    // The text equals the schema already in force, yet the source must still change to host. If
    // the unchanged-schema shortcut skipped this, the next configuration would replace schema A
    // with B, which the check for "a: Int" rules out.
    EXPECT_EQ(m.ServiceInfoSchema()->Source, schema::kSchemaSourceHost);
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaB)).ok());
    EXPECT_THAT(m.ServiceInfoSchema()->Str, HasSubstr("a: Int"));
  }
  {
    SCOPED_TRACE("a configuration schema that does not build");
    LocalManager m;
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema(kSchemaA)).ok());
    auto before = m.ServiceInfoSchema();
    // The call succeeds although the schema inside the configuration does not build: that failure
    // is only logged, and the previous schema stays.
    ASSERT_TRUE(m.ApplyConfigJSON(configWithSchema("type Query {")).ok());
    EXPECT_EQ(m.ServiceInfoSchema(), before);
    // The capture spans all the blocks of this test, so a build error in an earlier block would
    // also upset this count.
    EXPECT_EQ(logs.Count(log::Level::Error, "updateSchemaInternal : build schema error"), 1);
  }
}

// ---- configuration ----

TEST(LocalManagerConfig, FailingAccessKeepsRolesWhileProfilesUpdate) {
  LogCapture logs;
  LocalManager m;
  ASSERT_TRUE(m.ApplyConfigJSON(R"({
    "security": {"profiles": [{"name": "old"}]},
    "access": {"roles": [{"name": "guest", "access": "query { a }"}]}
  })")
                  .ok());
  auto roles = m.ServiceInfo()->AccessRoleMap;
  ASSERT_NE(roles, nullptr);

  // Applying still reports success, because the parts of a configuration are updated independently
  // and a part that fails is logged.
  ASSERT_TRUE(m.ApplyConfigJSON(R"({
    "security": {"profiles": [{"name": "new"}]},
    "access": {"roles": [{"name": "guest", "access": "query { a "}]}
  })")
                  .ok());
  ServiceInfoPtr info = m.ServiceInfo();
  EXPECT_EQ(info->AccessRoleMap, roles);
  EXPECT_NE(info->FindProfile("new"), nullptr);
  EXPECT_EQ(info->FindProfile("old"), nullptr);
  // Info holds the new configuration even though its roles were refused. After such a failure Info
  // and AccessRoleMap describe different configurations, so active roles must be read from the
  // map.
  EXPECT_EQ(info->Info->Access->Roles.at(0).Access, "query { a ");
  EXPECT_EQ(logs.Count(log::Level::Error, "ExecuteUpdates"), 1);

  // A configuration without an access section removes the roles.
  ASSERT_TRUE(m.ApplyConfigJSON(R"({"security": {}})").ok());
  EXPECT_EQ(m.ServiceInfo()->AccessRoleMap, nullptr);
  EXPECT_EQ(m.ServiceInfo()->FindAccessRole("guest"), nullptr);
}

TEST(LocalManagerConfig, ConsumersRunAfterTheBuiltInOnesAndDespiteFailures) {
  LogCapture logs;
  // The number given to the constructor is the id handed to each registered consumer.
  LocalManager m(42);
  std::vector<std::string> calls;
  // The consumer calls back into the manager while the update is still running, so ServiceInfo
  // must not wait for a lock that is held across the consumer calls.
  m.RegisterUpdate([&](int64_t id, const Config& c) -> Status {
    // The built-in updates have already published this configuration's profiles.
    calls.push_back("first " + std::to_string(id) + " " +
                    (m.ServiceInfo()->FindProfile("p") ? "p" : "-"));
    EXPECT_TRUE(c.Security.has_value());
    return tarvo::Error::New("consumer broke");
  });
  m.RegisterUpdate([&](int64_t id, const Config&) -> Status {
    calls.push_back("second " + std::to_string(id));
    return {};
  });
  m.SetConfig(decode(R"({"security": {"profiles": [{"name": "p"}]}})"));
  // Consumers run in the order they were registered, and the error from the first neither stops
  // the second nor prevents the "new config applied" message.
  EXPECT_EQ(calls, (std::vector<std::string>{"first 42 p", "second 42"}));
  EXPECT_EQ(logs.Count(log::Level::Error, "consumer broke"), 1);
  EXPECT_EQ(logs.Count(log::Level::Info, "new config applied"), 1);

  // A null configuration is refused with a warning before any consumer runs, so the number of
  // calls stays at two.
  m.SetConfig(std::shared_ptr<const Config>());
  EXPECT_EQ(logs.Count(log::Level::Warn, "no config passed"), 1);
  EXPECT_EQ(calls.size(), 2u);
}

TEST(LocalManagerConfig, UndecodableConfigurationChangesNothing) {
  LocalManager m;
  ASSERT_TRUE(m.ApplyConfigJSON(R"({"security": {"profiles": [{"name": "p"}]}})").ok());
  ServiceInfoPtr before = m.ServiceInfo();
  Status st = m.ApplyConfigJSON(R"({"service": {"failureMode": "sometimes"}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "FailureMode: invalid value 'sometimes'");
  // Decoding comes before any update, so one invalid value leaves the very same snapshot
  // published, unlike a failing access text, which holds back only the roles.
  EXPECT_EQ(m.ServiceInfo(), before);
}

TEST(LocalManagerConfig, PublishedSnapshotsNeverChange) {
  LocalManager m;
  ASSERT_TRUE(m.ApplyConfigJSON(R"({"security": {"profiles": [{"name": "one"}]}})").ok());
  // Holding the pointer keeps this snapshot alive. Later updates must build a new object and swap
  // it in; changing the published one in place would show up in the checks on held.
  ServiceInfoPtr held = m.ServiceInfo();
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  ASSERT_TRUE(m.ApplyConfigJSON(R"({"security": {"profiles": [{"name": "two"}]}})").ok());
  EXPECT_EQ(held->Schema, nullptr);
  EXPECT_NE(held->FindProfile("one"), nullptr);
  EXPECT_EQ(held->FindProfile("two"), nullptr);
  EXPECT_NE(m.ServiceInfo()->Schema, nullptr);
  EXPECT_NE(m.ServiceInfo()->FindProfile("two"), nullptr);
}

TEST(LocalManagerConfig, SetServiceInfoReplacesTheWholeSnapshot) {
  LocalManager m;
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  auto next = std::make_shared<ServiceInfo>();
  next->Info = std::make_shared<const Config>(decode(R"({"security": {}})"));
  m.SetServiceInfo(next);
  EXPECT_EQ(m.ServiceInfo(), next);
  // Nothing is merged from the previous snapshot: next carries no schema, so the one applied above
  // is gone.
  EXPECT_EQ(m.ServiceInfoSchema(), nullptr);
  EXPECT_EQ(m.GetIntrospectionStr(), "");
  // Null is replaced by an empty snapshot with a non-null profile map, so readers can dereference
  // both ServiceInfo and Profiles without a check.
  m.SetServiceInfo(nullptr);
  ASSERT_NE(m.ServiceInfo(), nullptr);
  EXPECT_EQ(m.ServiceInfo()->Info, nullptr);
  EXPECT_NE(m.ServiceInfo()->Profiles, nullptr);
}

TEST(LocalManagerConfig, ExampleServiceConfiguration) {
  LogCapture logs;
  const std::string doc =
      readFile(std::string(TARVO_SOURCE_DIR) + "/examples/config/service-config.json");
  ASSERT_FALSE(doc.empty());
  Result<std::unique_ptr<LocalManager>> made = LocalManager::New("", doc, 7);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  // The reference points to the manager owned by made, which must therefore outlive it.
  LocalManager& m = **made;
  ServiceInfoPtr info = m.ServiceInfo();
  ASSERT_NE(info->Info, nullptr);
  // No schema from the host: the configuration's schema is in force.
  ASSERT_NE(info->Schema, nullptr);
  EXPECT_EQ(info->Schema->Source, schema::kSchemaSourceConfig);
  EXPECT_THAT(m.GetIntrospectionStr(), HasSubstr("Product"));

  const Profile* gold = info->FindProfile("gold");
  ASSERT_NE(gold, nullptr);
  EXPECT_NE(gold->Security, nullptr);
  EXPECT_NE(gold->Access, nullptr);
  const AccessRoleInfo* guest = info->FindAccessRole("guest");
  ASSERT_NE(guest, nullptr);
  ASSERT_NE(guest->AccessDoc, nullptr);
  // The lookup goes by the hash of the selection, so the field order written here need not match
  // the text in the example file.
  EXPECT_EQ(
      guest->AllowedOperations.count(query::HashQueryString("{ products { price id } }").Hash), 1u);
  const AccessRoleInfo* admin = info->FindAccessRole("admin");
  ASSERT_NE(admin, nullptr);
  EXPECT_TRUE(admin->FullAccess);
  EXPECT_EQ(logs.Count(log::Level::Error, ""), 0) << logs.All();
}

TEST(LocalManagerConfig, NewReportsWhatDoesNotLoad) {
  LogCapture logs;
  // Creating a manager fails on a schema that does not build or a configuration that does not
  // decode, and returns no half-loaded manager.
  EXPECT_FALSE(LocalManager::New("type Query {", "").ok());
  EXPECT_FALSE(LocalManager::New("", "{").ok());
  Result<std::unique_ptr<LocalManager>> empty = LocalManager::New("", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->ServiceInfo()->Info, nullptr);
}

// ---- concurrency ----

// Readers take snapshots while one thread replaces configurations and
// schemas and others count requests; every snapshot a reader sees must be
// whole.
TEST(LocalManagerConcurrency, ReadWhileUpdating) {
  LogCapture logs;
  LocalManager m;
  // Applied before the readers start, because they assert that each snapshot has a schema. No
  // configuration is applied yet, so they look for the profile and the role conditionally.
  ASSERT_TRUE(m.ApplySchemaFromString(kSchemaA).ok());
  // The two configurations differ in depth and in the shape of the role: the first has an access
  // document and no full access, the second the reverse. That makes a mixture of both
  // recognisable.
  const std::string configs[] = {
      R"({"security": {"profiles": [{"name": "p", "maxDepth": 1}]},
          "access": {"roles": [{"name": "r", "access": "query { a }",
                                "allowedOperations": ["{ a }"]}]}})",
      R"({"security": {"profiles": [{"name": "p", "maxDepth": 2}]},
          "access": {"roles": [{"name": "r", "fullAccess": true}]}})",
  };
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ServiceInfoPtr info = m.ServiceInfo();
        ASSERT_NE(info, nullptr);
        ASSERT_NE(info->Profiles, nullptr);
        ASSERT_NE(info->Schema, nullptr);
        ASSERT_FALSE(info->Schema->IntrospectionStr.empty());
        if (const Profile* p = info->FindProfile("p")) {
          ASSERT_NE(p->Security, nullptr);
          int d = *p->Security->MaxDepth;
          ASSERT_TRUE(d == 1 || d == 2);
        }
        if (const AccessRoleInfo* r = info->FindAccessRole("r")) {
          // Full access goes with a missing document in both configurations, so a role assembled
          // from parts of each would break this equality.
          ASSERT_EQ(r->FullAccess, r->AccessDoc == nullptr);
        }
        auto doc = m.GetIntrospectionDoc();
        ASSERT_NE(doc, nullptr);
        // Counted right before reads is raised, with nothing between them that can leave the loop,
        // so the two totals must agree once the readers have ended.
        m.IncrStat("PASSED");
        reads++;
      }
    });
  }
  // The updates go on until the readers have overlapped them for a while:
  // on a busy machine the readers may start only after 60 quick updates.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs at least 60 rounds, then continues until 200 reads have been made or the deadline has
  // passed, so a stalled reader cannot keep the test running forever.
  for (int i = 0; i < 60 || (reads.load() < 200 && std::chrono::steady_clock::now() < deadline);
       i++) {
    // Reports and breaks where other tests use ASSERT. Returning from here would destroy threads
    // that are still joinable, which terminates the whole process; the break leads to the stop and
    // join below.
    if (!m.ApplyConfigJSON(configs[i % 2]).ok()) {
      ADD_FAILURE() << "configuration " << i % 2 << " not applied";
      break;
    }
    // Every tenth round switches the schema: round 0 applies B, round 10 A, round 20 B again. As A
    // was in force at the start, each of these calls brings a different schema and none is skipped
    // as unchanged.
    if (i % 10 == 0 && !m.ApplySchemaFromString(i % 20 ? kSchemaA : kSchemaB).ok()) {
      ADD_FAILURE() << "schema not applied";
      break;
    }
  }
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  // Read only after the joins, when both counters are final. Equality shows that no increment was
  // lost between the concurrent readers.
  EXPECT_EQ(m.Stats().Total, reads.load());
}

}  // namespace
}  // namespace tarvo::sidecar::service
