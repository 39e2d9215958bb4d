// The example policy under examples/agent is what the demo, the offline check and the
// benchmarks run against, and its README promises a result for every query and role. These
// tests hold the files to those promises with the components that enforce them, so that an
// edit to the schema, the configuration or an access text cannot silently change an outcome.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/model/config.h"
#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/observe/deprecated.h"
#include "gql/required/required_fields.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/walker/normalizer.h"
#include "gql/validator/validator.h"
#include "sidecar/validator/pii.h"

namespace tarvo::examples {
namespace {

namespace ast = gql::ast;
using controlplane::Config;
using controlplane::PII;
using controlplane::SecurityProfile;
using nlohmann::json;

// Ends in a slash because the file names are appended to it directly.
const std::string kDir = std::string(TARVO_SOURCE_DIR) + "/examples/agent/";

// These are file names under queries without the .graphql ending. Some tests treat a name
// specially: mutation brings variables, bad-argument is expected to be rejected, and introspection
// is left out of the argument rules.
const std::vector<std::string> kQueries = {"passed",       "stripped", "deep",         "catalog",
                                           "bad-argument", "mutation", "introspection"};

// Reads in binary mode so that sizes and byte positions match the file on each platform; the
// response checks count bytes. A missing file marks the test as failed and gives an empty string.
// Nothing is trimmed, so a trailing newline is part of the result.
std::string readFile(const std::string& name) {
  std::ifstream in(kDir + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << kDir << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The example, loaded once: the decoded configuration, the built schema and one parsed access
// document per role that has an access text.
struct Example {
  // Kept in its raw form beside the decoded Config, because the decoder drops keys it does not
  // know and the test for misspelt keys needs to see them.
  std::string configText;
  Config config;
  schema::Schema schema;
  // Keyed by role name. The transparent std::less<> allows a lookup by string_view without
  // building a string. A role without an access text has no entry, so at() would throw for it.
  std::map<std::string, access::AccessDocument, std::less<>> roleDocs;
  std::string error;  // the first loading failure
};

// Loads the files on the first call and hands out the same object afterwards; initialisation of a
// local static runs once even with several threads. The object is never deleted, so pointers and
// references into its schema and profiles stay valid for the whole run. Loading stops at the first
// failure and leaves the later parts empty, which is why a test checks the error before it uses
// anything else.
const Example& example() {
  static const Example* loaded = [] {
    auto* e = new Example();
    e->configText = readFile("config.json");
    auto config = controlplane::DecodeConfig(e->configText);
    if (!config) {
      e->error = "config: " + config.error().Text();
      return e;
    }
    e->config = *config;
    auto built = schema::BuildSchemaFromString(readFile("schema.graphql"));
    if (!built) {
      e->error = "schema: " + built.error().Text();
      return e;
    }
    e->schema = std::move(*built);
    if (e->config.Access) {
      for (const auto& role : e->config.Access->Roles) {
        // A role with an empty access text is skipped, not parsed as an empty document. The access
        // test below counts on this when it expects two documents.
        if (role.Access.empty()) continue;
        // The role's name is passed along as the name of the source.
        auto parsed = access::Parse({access::Source{role.Name, role.Access}});
        if (parsed.Error) {
          e->error = "access of role " + role.Name + ": " + parsed.Error->Text();
          return e;
        }
        e->roleDocs.emplace(role.Name, std::move(*parsed.Document));
      }
    }
    return e;
  }();
  return *loaded;
}

// Has to be a macro: ASSERT_EQ returns from the function it stands in, and a helper function would
// return to the test and let it run on. It goes first in a test because the helpers below
// dereference the loaded sections without looking at the error.
#define REQUIRE_EXAMPLE() ASSERT_EQ(example().error, "")

// An unknown name marks the test as failed and returns an empty profile, so the caller has
// something to read. The empty profile is static because a reference to it is returned.
const SecurityProfile& securityProfile(std::string_view name) {
  for (const auto& p : example().config.Security->Profiles) {
    if (p.Name == name) return p;
  }
  ADD_FAILURE() << "no security profile " << name;
  static const SecurityProfile none;
  return none;
}

// Unlike securityProfile, a missing role is no failure here; the caller gets nullptr and decides,
// which lets tests assert on existence.
const controlplane::AccessRole* accessRole(std::string_view name) {
  for (const auto& r : example().config.Access->Roles) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

// ---- configuration ----

TEST(ExampleConfig, DecodesWithTheIdentityPathsAndServiceSettings) {
  REQUIRE_EXAMPLE();
  const Config& c = example().config;
  // The rest of the test dereferences these optionals, so it has to stop here if one is absent.
  ASSERT_TRUE(c.Service && c.Security && c.Access && c.RateLimit && c.Observe);
  const auto& s = *c.Service;
  EXPECT_EQ(s.PathUserProfile, "jwt.user_profile");
  EXPECT_EQ(s.PathUserRole, "jwt.user_roles");
  EXPECT_EQ(s.PathUserId, "jwt.sub");
  EXPECT_EQ(s.PathTraceId, "header.X-Trace-Id");
  EXPECT_EQ(s.PathClientInfo, "header.X-Client-Version");
  EXPECT_EQ(s.AnonymousProfile, "anonymous");
  EXPECT_EQ(s.AnonymousRoles, std::vector<std::string>{"public"});
  EXPECT_EQ(s.FailureMode, controlplane::FailureMode::Open);
  EXPECT_TRUE(s.EnableExtensionsOutput);

  const auto& customer = securityProfile("customer");
  // The query tests build on this number: the dashboard query is measured at exactly 6 levels and
  // the deep query at 7.
  EXPECT_EQ(customer.MaxDepth, 6);
  EXPECT_EQ(customer.Pii, (std::vector<PII>{PII::SSN, PII::CreditCard}));
  EXPECT_FALSE(securityProfile("anonymous").RequireOperationName);

  std::map<std::string, controlplane::IntrospectionMode> modes;
  for (const auto& p : c.Access->Profiles) modes[p.Name] = p.IntrospectionMode;
  EXPECT_EQ(modes["anonymous"], controlplane::IntrospectionMode::Block);
  EXPECT_EQ(modes["customer"], controlplane::IntrospectionMode::Partial);
  EXPECT_EQ(modes["admin"], controlplane::IntrospectionMode::Full);
  ASSERT_NE(accessRole("admin"), nullptr);
  // Full access means that no access document is applied to the role; prepare skips the filter for
  // it.
  EXPECT_TRUE(accessRole("admin")->FullAccess);
}

// Every key of `written` must come back from the model: the decoder ignores unknown keys, so
// a misspelt limit would otherwise vanish without a word and stop being enforced.
void expectKeysKept(const json& written, const json& kept, const std::string& at) {
  // Walks both trees together, but checks one direction only: members the model adds, such as zero
  // values that were not in the file, are accepted. Values are not compared either, just the
  // presence of keys and the shape of containers. If a profile had maxDpeth in place of maxDepth,
  // the message would name the key .security.profiles[0].maxDpeth.
  if (written.is_object()) {
    ASSERT_TRUE(kept.is_object()) << at;
    for (const auto& [key, value] : written.items()) {
      // Stops before kept[key] is used, since operator[] on a const json object requires the key
      // to exist. The comparison is exact, so a key in a different case fails here although the
      // decoder accepts it.
      ASSERT_TRUE(kept.contains(key)) << "key " << at << "." << key << " is not read";
      expectKeysKept(value, kept[key], at + "." + key);
    }
  } else if (written.is_array()) {
    ASSERT_TRUE(kept.is_array()) << at;
    // The loop indexes both arrays by the same position, so they must have equal length.
    ASSERT_EQ(written.size(), kept.size()) << at;
    for (size_t i = 0; i < written.size(); ++i) {
      expectKeysKept(written[i], kept[i], at + "[" + std::to_string(i) + "]");
    }
  }
}

TEST(ExampleConfig, EveryKeyIsOneTheModelReads) {
  REQUIRE_EXAMPLE();
  // One tree comes straight from the file and the other has gone through the model and back, so a
  // key missing from the second is one the decoder did not take in.
  const json written = json::parse(example().configText);
  const json kept = json::parse(controlplane::MarshalJSON(example().config));
  expectKeysKept(written, kept, "");
}

TEST(ExampleConfig, EveryProfileAndRoleACallerCanResolveExists) {
  REQUIRE_EXAMPLE();
  const Config& c = example().config;
  // Profile names come from the anonymous setting and the tokens' user_profile claims.
  for (const std::string name : {"anonymous", "customer", "admin"}) {
    SCOPED_TRACE(name);
    // A generic lambda, because the profiles of the three sections are different types that have
    // just the Name member in common.
    auto has = [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.Name == name; });
    };
    EXPECT_TRUE(has(c.Security->Profiles));
    EXPECT_TRUE(has(c.Access->Profiles));
    EXPECT_TRUE(has(c.Observe->Profiles));
  }
  for (const std::string name : {"public", "customer", "admin"}) {
    EXPECT_NE(accessRole(name), nullptr) << name;
  }
  // The rate limit is required for the customer alone; the other two names are not looked up in
  // that section.
  auto customerRate = std::find_if(c.RateLimit->Profiles.begin(), c.RateLimit->Profiles.end(),
                                   [](const auto& p) { return p.Name == "customer"; });
  ASSERT_NE(customerRate, c.RateLimit->Profiles.end());
  EXPECT_FALSE(customerRate->Calls.empty());
  EXPECT_FALSE(customerRate->Credits.empty());
  for (const auto& call : customerRate->Calls) {
    // A call limit counts over a period, so a period of zero or less would leave it without a
    // window.
    EXPECT_GT(call.Period.Nanoseconds(), 0) << call.Path;
  }
}

// ---- schema and access texts ----

const ast::TypeDefinition* typeDef(std::string_view name) {
  // FirstByName returns a node of any kind, so the kind is checked before ref is used; ref is an
  // index into the array for that kind and would pick an unrelated entry in another one. The
  // returned pointer leads into the loaded schema and stays valid.
  const ast::Document& def = example().schema.Def;
  ast::Node n = def.FirstByName(name);
  if (n.kind != ast::NodeKind::TypeDefinition) return nullptr;
  return &def.typeDefinitions[n.ref];
}

// Gives nullptr both for an unknown type and for a type without the field, so callers need one
// check for the two cases.
const ast::FieldDefinition* fieldDef(std::string_view type, std::string_view field) {
  const ast::Document& def = example().schema.Def;
  ast::Node n = def.FirstByName(type);
  if (n.kind != ast::NodeKind::TypeDefinition) return nullptr;
  ast::Ref f = def.FieldDefinitionByName(n.ref, field);
  return f == ast::kNone ? nullptr : &def.fieldDefinitions[f];
}

bool isDeprecated(const ast::FieldDefinition& f) {
  const ast::Document& def = example().schema.Def;
  // A directive list is a range of references held by the document, not the directives themselves:
  // each iterator step yields an index into def.directives.
  for (auto it = def.begin(f.directives); it != def.end(f.directives); ++it) {
    if (def.directives[*it].name == "deprecated") return true;
  }
  return false;
}

TEST(ExampleSchema, BuildsWithTheShapesTheChecksExercise) {
  REQUIRE_EXAMPLE();
  const ast::Document& def = example().schema.Def;
  for (const auto& [type, field] :
       std::vector<std::pair<std::string, std::string>>{{"Query", "user"},
                                                        {"Query", "users"},
                                                        {"Query", "product"},
                                                        {"Query", "products"},
                                                        {"Query", "orders"},
                                                        {"Mutation", "createOrder"},
                                                        {"Mutation", "updateUser"},
                                                        {"Mutation", "deleteUser"},
                                                        {"Order", "items"},
                                                        {"Order", "total"},
                                                        {"Payment", "cardNumber"},
                                                        {"User", "phone"},
                                                        {"User", "address"},
                                                        {"User", "orders"}}) {
    // An EXPECT, so one run lists each missing field instead of stopping at the first.
    EXPECT_NE(fieldDef(type, field), nullptr) << type << "." << field;
  }
  // The personal fields are nullable, so a server may leave them out.
  for (const std::string field : {"email", "ssn"}) {
    const auto* f = fieldDef("User", field);
    ASSERT_NE(f, nullptr) << field;
    // Looks at the outermost kind of the type. A non-null type is a wrapper around the named one,
    // so finding Named at the top means that null is allowed.
    EXPECT_EQ(def.types[f->type].kind, ast::TypeKind::Named) << field;
  }
  ASSERT_NE(fieldDef("User", "username"), nullptr);
  // The dashboard query test expects exactly this field to be reported as deprecated.
  EXPECT_TRUE(isDeprecated(*fieldDef("User", "username")));
  ASSERT_NE(typeDef("Node"), nullptr);
  EXPECT_EQ(typeDef("Node")->kind, ast::TypeDefinitionKind::Interface);
  ASSERT_NE(typeDef("SearchResult"), nullptr);
  EXPECT_EQ(typeDef("SearchResult")->kind, ast::TypeDefinitionKind::Union);
  ASSERT_NE(typeDef("ProductFilter"), nullptr);
  EXPECT_EQ(typeDef("ProductFilter")->kind, ast::TypeDefinitionKind::InputObject);
}

// The object types a field set is checked against: the type itself, or a union's members.
std::vector<std::string_view> memberTypes(std::string_view type) {
  // The views returned for a union point into the schema, while for any other type the result is
  // the caller's own view, so the caller's text must outlive it. A name the schema does not know
  // is also returned unchanged, and the field lookup then fails on it.
  const ast::Document& def = example().schema.Def;
  const ast::TypeDefinition* t = typeDef(type);
  if (t == nullptr || t->kind != ast::TypeDefinitionKind::Union) return {type};
  std::vector<std::string_view> out;
  for (auto it = def.begin(t->unionMembers); it != def.end(t->unionMembers); ++it) {
    out.push_back(def.names[*it]);
  }
  return out;
}

// Every field an access set names must exist on the schema type it stands for; a misspelt
// field would simply never be allowed.
void expectFieldsExist(const access::SelectionSet& set, std::string_view type,
                       const std::string& at) {
  const ast::Document& def = example().schema.Def;
  for (const auto& [name, field] : set.Fields) {
    // For a union it is enough that one member has the field. The search stops at the first such
    // member, and the arguments below are checked against that member's definition.
    const ast::FieldDefinition* found = nullptr;
    for (std::string_view member : memberTypes(type)) {
      if ((found = fieldDef(member, name)) != nullptr) break;
    }
    ASSERT_NE(found, nullptr) << at << ": " << type << " has no field " << name;
    for (const auto& arg : field->Arguments) {
      bool declared = false;
      for (auto it = def.begin(found->arguments); it != def.end(found->arguments); ++it) {
        declared = declared || def.inputValueDefinitions[*it].name == arg.Name;
      }
      EXPECT_TRUE(declared) << at << ": " << name << " has no argument " << arg.Name;
    }
    // The bare type name without list or non-null markers, which is what typeDef and fieldDef look
    // up by.
    const std::string_view fieldType = def.NamedTypeName(found->type);
    // The field points to a named type entry of the access document instead of listing its own
    // fields. That entry must exist and must be for the type the schema gives the field. Its
    // content is not followed here: the calling test visits each type entry by itself, so types
    // that refer to each other cause no endless recursion.
    if (field->TypeName) {
      // The at parameter is the role's name and doubles as the key into roleDocs, so it must not
      // be extended into a path the way expectKeysKept does.
      EXPECT_NE(example().roleDocs.at(at).FindType(*field->TypeName), nullptr)
          << at << ": no type entry " << *field->TypeName;
      EXPECT_EQ(*field->TypeName, fieldType) << at << ": " << name;
    }
    // An inline selection is checked against the field's own type, one level down.
    if (field->SelectionSet) expectFieldsExist(*field->SelectionSet, fieldType, at);
  }
}

void expectInputFieldsExist(const access::SelectionSet& set, std::string_view type,
                            const std::string& at) {
  // The counterpart for input objects. Their fields are input values held in a separate list, so
  // fieldDef cannot find them, and the list is searched by hand.
  const ast::Document& def = example().schema.Def;
  const ast::TypeDefinition* t = typeDef(type);
  ASSERT_NE(t, nullptr) << at << ": no input type " << type;
  for (const auto& [name, field] : set.Fields) {
    const ast::InputValueDefinition* found = nullptr;
    for (auto it = def.begin(t->inputFields); it != def.end(t->inputFields); ++it) {
      if (def.inputValueDefinitions[*it].name == name) found = &def.inputValueDefinitions[*it];
    }
    ASSERT_NE(found, nullptr) << at << ": " << type << " has no input field " << name;
    if (field->SelectionSet) {
      // A nested selection is checked against the named input type of the field. If that type is a
      // scalar, it has no input fields and the first name in the set fails.
      expectInputFieldsExist(*field->SelectionSet, def.NamedTypeName(found->type), at);
    }
  }
}

TEST(ExampleAccess, EveryRoleTextParsesAndNamesOnlySchemaFields) {
  REQUIRE_EXAMPLE();
  EXPECT_EQ(example().roleDocs.size(), 2u);  // public and customer; admin has full access
  for (const auto& [role, doc] : example().roleDocs) {
    SCOPED_TRACE(role);
    ASSERT_TRUE(doc.Operations.has_value());
    // A full selection would open the complete schema to the role and leave no field names to
    // check.
    EXPECT_FALSE(doc.HasFullSelection);
    for (const auto& [op, entry] : *doc.Operations) {
      // The keys of Operations are taken as either "query" or mutation. The root type name is
      // asked of the schema, so a schema with differently named root types still works.
      const std::string_view root = example().schema.Def.RootOperationTypeName(
          op == "query" ? ast::OperationType::Query : ast::OperationType::Mutation);
      ASSERT_FALSE(root.empty()) << op;
      expectFieldsExist(*entry->SelectionSet, root, role);
    }
    if (doc.Types) {
      for (const auto& [name, entry] : *doc.Types) {
        ASSERT_NE(typeDef(name), nullptr) << "type entry " << name;
        // Type entries are keyed by the schema type they describe, so the key serves as the type
        // to check against. This is where the entries skipped by expectFieldsExist get their turn.
        expectFieldsExist(*entry->SelectionSet, name, role);
      }
    }
    if (doc.Inputs) {
      for (const auto& [name, entry] : *doc.Inputs) {
        expectInputFieldsExist(*entry->SelectionSet, name, role);
      }
    }
  }
}

// Collects output fields and input fields alike, so one helper serves object types and input
// objects. The names come in the order of the introspection data. A type that is not there gives
// an empty list, which is how the test checks for a hidden type.
std::vector<std::string> fieldNames(const gql::introspection::Data& data, std::string_view type) {
  std::vector<std::string> names;
  for (const auto& t : data.schema.types) {
    if (t.name != type) continue;
    if (t.fields) {
      for (const auto& f : *t.fields) names.push_back(f.name);
    }
    if (t.inputFields) {
      for (const auto& f : *t.inputFields) names.push_back(f.name);
    }
  }
  return names;
}

TEST(ExampleAccess, CustomerIntrospectionShowsOnlyWhatTheRoleMayUse) {
  REQUIRE_EXAMPLE();
  auto filtered = introspect::FilterSchemaAccessDoc(&example().schema.IntrospectionDoc,
                                                    &example().roleDocs.at("customer"));
  ASSERT_TRUE(filtered) << filtered.error().Text();
  // Two layers: the outer result reports an error, and the inner optional may hold no filtered
  // schema at all. Both have to be there before the double dereference below.
  ASSERT_TRUE(filtered->has_value());
  const auto& data = **filtered;
  using Names = std::vector<std::string>;
  // The lists are exact, order included, so a field that appears or disappears fails. Query.users
  // and Mutation.deleteUser are in the schema, as the shape test shows, but must not be listed
  // here; the same goes for User.ssn.
  EXPECT_EQ(fieldNames(data, "Query"), (Names{"me", "user", "product", "products", "categories",
                                              "orders", "order", "search"}));
  EXPECT_EQ(fieldNames(data, "Mutation"), (Names{"createOrder", "updateUser"}));
  EXPECT_EQ(fieldNames(data, "User"),
            (Names{"id", "name", "username", "email", "phone", "address", "orders", "createdAt"}));
  EXPECT_EQ(fieldNames(data, "Payment"),
            (Names{"method", "cardHolder", "cardNumber", "last4", "paidAt"}));
  EXPECT_EQ(fieldNames(data, "CreateOrderInput"),
            (Names{"items", "paymentMethod", "shippingAddress", "note"}));
  // Nothing the role may select leads to this type, so it must show no fields.
  EXPECT_EQ(fieldNames(data, "UserConnection"), Names{});
}

// ---- queries ----

// One query as the agent sees it for one role: parsed, normalised and filtered.
struct Prepared {
  // This is why prepare returns a unique_ptr: the document refers to the characters of this
  // string, and moving a Prepared could move a short string's characters and leave those names
  // dangling. The text must not be changed after parsing.
  std::string text;  // the document's names point into it
  ast::Document doc;
  json variables = json::object();
  access::FilterResult removed;
};

// Builds the state the checks look at, in a fixed order: parse, normalise against the schema, then
// filter by the role. The filter edits doc in place and records what it took out in removed, so
// text still holds the query as written while doc holds what is left of it.
std::unique_ptr<Prepared> prepare(const std::string& query, const std::string& role) {
  auto p = std::make_unique<Prepared>();
  p->text = readFile("queries/" + query + ".graphql");
  gql::Report report;
  gql::Parser().Parse(p->text, p->doc, report);
  EXPECT_FALSE(report.HasErrors()) << query << ": " << report.Text();
  gql::Normalizer().Normalize(p->doc, example().schema.Def, report);
  EXPECT_FALSE(report.HasErrors()) << query << ": " << report.Text();
  // Just this query comes with a variables file; the others keep the empty object.
  if (query == "mutation") p->variables = json::parse(readFile("queries/mutation.variables.json"));
  const auto* r = accessRole(role);
  EXPECT_NE(r, nullptr) << role;
  // A role with full access is never filtered and has no parsed document, so at() would throw for
  // it. Its removed result stays empty and its doc complete.
  if (r != nullptr && !r->FullAccess) {
    p->removed =
        access::OperationFilter().Filter(example().roleDocs.at(role), p->doc, p->variables);
  }
  return p;
}

// Goes through the root nodes instead of doc.operations, so an operation counts only while the
// root list still refers to it. The pointers lead into doc and must not be used after doc has
// changed.
std::vector<const ast::OperationDefinition*> operations(const ast::Document& doc) {
  std::vector<const ast::OperationDefinition*> out;
  for (const auto& n : doc.rootNodes) {
    if (n.kind == ast::NodeKind::OperationDefinition) out.push_back(&doc.operations[n.ref]);
  }
  return out;
}

TEST(ExampleQueries, ParseAndNormaliseAgainstTheSchema) {
  REQUIRE_EXAMPLE();
  for (const auto& q : kQueries) {
    SCOPED_TRACE(q);
    // The admin role is used because it is not filtered, so the count reflects the query file
    // itself and not a role's access.
    auto p = prepare(q, "admin");
    EXPECT_EQ(operations(p->doc).size(), 1u);
  }
}

TEST(ExampleQueries, AccessFilterRemovesWhatTheReadmePromises) {
  REQUIRE_EXAMPLE();
  struct Case {
    std::string query;
    std::string role;
    std::vector<std::string> removed;  // paths, across operations
    // Whether anything is left to send on. For the public role both passed and stripped lose me,
    // but passed has other root fields and survives, while nothing remains of stripped.
    bool operationLeft;
  };
  const std::vector<Case> cases = {
      {"passed", "customer", {}, true},      {"passed", "public", {"me"}, true},
      {"passed", "admin", {}, true},         {"stripped", "customer", {"me.ssn"}, true},
      {"stripped", "public", {"me"}, false}, {"stripped", "admin", {}, true},
      {"deep", "customer", {}, true},        {"deep", "public", {"me"}, false},
      {"catalog", "public", {}, true},       {"catalog", "customer", {}, true},
      {"bad-argument", "public", {}, true},  {"mutation", "customer", {}, true},
      {"mutation", "public", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.role);
    auto p = prepare(c.query, c.role);
    std::vector<std::string> removed;
    // Removed groups the paths by key; the groups are joined into one list, so the expected paths
    // are given without regard to the group they came from. The mutation case for public has no
    // path at all, although its operation is gone.
    for (const auto& [key, paths] : p->removed.Removed) {
      for (const auto& path : paths) removed.push_back(path.String());
    }
    EXPECT_EQ(removed, c.removed);
    // Rejected is a separate outcome from removal, and none of the example queries may cause it.
    EXPECT_TRUE(p->removed.Rejected.empty());
    EXPECT_EQ(!operations(p->doc).empty(), c.operationLeft);
  }
}

// What the security checks measure, counted the way request analysis counts: the operation's
// own selection set is level 1 and an inline fragment opens a level of its own.
struct Measure {
  int depth = 0;
  int height = 0;
  int directives = 0;
  int aliases = 0;
  int roots = 0;
};

void measureSet(const ast::Document& doc, ast::Ref set, int level, Measure& m) {
  // Takes the maximum, so the deepest branch decides. For { me { id orders { id } } } the sets are
  // on levels 1, 2 and 3, which gives a depth of 3, a height of 4 fields and 1 root.
  m.depth = std::max(m.depth, level);
  const auto& sels = doc.selectionSets[set].selections;
  for (auto it = doc.begin(sels); it != doc.end(sels); ++it) {
    const ast::Selection& sel = doc.selections[*it];
    if (sel.kind == ast::SelectionKind::Field) {
      const ast::Field& f = doc.fields[sel.ref];
      m.height++;
      // Counts the directives that stand on fields; those on an operation or a fragment are not
      // added.
      m.directives += static_cast<int>(f.directives.count);
      if (f.hasAlias()) m.aliases++;
      // A field inside an inline fragment at the top of the operation is on level 2, so it does
      // not count as a root.
      if (level == 1) m.roots++;
      if (f.selectionSet != ast::kNone) measureSet(doc, f.selectionSet, level + 1, m);
    } else if (sel.kind == ast::SelectionKind::InlineFragment) {
      const ast::InlineFragment& frag = doc.inlineFragments[sel.ref];
      measureSet(doc, frag.selectionSet, level + 1, m);
    }
  }
}

// The names of the profile's limits that the query breaks.
std::vector<std::string> brokenLimits(const Prepared& p, const SecurityProfile& profile) {
  // The limits are tried in a fixed order and the names are collected in it, so an expected list
  // with more than one entry has to follow the same order.
  std::vector<std::string> broken;
  const auto ops = operations(p.doc);
  // When the filter has taken the operation away there is nothing to measure, so this is reported
  // alone and ops[0] is not touched.
  if (ops.empty()) return {"empty operation"};
  Measure m;
  measureSet(p.doc, ops[0]->selectionSet, 1, m);
  const bool mutation = ops[0]->operationType == ast::OperationType::Mutation;
  auto over = [&](const std::optional<int32_t>& limit, int value, const char* name) {
    // An absent limit is never broken, and a value equal to the limit passes: with a limit of 6, a
    // depth of 6 is accepted and 7 is reported.
    if (limit && value > *limit) broken.push_back(name);
  };
  // Rebuilds the request body a client would send, to measure it in bytes. It uses the text as
  // written, not the filtered document, and leaves variables out when there are none.
  json body = {{"query", p.text}};
  if (!p.variables.empty()) body["variables"] = p.variables;
  if (profile.RequireOperationName && ops[0]->name.empty()) broken.push_back("operationName");
  over(profile.MaxRequestSizeBytes, static_cast<int>(body.dump().size()), "maxRequestSizeBytes");
  over(profile.MaxDepth, m.depth, "maxDepth");
  over(profile.MaxHeight, m.height, "maxHeight");
  over(profile.MaxDirectives, m.directives, "maxDirectives");
  // The root fields count towards the limit that fits the kind of operation, and the other limit
  // is given 0.
  over(profile.MaxRootQueries, mutation ? 0 : m.roots, "maxRootQueries");
  over(profile.MaxRootMutations, mutation ? m.roots : 0, "maxRootMutations");
  over(profile.MaxAliases, m.aliases, "maxAliases");
  return broken;
}

TEST(ExampleQueries, ProfileLimitsPassTheDashboardAndStopTheDeepQuery) {
  REQUIRE_EXAMPLE();
  struct Case {
    std::string query;
    // The catalog query has no operation name, which customer and admin require and anonymous does
    // not, so the same file passes or fails by profile alone.
    std::string profile;  // the role has the same name, except public for anonymous
    std::vector<std::string> broken;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"passed", "customer", {}},
      {"passed", "admin", {}},
      {"passed", "anonymous", {}},
      {"stripped", "customer", {}},
      {"stripped", "anonymous", {"empty operation"}},
      {"deep", "customer", {"maxDepth"}},
      {"deep", "admin", {}},
      {"deep", "anonymous", {"empty operation"}},
      {"catalog", "anonymous", {}},
      {"catalog", "customer", {"operationName"}},
      {"catalog", "admin", {"operationName"}},
      {"bad-argument", "customer", {}},
      {"mutation", "customer", {}},
      {"mutation", "anonymous", {"empty operation"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.profile);
    // The profile for callers without a token is named anonymous while the role they get is
    // public; the other profiles share their name with the role.
    auto p = prepare(c.query, c.profile == "anonymous" ? "public" : c.profile);
    EXPECT_EQ(brokenLimits(*p, securityProfile(c.profile)), c.broken);
  }
  // The dashboard sits exactly on the customer's depth limit, the deep query one level over.
  Measure passed, deep;
  // Measured on the filtered document, as in the cases above. The access test shows that the
  // customer loses no field from either query, so the numbers are those of the full queries.
  auto p = prepare("passed", "customer");
  measureSet(p->doc, operations(p->doc)[0]->selectionSet, 1, passed);
  auto d = prepare("deep", "customer");
  measureSet(d->doc, operations(d->doc)[0]->selectionSet, 1, deep);
  EXPECT_EQ(passed.depth, 6);
  EXPECT_EQ(deep.depth, 7);
}

TEST(ExampleQueries, ArgumentRulesRejectOnlyTheMarkupSearch) {
  REQUIRE_EXAMPLE();
  gql::validator::Validator v;
  // Rules have to be installed before Validate is called. They are built from the example
  // configuration, so a changed pattern there shows up in this test.
  v.Update(nullptr, gql::validator::ValidationOf(example().config));
  // Confirms that the configuration did yield rules, before the loop takes a missing error as a
  // pass.
  ASSERT_NE(v.Rules(nullptr), nullptr);
  for (const auto& q : kQueries) {
    if (q == "introspection") continue;  // answered by the agent before any rule runs
    SCOPED_TRACE(q);
    // Nothing is filtered for admin, so each argument in the file reaches the validator.
    auto p = prepare(q, "admin");
    auto err = v.Validate(nullptr, example().schema.Def, p->doc, &p->variables);
    if (q == "bad-argument") {
      ASSERT_TRUE(err.has_value());
      // The quoted name in the message is the argument's value. It is 25 characters long, well
      // within the 64 allowed, and fails because <, >, ( and ) are not in the permitted set.
      EXPECT_EQ(err->Message,
                "argument name '<script>alert(1)</script>' does not comply with rule "
                "'^[A-Za-z0-9 _.:=+/-]{0,64}$'");
    } else {
      EXPECT_FALSE(err.has_value()) << err->Message;
    }
  }
}

TEST(ExampleQueries, CustomerQueriesSelectTheRequiredFields) {
  REQUIRE_EXAMPLE();
  const auto& required = securityProfile("customer").RequireFields;
  // An absent or empty rule set would let each query pass, so both are ruled out before the
  // checks.
  ASSERT_TRUE(required.has_value());
  ASSERT_FALSE(required->empty());
  // One checker serves all the queries, and its report is read right after each call to Check.
  gql::required::RequiredFieldsChecker checker;
  for (const std::string q : {"passed", "stripped", "deep", "bad-argument", "mutation"}) {
    SCOPED_TRACE(q);
    auto p = prepare(q, "customer");
    checker.Check("", &example().schema.Def, &p->doc, *required);
    EXPECT_FALSE(checker.report().HasErrors()) << checker.report().Text();
  }
  // The check has teeth: an order without its id is reported.
  Prepared bare;
  // Built by hand because no example file breaks the rule. The text is assigned before parsing,
  // since the document refers to it, and this query is neither normalised nor filtered.
  bare.text = "query Bare { orders { status } }";
  gql::Report report;
  gql::Parser().Parse(bare.text, bare.doc, report);
  checker.Check("", &example().schema.Def, &bare.doc, *required);
  EXPECT_TRUE(checker.report().HasErrors());
}

TEST(ExampleQueries, DashboardSelectsOneDeprecatedField) {
  REQUIRE_EXAMPLE();
  gql::observe::DeprecatedFieldsChecker checker;
  auto p = prepare("passed", "customer");
  checker.Check(&example().schema.Def, &p->doc);
  // Compares the full list, so a second deprecated field in the dashboard query fails just as a
  // missing one does.
  EXPECT_EQ(checker.GetDeprecated(), (std::vector<gql::observe::Deprecated>{{"User", "username"}}));
}

// ---- responses ----

TEST(ExampleResponses, AreJSONObjectsWithData) {
  for (const std::string name : {"response", "stripped", "admin-profile", "catalog", "mutation"}) {
    SCOPED_TRACE(name);
    // With false as the last argument the parser returns a discarded value instead of throwing, so
    // a broken file gives a failed assertion under the traced name.
    const json body = json::parse(readFile("responses/" + name + ".json"), nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    ASSERT_TRUE(body.is_object());
    EXPECT_TRUE(body.contains("data"));
  }
  EXPECT_TRUE(json::parse(readFile("queries/mutation.variables.json"), nullptr, false).is_object());
}

// The masked bytes of a body: each maximal run of "*" that masking wrote.
std::vector<std::string> maskedRuns(const std::string& original, const std::string& masked) {
  // Finds what masking changed by comparing the two bodies byte by byte, and returns the original
  // text of each changed stretch. From id=12-34; and id=*****; it returns "12-34" as one run; had
  // the dash been left alone, there would be two runs, "12" and "34".
  std::vector<std::string> runs;
  // The comparison goes by position, so it has meaning just when masking keeps the length. The
  // loop is bounded by both sizes in case it does not.
  EXPECT_EQ(original.size(), masked.size());
  for (size_t i = 0; i < masked.size() && i < original.size(); ++i) {
    if (masked[i] == original[i]) continue;
    size_t j = i;
    while (j < masked.size() && masked[j] != original[j]) ++j;
    runs.push_back(original.substr(i, j - i));
    // Position j is either the end or a byte that is equal in both, so the loop's own increment
    // past it skips no change.
    i = j;
  }
  return runs;
}

TEST(ExampleResponses, DashboardResponseHoldsOneSSNAndOneCardNumber) {
  REQUIRE_EXAMPLE();
  const std::string original = readFile("responses/response.json");
  // Keeps the example response from shrinking to a trivial size, while the next check keeps it
  // under the customer's own limit, so that the limit does not stop the demo.
  EXPECT_GT(original.size(), 8000u);
  EXPECT_LT(original.size(),
            static_cast<size_t>(*securityProfile("customer").MaxResponseSizeBytes));

  // Masking works in place, so each profile gets its own copy and the original stays available for
  // the comparison.
  std::string customer = original;
  ASSERT_TRUE(
      sidecar::validator::MaskPIIWithPatternMatcher(customer, securityProfile("customer").Pii));
  EXPECT_EQ(maskedRuns(original, customer),
            (std::vector<std::string>{"123-45-6789", "4111-1111-1111-1111"}));
  // Masking must stay inside the string values: if it overwrote a quote or a brace, the body would
  // no longer parse.
  EXPECT_FALSE(json::parse(customer, nullptr, false).is_discarded());

  // The back office reads social security numbers; card numbers stay masked for everyone.
  std::string admin = original;
  ASSERT_TRUE(sidecar::validator::MaskPIIWithPatternMatcher(admin, securityProfile("admin").Pii));
  EXPECT_EQ(maskedRuns(original, admin), std::vector<std::string>{"4111-1111-1111-1111"});
}

// ---- tokens ----

std::optional<std::string> base64url(std::string_view in) {
  // The alphabet of URL-safe base64, where the last two characters are - and _ instead of + and /.
  // The position of a character is its 6-bit value.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : in) {
    const size_t v = kAlphabet.find(c);
    // A newline is refused as well, so a token file that ends in one fails to decode; readFile
    // does not strip it.
    if (v == std::string_view::npos) return std::nullopt;  // padding included
    // Older bits are shifted out at the top, which does no harm because at most the lowest 12 are
    // still waiting to be used. For "TQ" the values are 19 and 16, giving 1232 in 12 bits; shifted
    // right by 4 this is 77, the letter M, with 4 bits left over.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Valid input leaves 0, 2 or 4 bits over. Six bits mean that a single character followed the
  // last full group, which is too little for a byte.
  if (count >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

std::string hs256(std::string_view key, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL supports, and len tells how much of it was
  // used. The result is the raw bytes, not hex or base64, so it is compared with a decoded
  // signature.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

TEST(ExampleTokens, AreHS256TokensSignedWithTheExampleSecret) {
  REQUIRE_EXAMPLE();
  struct Case {
    std::string file;
    std::string sub;
    std::string profile;
  };
  for (const auto& c : std::vector<Case>{{"customer.jwt", "usr_1001", "customer"},
                                         {"admin.jwt", "usr_0007", "admin"}}) {
    SCOPED_TRACE(c.file);
    const std::string token = readFile(c.file);
    const size_t dot1 = token.find('.');
    const size_t dot2 = token.find('.', dot1 + 1);
    // A token has exactly three parts, so there must be two dots and no third. If the first is
    // missing, dot1 + 1 wraps to 0 and the second search finds nothing either; these checks come
    // before the positions are used to cut the text.
    ASSERT_NE(dot1, std::string::npos);
    ASSERT_NE(dot2, std::string::npos);
    ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos);
    // A view, so the three parts are cut without copying; it depends on token staying alive and
    // unchanged in this iteration.
    const std::string_view view(token);
    auto header = base64url(view.substr(0, dot1));
    auto claims = base64url(view.substr(dot1 + 1, dot2 - dot1 - 1));
    auto signature = base64url(view.substr(dot2 + 1));
    ASSERT_TRUE(header && claims && signature) << "not three unpadded base64url parts";

    // Compared as a complete object: the two pairs form a JSON object, and an additional header
    // member would fail the test. Member order in the file does not matter.
    EXPECT_EQ(json::parse(*header), (json{{"alg", "HS256"}, {"typ", "JWT"}}));
    const json payload = json::parse(*claims);
    EXPECT_EQ(payload.at("sub"), c.sub);
    EXPECT_EQ(payload.at("user_profile"), c.profile);
    // The roles claim is a list with a single entry, and that entry has the same name as the
    // profile.
    EXPECT_EQ(payload.at("user_roles"), json::array({c.profile}));
    EXPECT_EQ(payload.at("exp"), 4102444800);
    EXPECT_LT(payload.at("iat").get<int64_t>(), 4102444800);

    // The signature covers the first two parts in their encoded form together with the dot between
    // them, which is everything before the second dot; decoding and re-encoding the claims could
    // change those bytes.
    EXPECT_EQ(*signature, hs256("example-secret", view.substr(0, dot2)));
    // Shows that the comparison depends on the key: with a different one the same text gives
    // another signature.
    EXPECT_NE(*signature, hs256("another-secret", view.substr(0, dot2)));
  }
}

}  // namespace
}  // namespace tarvo::examples
