/*
 * Checks how an AccessDocument turns into text and JSON, and how it is read back, by building
 * small documents in memory and comparing whole output strings. The builder helpers assemble nodes
 * bottom up: fields go into selection sets, and sets go into named operations on the document. The
 * text tests then call String or FullString, while the JSON tests send a document through
 * MarshalJSON and UnmarshalGQL. Because comparison is exact, spaces, newlines and ordering in the
 * expected strings are part of what is fixed.
 */
#include "gql/access/access_ast/document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace tarvo::access {
namespace {

// Small builders: documents are immutable once stored, so tests build
// mutable nodes and hand them over.
std::shared_ptr<Field> field(std::string name, SelectionSetRef sub = nullptr) {
  // A null sub marks a leaf, which prints as a bare name. An empty but non-null set is a different
  // case and prints differently.
  auto f = std::make_shared<Field>();
  f->Name = std::move(name);
  f->SelectionSet = std::move(sub);
  return f;
}

std::shared_ptr<SelectionSet> set(std::initializer_list<FieldRef> fields) {
  auto s = std::make_shared<SelectionSet>();
  // Keyed by name, so a repeated name keeps only the last field. Argument order does not carry
  // into the output: passing name, email is expected to print as email name.
  for (const auto& f : fields) s->Fields[f->Name] = f;
  return s;
}

std::shared_ptr<SelectionSet> wildcard(int depth) {
  auto s = std::make_shared<SelectionSet>();
  s->FullSelection = depth;
  return s;
}

void addOperation(AccessDocument& doc, std::string name, SelectionSetRef s,
                  std::string error = "") {
  // Created only on first use, so later calls add to the same map instead of clearing it.
  if (!doc.Operations) doc.Operations.emplace();
  auto op = std::make_shared<OperationDefinition>();
  // Copied, not moved, because name is still needed as the map key below.
  op->Operation = name;
  op->SelectionSet = std::move(s);
  op->Error = std::move(error);
  (*doc.Operations)[name] = op;
}

TEST(AccessDocumentText, CompactForms) {
  struct Case {
    const char* name;
    AccessDocument doc;
    const char* compact;
  };
  std::vector<Case> cases;

  {
    AccessDocument d;
    addOperation(d, "query", set({field("a"), field("b", set({field("c")}))}));
    cases.push_back({"nested", d, "query { a b { c } }"});
  }
  {
    AccessDocument d;
    addOperation(d, "query", wildcard(2));
    cases.push_back({"wildcard with depth", d, "query { *(depth:2) }"});
  }
  {
    AccessDocument d;
    addOperation(d, "query", wildcard(kUnlimitedDepth));
    cases.push_back({"wildcard without depth", d, "query { * }"});
  }
  {
    AccessDocument d;
    auto f = field("user");
    // The three strings are the argument's name, input type and error; an empty error means none.
    f->Arguments = {{"a", "T", ""}, {"b", "U", ""}};
    addOperation(d, "query", set({f}));
    cases.push_back({"two arguments", d, "query { user(a: T, b: U) }"});
  }
  {
    AccessDocument d;
    auto f = field("friends");
    f->TypeName = "User";
    addOperation(d, "query", set({f}));
    d.Types.emplace();
    auto t = std::make_shared<TypeDefinition>();
    t->Name = "User";
    t->SelectionSet = set({field("name"), field("email")});
    (*d.Types)["User"] = t;
    cases.push_back({"type reference", d, "query { friends: User }\ntype User { email name }"});
  }
  {
    AccessDocument d;
    addOperation(d, "subscription", set({field("s")}));
    addOperation(d, "mutation", set({field("m")}));
    addOperation(d, "query", set({field("q")}));
    addOperation(d, "other", set({field("o")}));
    // This order is neither insertion nor alphabetical: query leads, and the unrecognised name
    // lands before mutation and subscription.
    cases.push_back(
        {"operation order", d, "query { q }\nother { o }\nmutation { m }\nsubscription { s }"});
  }
  {
    AccessDocument d;
    // 999 is expected to print as a bare star, just as kUnlimitedDepth does, while 3 keeps its
    // depth.
    addOperation(d, "query", set({field("a", wildcard(3)), field("b", wildcard(999))}));
    cases.push_back({"field wildcards", d, "query { a { *(depth:3) } b { * } }"});
  }
  {
    AccessDocument d;
    // The separators outlive what they separate: b vanishes but leaves a second space after a, and
    // the empty mutation leaves only the newline before it.
    addOperation(d, "query", set({field("a"), field("b", set({}))}));
    addOperation(d, "mutation", std::make_shared<SelectionSet>());
    cases.push_back({"empty sub-selection leaves the field out", d, "query { a  }\n"});
  }
  {
    AccessDocument d;
    auto bad = field("secret");
    bad->Error = "not allowed";
    addOperation(d, "query", set({field("a"), bad}));
    cases.push_back({"field with an error is hidden", d, "query { a  }"});
  }
  {
    AccessDocument d;
    d.Inputs.emplace();
    auto in = std::make_shared<InputDefinition>();
    in->Name = "NewUser";
    auto bad = field("role");
    bad->Error = "e";
    in->SelectionSet = set({field("name"), bad});
    (*d.Inputs)["NewUser"] = in;
    // Unlike an operation's field, role stays listed despite its error. The leading newline
    // appears even though no operation precedes the input.
    cases.push_back({"inputs list fields with errors", d, "\ninput NewUser { name role }"});
  }
  cases.push_back({"empty document", AccessDocument{}, ""});

  for (const auto& c : cases) {
    EXPECT_EQ(c.doc.String(), c.compact) << c.name;
  }
}

TEST(AccessDocumentText, FullFormIndentsAndShowsErrors) {
  AccessDocument d;
  auto user = field("user", set({field("name"), field("friends", wildcard(2))}));
  user->Arguments = {{"id", "ID", ""}, {"filter", "UserFilter", "bad input"}};
  auto hidden = field("secret");
  hidden->Error = "denied";
  addOperation(d, "query", set({user, hidden}), "op error");
  addOperation(d, "mutation", wildcard(kUnlimitedDepth));

  // With false, secret disappears entirely, but the filter argument and the query operation stay
  // and lose only their error notes.
  EXPECT_EQ(d.FullString(false),
            "query {\n"
            "\tuser(\n"
            "\t\tid: ID,\n"
            "\t\tfilter: UserFilter\n"
            "\t) {\n"
            "\t\tfriends {\n"
            "\t\t\t*(depth:2)\n"
            "\t\t}\n"
            "\t\tname\n"
            "\t}\n"
            "}\n\n"
            "mutation {\n\t*\n}");
  // With true, secret returns and sorts ahead of user, and each error follows its owner as (*
  // text).
  EXPECT_EQ(d.FullString(true),
            "query (* op error) {\n"
            "\tsecret (* denied)\n"
            "\tuser(\n"
            "\t\tid: ID,\n"
            "\t\tfilter: UserFilter (* bad input)\n"
            "\t) {\n"
            "\t\tfriends {\n"
            "\t\t\t*(depth:2)\n"
            "\t\t}\n"
            "\t\tname\n"
            "\t}\n"
            "}\n\n"
            "mutation {\n\t*\n}");
}

TEST(AccessDocumentJSON, WritesFieldNamesInOrderAndReadsBack) {
  AccessDocument d;
  auto user = field("user", set({field("name")}));
  user->Arguments = {{"id", "ID", ""}};
  auto access = std::make_shared<AccessDefinition>();
  access->Type = "jwt";
  access->Value = "sub";
  access->Path = {"claims", "sub"};
  user->Access = access;
  addOperation(d, "query", set({user}));
  d.HasFullSelection = true;

  const std::string text = d.MarshalJSON();
  // Unset members are written as null, not omitted, and an unset Error is an empty string. Keys
  // such as Name, Access, Arguments are not alphabetical, whereas a default nlohmann::json object
  // would sort them.
  EXPECT_EQ(text,
            R"({"Operations":{"query":{"Operation":"query","SelectionSet":{"Fields":{"user":)"
            R"({"Name":"user","Access":{"Type":"jwt","Value":"sub","Path":["claims","sub"],)"
            R"("Args":null},"Arguments":[{"Name":"id","InputType":"ID","Error":""}],)"
            R"("SelectionSet":{"Fields":{"name":{"Name":"name","Access":null,"Arguments":null,)"
            R"("SelectionSet":null,"TypeName":null,"Error":""}},"FullSelection":null},)"
            R"("TypeName":null,"Error":""}},"FullSelection":null},"Position":null,"Error":""}},)"
            R"("Types":null,"Inputs":null,"HasFullSelection":true})");
  std::ostringstream out;
  d.MarshalGQL(out);
  EXPECT_EQ(out.str(), text + "\n");

  // Keys match without regard to case.
  std::string lowered = text;
  for (auto [from, to] : {std::pair{"\"Operations\"", "\"operations\""},
                          std::pair{"\"HasFullSelection\"", "\"hasfullselection\""}}) {
    // Both keys must occur in text, since replace throws when find returns npos. Only the first
    // match changes.
    lowered.replace(lowered.find(from), std::string(from).size(), to);
  }
  AccessDocument back;
  // Stops the test on failure, because the comparisons below need a filled document.
  ASSERT_TRUE(back.UnmarshalGQL(nlohmann::json::parse(lowered)).ok());
  // Writing again restores the usual key case, so the result equals the original text, not the
  // lowered one.
  EXPECT_EQ(back.MarshalJSON(), text);
  EXPECT_EQ(back.String(), "query { user(id: ID) { name } }");
}

TEST(AccessDocumentJSON, RejectsWrongKindsAndLeavesTheDocument) {
  AccessDocument d;
  addOperation(d, "query", set({field("a")}));
  // In turn: an array for an object, a string for a nested number, a number for a boolean, and an
  // array at the root.
  for (const char* bad : {R"({"Operations": []})",
                          R"({"Operations":{"query":{"SelectionSet":)"
                          R"({"FullSelection":"x"}}}})",
                          R"({"HasFullSelection": 1})", R"([1])"}) {
    EXPECT_FALSE(d.UnmarshalGQL(nlohmann::json::parse(bad)).ok()) << bad;
    // Checked after every attempt, so a document changed halfway before the error was found would
    // show up here.
    EXPECT_EQ(d.String(), "query { a }") << bad;
  }
  // Hostile nesting is refused instead of exhausting the stack.
  std::string deep;
  // Each round opens three objects, so 2000 rounds nest 6000 deep and need three closing braces
  // each.
  for (int i = 0; i < 2000; ++i) deep += R"({"Fields":{"a":{"SelectionSet":)";
  deep += "null";
  for (int i = 0; i < 2000; ++i) deep += "}}}";
  auto value = nlohmann::json::parse(R"({"Operations":{"query":{"SelectionSet":null}}})");
  value["Operations"]["query"]["SelectionSet"] = nlohmann::json::parse(deep);
  EXPECT_FALSE(d.UnmarshalGQL(value).ok());
}

TEST(AccessDefinitionType, IsValid) {
  for (const char* t : {"or", "and", "jwt", "var", "equal", "query", "anything"}) {
    EXPECT_TRUE(IsValid(t)) << t;
  }
  // Matching is exact: case counts, and neither the prefix any nor the plural queries passes for a
  // listed type.
  for (const char* t : {"", "OR", "any", "queries"}) EXPECT_FALSE(IsValid(t)) << t;
}

}  // namespace
}  // namespace tarvo::access
