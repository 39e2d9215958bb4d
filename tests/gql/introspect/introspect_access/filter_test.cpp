/*
 * Runs the schema filter on introspection data and access documents and compares what is left.
 * introspect turns schema text into data, accessDoc parses one access text per role into a single
 * document, and filter applies the one to the other. describe then flattens the result into one
 * line, so a table case can state the roots, types, fields, arguments and member lists in a single
 * string. Separate tests cover schemas with a huge number of ways through them, directives,
 * logging, missing inputs and parallel use on the shared shop schema.
 */
#include "gql/introspect/introspect_access/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gql/access/access_parser/parser.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "libs/log/log.h"

namespace tarvo::introspect {
namespace {

namespace gi = gql::introspection;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same report collects problems from parsing and from generating. The checks are non-fatal
// because the function returns a value, so a broken schema marks the test as failed and the run
// goes on with whatever data came out.
gi::Data introspect(const std::string& sdl) {
  gql::ast::Document doc;
  gql::Report report;
  EXPECT_TRUE(gql::ParseDocument(sdl, doc, report)) << report.Text();
  gi::Data data = gi::Generate(doc, report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
  return data;
}

// Built once, on first use, and then shared by the tests. It is handed out as const, and a test
// that needs a different schema changes its own copy.
const gi::Data& shop() {
  static const gi::Data data =
      introspect(readFile(TARVO_FIXTURES_DIR "/graphql/shop-schema.graphql"));
  return data;
}

// Each text becomes a source of its own, named role0, role1 and so on, and the parser merges them
// into one document.
access::AccessDocument accessDoc(const std::vector<std::string>& texts) {
  std::vector<access::Source> sources;
  for (size_t i = 0; i < texts.size(); ++i) {
    sources.push_back({"role" + std::to_string(i), texts[i]});
  }
  access::ParseResult r = access::Parse(sources);
  // The streamed message is evaluated only when the check fails, that is, when there is an error
  // to read.
  EXPECT_FALSE(r.Error) << r.Error->Text();
  EXPECT_TRUE(r.Document.has_value());
  return r.Document ? *r.Document : access::AccessDocument{};
}

// The result has two layers: an error, or an optional that may be empty. Both the error and the
// empty optional come back as default data, which describe prints as "[- - -]". The data is moved
// out because the result is a local that ends here.
gi::Data filter(const gi::Data& data, const std::vector<std::string>& texts) {
  access::AccessDocument doc = accessDoc(texts);
  auto r = FilterSchemaAccessDoc(&data, &doc);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok() || !*r) return {};
  return std::move(**r);
}

std::string names(const std::vector<gi::TypeRef>& refs, char sep) {
  std::string out;
  for (const gi::TypeRef& r : refs) {
    if (!out.empty()) out += sep;
    // Named strips list and non-null wrappers, so a reference prints as the bare type name.
    out += r.Named().name.value_or("?");
  }
  return out;
}

// One line per result: the roots, then each type in result order as
//   Name{field field(arg,arg)}  for objects and interfaces,
//   Name{inputField ...}        for input objects,
//   :I&J after the fields for interfaces, =A|B for possible types;
// scalars and enums by name alone.
std::string describe(const gi::Data& data) {
  const gi::Schema& s = data.schema;
  std::ostringstream out;
  out << "[" << (s.queryType ? s.queryType->name : "-") << " "
      << (s.mutationType ? s.mutationType->name : "-") << " "
      << (s.subscriptionType ? s.subscriptionType->name : "-") << "]";
  for (const gi::FullType& t : s.types) {
    out << " " << t.name;
    // A present but empty field list still prints braces. That keeps an object that lost all its
    // fields, User{}, apart from a scalar, which prints as its name alone.
    if (t.fields || t.inputFields) {
      out << "{";
      bool first = true;
      if (t.fields) {
        // first is shared by both loops so that the separator stays right whichever list is
        // present.
        for (const gi::Field& f : *t.fields) {
          out << (first ? "" : " ") << f.name;
          first = false;
          if (!f.args.empty()) {
            out << "(";
            for (size_t i = 0; i < f.args.size(); ++i) out << (i ? "," : "") << f.args[i].name;
            out << ")";
          }
        }
      }
      if (t.inputFields) {
        for (const gi::InputValue& f : *t.inputFields) {
          out << (first ? "" : " ") << f.name;
          first = false;
        }
      }
      out << "}";
    }
    // An empty interface list prints nothing, while possible types print their "=" whenever the
    // list is present, even if it has no members.
    if (t.interfaces && !t.interfaces->empty()) out << ":" << names(*t.interfaces, '&');
    if (t.possibleTypes) out << "=" << names(*t.possibleTypes, '|');
  }
  return out.str();
}

// The parentheses are always written, so a directive that lost its arguments shows as @include()
// and differs from one that is missing.
std::string directives(const gi::Data& data) {
  std::string out;
  for (const gi::Directive& d : data.schema.directives) {
    out += (out.empty() ? "@" : " @") + d.name + "(";
    for (size_t i = 0; i < d.args.size(); ++i) out += (i ? "," : "") + d.args[i].name;
    out += ")";
  }
  return out;
}

struct Case {
  std::string name;
  std::string schema;  // empty: the shop fixture
  // One text per role; more than one tests the merging.
  std::vector<std::string> access;
  std::string want;
};

// Allowing user { name } leaves Query{user}, User{name} and String. Post disappears because
// nothing but the dropped posts field led to it. Allowing user without a block keeps the type but
// none of its fields.
const char* kSmall = R"(
type Query { user: User posts: [Post] }
type User { name: String email: String }
type Post { title: String }
)";

// User leads back to itself. With me { friends { email best { email } } name } the outer set
// enters User through me, so the set below friends meets a type already on the path and is not
// applied. The result is User{name friends}, with neither email nor best.
const char* kCycle = R"(
type Query { me: User }
type User { name: String email: String friends: [User] best: User }
)";

// C is reached through A and through B.
const char* kDiamond = R"(
type Query { a: A b: B }
type A { c: C n: Int }
type B { c: C s: String }
type C { a: A b: B x: Int }
)";

// X is reached through A and through B; below X the way leads back to B and
// then to A.
const char* kTwoWays = R"(
type Query { a: A b: B }
type A { x: X m: Int }
type B { x: X a: A }
type X { b: B }
)";

// The roots have other names, and an ordinary type is called Query. An entry for query has to
// follow the schema's root declaration to Root. The type named Query is reached by nothing and
// drops out.
const char* kRenamed = R"(
schema { query: Root mutation: Change }
type Root { a: Int b: String }
type Change { c: Int }
type Query { a: Int }
)";

// Two arguments share one input type. InA allows p and InB allows r, so the type keeps p and r and
// loses q. An entry that matches none of the input fields restricts nothing, and p, q and r all
// stay.
const char* kSharedInput = R"(
type Query { a(x: In): Int b(y: In): Int }
input In { p: Int q: String r: Boolean }
)";

class FilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(FilterCases, Result) {
  const Case& c = GetParam();
  // An empty schema text selects the shop fixture, which is copied here.
  gi::Data data = c.schema.empty() ? shop() : introspect(c.schema);
  EXPECT_EQ(describe(filter(data, c.access)), c.want);
}

// Types are expected in schema order, not in the order in which the access text names them, which
// is why Query comes last for the shop. In the case with two ways to X, the way over A enters X
// and then B, which gives B its field a, but A is already on that path, so m is never allowed. The
// way over B stops at the field b of X, because B is already on it. Together they leave A{x} B{x
// a} X{b}. Each case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Filter, FilterCases,
    ::testing::Values(
        Case{"allowed_fields_and_their_types_only",
             kSmall,
             {"query { user { name } }"},
             "[Query - -] Query{user} User{name} String"},
        Case{"root_without_any_existing_field_is_dropped",
             kSmall,
             {"query { user { name } } mutation { nothing }"},
             "[Query - -] Query{user} User{name} String"},
        Case{"root_whose_fields_are_all_missing", kSmall, {"query { nothing }"}, "[- - -]"},
        Case{"object_field_without_block_lists_type_without_fields",
             kSmall,
             {"query { user }"},
             "[Query - -] Query{user} User{}"},
        Case{"types_and_fields_keep_schema_order",
             "",
             {"query { me { name createdAt id } }"},
             "[Query - -] DateTime Node{id}=User ID Entity{id createdAt}:Node=User"
             " User{id createdAt name}:Entity&Node String Query{me}"},
        Case{"interface_dropped_when_fields_no_longer_cover_it",
             "",
             {"query { me { id } }"},
             "[Query - -] Node{id}=User ID User{id}:Node Query{me}"},
        Case{"type_reached_through_two_parents_merges_fields",
             "",
             {"query { me { name } product(id: ID) { reviews { author { email } } } }"},
             "[Query - -] ID User{name email} String Int Product{reviews(first)} Review{author}"
             " Query{me product(id)}"},
        Case{"listed_arguments_only_and_their_types",
             "",
             {"query { users(first: Int) { name } }"},
             "[Query - -] User{name} String Int Query{users(first)}"},
        Case{"unlisted_arguments_all_stay_with_their_types",
             "",
             {"query { users { name } }"},
             "[Query - -] Role User{name} String Int Query{users(first,role)}"},
        Case{"input_restricted_to_listed_input_fields",
             "",
             {"mutation { createUser(input: NewUser) { id } }"
              " input NewUser { name address { city } }"},
             "[- Mutation -] Node{id}=User ID User{id}:Node String NewUser{name address}"
             " AddressInput{city} Mutation{createUser(input)}"},
        Case{"input_type_of_two_arguments_merges_input_fields",
             kSharedInput,
             {"query { a(x: InA) b(y: InB) } input InA { p } input InB { r }"},
             "[Query - -] Query{a(x) b(y)} Int In{p r} Boolean"},
        Case{"input_entry_keeping_nothing_leaves_whole_type",
             kSharedInput,
             {"query { a(x: InA) } input InA { nothing }"},
             "[Query - -] Query{a(x)} Int In{p q r} String Boolean"},
        Case{"union_field_applies_its_set_to_every_member",
             "",
             {"query { search { id } }"},
             "[Query - -] Node{id}=User|Product|Order ID User{id}:Node String Int Product{id}:Node"
             " Order{id}:Node SearchResult=User|Product|Order Query{search(text,limit)}"},
        Case{"wildcard_depth_zero_keeps_scalar_and_enum_fields",
             "",
             {"query { *(depth: 0) }"},
             "[Query - -] DateTime Query{serverTime}"},
        // Order is only reached at depth 2: it leaves the member lists.
        Case{"wildcard_depth_one_and_members_not_listed_are_pruned",
             "",
             {"query { *(depth: 1) }"},
             "[Query - -] DateTime Role Node{id}=User|Product ID Entity{id "
             "createdAt}:Node=User|Product"
             " User{id createdAt name email ssn creditCard login}:Entity&Node String Int"
             " Product{id createdAt title price(currency) stock tags}:Entity&Node Float"
             " SearchResult=User|Product ProductFilter{titleContains minPrice maxPrice tags sort}"
             " SortInput{field direction tieBreakers} SortDirection Query{me user(id)"
             " users(first,role) product(id) products(filter,first) search(text,limit) node(id)"
             " serverTime}"},
        Case{"set_for_a_type_already_entered_on_the_path_is_not_applied",
             kCycle,
             {"query { me { friends { email best { email } } name } }"},
             "[Query - -] Query{me} User{name friends} String"},
        Case{"self_referring_type_entry_stops_after_one_level",
             kCycle,
             {"query { me: User } type User { name friends: User }"},
             "[Query - -] Query{me} User{name friends} String"},
        Case{"type_reached_along_two_ways_is_entered_once_on_each",
             kDiamond,
             {"query { a: Ca b: Cb } type Ca { c: Cc n } type Cb { c: Cc s }"
              " type Cc { a: Ca b: Cb x }"},
             "[Query - -] Query{a b} A{c n} Int B{c s} String C{a b x}"},
        // X is reached through A and through B with the same set. Only the
        // way through A may go on to B, and from there not back to A.
        Case{"step_reached_along_two_ways_is_cut_on_each_way",
             kTwoWays,
             {"query { a { x: Xs } b { x: Xs } } type Xs { b { a { m } } }"},
             "[Query - -] Query{a b} A{x} B{x a} X{b}"},
        Case{"type_entry_that_does_not_exist_allows_no_fields",
             kCycle,
             {"query { me: Person }"},
             "[Query - -] Query{me} User{}"},
        Case{"negative_depth_lists_type_without_fields",
             kCycle,
             {"query { me { *(depth: -1) } }"},
             "[Query - -] Query{me} User{}"},
        Case{"wildcard_below_explicit_field",
             kCycle,
             {"query { me { *(depth: 0) } }"},
             "[Query - -] Query{me} User{name email} String"},
        Case{"roles_are_merged_before_filtering",
             kSmall,
             {"query { user { name } }", "query { user { email } posts { title } }"},
             "[Query - -] Query{user posts} User{name email} String Post{title}"},
        // The merged set is a wildcard, so the explicit fields beside it are
        // not consulted: at depth 0 this query root keeps no field.
        Case{"wildcard_role_merged_with_explicit_role_takes_the_wildcard",
             kSmall,
             {"query { user { name } }", "query { *(depth: 0) }"},
             "[- - -]"},
        Case{"arguments_of_a_field_reached_twice_are_merged",
             "",
             {"query { me { orders(first: Int) { totalCount } }"
              " product(id: ID) { reviews { author { orders(status: S) { totalCount } } } } }"},
             "[Query - -] OrderStatus ID User{orders(first,status)} Int"
             " Product{reviews(first)} Review{author} OrderConnection{totalCount}"
             " Query{me product(id)}"},
        Case{"entries_apply_to_renamed_roots",
             kRenamed,
             {"query { a } mutation { c }"},
             "[Root Change -] Root{a} Int Change{c}"},
        Case{"subscription_root",
             "",
             {"subscription { orderStatusChanged(orderId: ID) { status } }"},
             "[- - Subscription] OrderStatus ID Order{status}"
             " Subscription{orderStatusChanged(orderId)}"},
        Case{"empty_document_gives_empty_schema", "", {""}, "[- - -]"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Every order of the members of a union whose members lead back to it is a
// way through the schema: the filter must not follow them one by one.
TEST(FilterSchemaAccessDoc, WideUnionWhoseMembersLeadBackToIt) {
  // Forty members can be ordered in 40! ways, about 8 times 10 to the 47th, so following each of
  // them would never end.
  const int n = 40;
  std::string sdl = "type Query { start: U }\nunion U =";
  // The expected line is built next to the schema, in the order in which introspection lists the
  // types: the query root, the union, then its members.
  std::string want = "[Query - -] Query{start}";
  std::string members;
  for (int i = 0; i < n; ++i) {
    const std::string t = "T" + std::to_string(i);
    sdl += (i ? " | " : " ") + t;
    members += (i ? "|" : "") + t;
  }
  sdl += "\n";
  want += " U=" + members;
  for (int i = 0; i < n; ++i) {
    const std::string t = "T" + std::to_string(i);
    sdl += "type " + t + " { id: ID next: U other: Int }\n";
    want += " " + t + "{id next}";
    // ID is listed right after T0, the first type that uses it. Int never appears, because the
    // only field of that type, other, is not allowed.
    if (i == 0) want += " ID";
  }
  // Walk is not a type in the schema but an entry of the access text. It is applied to whatever
  // type the field has, here the union and so each of its members, and it names itself again for
  // next.
  gi::Data out = filter(introspect(sdl), {"query { start: Walk } type Walk { id next: Walk }"});
  EXPECT_EQ(describe(out), want);
}

// A chain of diamonds: C_i is reached through A_i or B_i, so the ways down
// to it double at every stage and none makes another redundant. The walk
// must still end, with everything the ways allow.
TEST(FilterSchemaAccessDoc, WaysThatMultiplyStillEnd) {
  // Two choices at each of 40 stages make 2 to the 40th ways, about 1.1 million million, down to
  // the last type.
  const int stages = 40;
  std::string sdl = "type Query { a: A0 b: B0 }\n";
  std::string want = "[Query - -] Query{a b}";
  for (int i = 0; i < stages; ++i) {
    const std::string n = std::to_string(i), next = std::to_string(i + 1);
    sdl += "type A" + n + " { c: C" + n + " }\ntype B" + n + " { c: C" + n + " }\n";
    want += " A" + n + "{c} B" + n + "{c}";
    // Every stage but the last leads on to the next pair. The last one ends in a scalar, so x is
    // the field it keeps.
    if (i + 1 < stages) {
      sdl += "type C" + n + " { a: A" + next + " b: B" + next + " }\n";
      want += " C" + n + "{a b}";
    } else {
      sdl += "type C" + n + " { x: Int }\n";
      want += " C" + n + "{x} Int";
    }
  }
  // Three entries serve all the stages, since an entry is not tied to one type. EC allows a, b and
  // x. The inner stages have no x and the last has neither a nor b, and names that a type lacks
  // are passed over.
  gi::Data out =
      filter(introspect(sdl), {"query { a: EA b: EB } type EA { c: EC } type EB { c: EC }"
                               " type EC { a: EA b: EB x }"});
  EXPECT_EQ(describe(out), want);
}

TEST(FilterSchemaAccessDoc, EveryDirectiveListedWithArgumentsWhoseTypesStay) {
  // Directives are never removed, but their arguments are. With just a name allowed, no Boolean is
  // left in the schema, so @include and @skip lose their if argument, and @auth loses requires.
  gi::Data out = filter(shop(), {"query { me { name } }"});
  EXPECT_EQ(directives(out),
            "@tag(name) @auth(scopes) @include() @skip() @deprecated(reason) @specifiedBy(url)");
  // A wildcard without a depth reaches the types those arguments need, so the full lists come
  // back.
  out = filter(shop(), {"query { * }"});
  EXPECT_EQ(directives(out),
            "@tag(name) @auth(requires,scopes) @include(if) @skip(if)"
            " @deprecated(reason) @specifiedBy(url)");
}

TEST(FilterSchemaAccessDoc, WildcardReachesEverythingFromTheRoot) {
  // Every type the unfiltered query root reaches through fields,
  // arguments and interfaces; only the mutation and subscription roots and
  // what only they use stay out.
  gi::Data out = filter(shop(), {"query { * }"});
  std::string got = describe(out);
  // The leading space and the brace make each search match a whole type name, so Order is not
  // found inside OrderItem.
  for (const char* t : {" User{", " Order{", " OrderItem{", " PageInfo{", " Review{", " Address{",
                        " ProductFilter{", " Query{"}) {
    EXPECT_NE(got.find(t), std::string::npos) << t << " in " << got;
  }
  for (const char* t : {" Mutation{", " Subscription{", " NewUser{", " AddressInput{", " __"}) {
    EXPECT_EQ(got.find(t), std::string::npos) << t << " in " << got;
  }
  EXPECT_FALSE(out.schema.mutationType.has_value());
  // Types reached through the wildcard are copied whole.
  for (const gi::FullType& t : out.schema.types) {
    for (const gi::FullType& u : shop().schema.types) {
      if (u.name == t.name) {
        EXPECT_EQ(t, u) << t.name;
      }
    }
  }
}

TEST(FilterSchemaAccessDoc, KeptPartsAreUnchangedCopies) {
  gi::Data out = filter(shop(), {"query { users(role: Role) { login } }"});
  // Query is the last type of the shop schema once the other roots are gone, and users is the one
  // field allowed on it.
  const gi::Field& users = (*out.schema.types.back().fields)[0];
  ASSERT_EQ(users.args.size(), 1u);
  EXPECT_EQ(users.args[0].name, "role");
  // The wrappers around the type have to survive too: the field stays a non-null list.
  EXPECT_EQ(users.type.kind, gi::Kind::NonNull);
  EXPECT_EQ(users.type.ofType->kind, gi::Kind::List);
  for (const gi::FullType& t : out.schema.types) {
    if (t.name != "User") continue;
    ASSERT_EQ(t.fields->size(), 1u);
    // The deprecation mark, its reason and the description belong to the field and are copied with
    // it.
    EXPECT_TRUE((*t.fields)[0].isDeprecated);
    EXPECT_EQ((*t.fields)[0].deprecationReason, "Use name.");
    EXPECT_EQ((*t.fields)[0].description, "Legacy login name.");
  }
}

TEST(FilterSchemaAccessDoc, MissingInputs) {
  // A missing schema is not an error: the call succeeds with an empty optional, even though the
  // document is missing as well.
  auto none = FilterSchemaAccessDoc(nullptr, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // With a schema present, a missing document is an error that can be recognised by its identity
  // as well as by its text.
  auto noDoc = FilterSchemaAccessDoc(&shop(), nullptr);
  ASSERT_FALSE(noDoc.ok());
  EXPECT_TRUE(noDoc.error().Is(ErrInvalidAccessDoc));
  EXPECT_EQ(noDoc.error().Text(), "invalid access doc");
}

TEST(FilterSchemaAccessDoc, InputsNotFoundAreLoggedAtDebugLevel) {
  std::vector<std::string> lines;
  log::SetSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  // The level is global, so the old one is kept and put back after the filter calls.
  log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  // The access text has no input entry called Missing, so the filter logs that and still keeps the
  // role argument.
  gi::Data out =
      filter(shop(), {"query { users(role: Missing) { name } }"
                      " mutation { createUser(input: NewUser) { id } } input NewUser { name }"});
  // An input entry applied to an argument whose type is not in the schema.
  gi::Data broken = shop();
  for (gi::FullType& t : broken.schema.types) {
    // Only the type's own name changes. The argument of createUser still refers to NewUser, which
    // now leads nowhere.
    if (t.name == "NewUser") t.name = "Renamed";
  }
  gi::Data out2 =
      filter(broken, {"mutation { createUser(input: NewUser) { id } } input NewUser { name }"});
  log::SetLevel(before);
  // The sink refers to the local vector, so it has to be removed before the test returns.
  log::SetSink({});
  std::string all;
  // The lines are joined because the checks look for text anywhere in the log, whatever the order
  // or number of lines.
  for (const std::string& l : lines) all += l;
  EXPECT_NE(all.find("Input not found in access file"), std::string::npos) << all;
  EXPECT_NE(all.find("Missing"), std::string::npos) << all;
  EXPECT_NE(all.find("Input not found in schema"), std::string::npos) << all;
  EXPECT_NE(describe(out).find("Query{users(role)}"), std::string::npos);
  EXPECT_NE(describe(out2).find("Mutation{createUser(input)}"), std::string::npos);
}

TEST(FilterSchemaAccessDoc, LeavesItsInputsUnchangedAndIsSafeInParallel) {
  // A full copy taken before any filtering, to compare with the shared schema at the end.
  const gi::Data before = shop();
  access::AccessDocument doc =
      accessDoc({"query { me { name orders { edges { node { total } } } } search { id } }"});
  const std::string docText = doc.String();
  // A run on one thread gives the reference result for the parallel ones.
  auto first = FilterSchemaAccessDoc(&shop(), &doc);
  ASSERT_TRUE(first.ok());
  std::vector<std::thread> threads;
  // The slots exist before the threads start writing, and each thread fills its own one, so they
  // need no lock. A slot whose call failed stays empty and then differs from the reference.
  std::vector<gi::Data> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The schema and the document are shared by reference on purpose.
    threads.emplace_back([&, i] {
      auto r = FilterSchemaAccessDoc(&shop(), &doc);
      if (r.ok() && *r) results[i] = std::move(**r);
    });
  }
  // The results may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (const gi::Data& r : results) EXPECT_EQ(r, **first);
  EXPECT_EQ(shop(), before);
  EXPECT_EQ(doc.String(), docText);
}

}  // namespace
}  // namespace tarvo::introspect
