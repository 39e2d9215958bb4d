/*
 * Checks how GraphQL documents are traversed: the order of enter and leave callbacks, the position
 * a walker reports during a callback, and what skipping, stopping or removing nodes does to the
 * rest of the walk. A typical test parses a short query, registers a small recording visitor,
 * walks the document and compares the recorded strings with a literal list. SimpleWalker needs
 * only the document, while Walker is also given a schema and resolves types and definitions
 * against it. Several visitors keep a reference to their walker and question it inside a callback,
 * because its answers describe the node being visited at that moment.
 */
#include "gql/toolkit/walker/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/walker/simple_walker.h"

namespace tarvo::gql {
namespace {

using ast::Node;
using ast::NodeKind;
using ast::Ref;

// The stream state is not checked here, so a file that cannot be opened reads as an empty string.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The shop schema, parsed once.
const ast::Document& shop() {
  static const std::string* source = new std::string(readFixture("shop-schema.graphql"));
  // The lambda runs on the first call only. It uses EXPECT because gtest's ASSERT macros need a
  // function returning void. Neither static is ever deleted, so references to the schema hold
  // until the process ends.
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    Report report;
    Parser parser;
    parser.Parse(*source, *d, report);
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    return d;
  }();
  return *doc;
}

// The document is an out parameter because ASSERT needs a void function. A failed ASSERT leaves
// only this helper; the calling test goes on with whatever doc then holds.
void parse(std::string_view text, ast::Document& doc) {
  Report report;
  Parser parser;
  parser.Parse(text, doc, report);
  ASSERT_FALSE(report.HasErrors()) << report.Text();
}

std::string compact(const ast::Document& doc) { return astprinter::PrintString(doc).text; }

// The dot goes in only once there is text before it, so {"query", "me"} gives "query.me" and an
// empty path gives an empty string.
std::string join(const std::vector<std::string_view>& path) {
  std::string out;
  for (auto p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// A ref is an index into the array of its own kind, so the kind must pick the array before the ref
// means anything. Selection sets and inline fragments have no name and keep the bare kind; a field
// goes by its alias if it has one.
std::string nodeLabel(const ast::Document& d, Node n) {
  std::string label(ast::NodeKindName(n.kind));
  switch (n.kind) {
    case NodeKind::OperationDefinition:
      label += ":" + std::string(d.operations[n.ref].name);
      break;
    case NodeKind::FragmentDefinition:
      label += ":" + std::string(d.fragments[n.ref].name);
      break;
    case NodeKind::VariableDefinition:
      label += ":" + std::string(d.variableDefinitions[n.ref].name);
      break;
    case NodeKind::Field:
      label += ":" + std::string(d.fields[n.ref].aliasOrName());
      break;
    case NodeKind::FragmentSpread:
      label += ":" + std::string(d.fragmentSpreads[n.ref].name);
      break;
    case NodeKind::Directive:
      label += ":" + std::string(d.directives[n.ref].name);
      break;
    case NodeKind::Argument:
      label += ":" + std::string(d.arguments[n.ref].name);
      break;
    default:
      break;
  }
  return label;
}

// Records every callback as "+Label" / "-Label".
class Recorder : public AllNodesVisitor {
 public:
  // The tag goes in front of each entry so that two recorders can share one log and still be told
  // apart. Document and log are held by reference and must outlive the recorder.
  Recorder(const ast::Document& d, std::vector<std::string>& log, std::string tag = "")
      : d_(d), log_(log), tag_(std::move(tag)) {}
// Expands to one Enter/Leave pair for a kind: REC(Field) defines EnterField, logging "+Field:a",
// and LeaveField, logging "-Field:a". Applying it to the list of walked kinds makes a kind added
// there show up in the logs without a change here.
#define REC(kind)                                                    \
  void Enter##kind(Ref r) override {                                 \
    log_.push_back(tag_ + "+" + nodeLabel(d_, {NodeKind::kind, r})); \
  }                                                                  \
  void Leave##kind(Ref r) override {                                 \
    log_.push_back(tag_ + "-" + nodeLabel(d_, {NodeKind::kind, r})); \
  }
  TARVO_GQL_WALKED_KINDS(REC)
#undef REC
 private:
  const ast::Document& d_;
  std::vector<std::string>& log_;
  std::string tag_;
};

// Pins the order within a node: variable definitions, then directives, then the selection set for
// an operation; arguments, then directives, then selections for a field. A node is left only after
// its children. The spread ...S does not lead into the fragment, whose content appears once, at
// its definition. Types and argument values such as Int and 1 get no entry.
TEST(SimpleWalker, VisitsEveryNodeInDocumentOrder) {
  ast::Document doc;
  parse(
      "query Q($v: Int @dv) @dq { f(a: 1) @df { g } ...S @ds ... on T @di { h } } "
      "fragment S on T @dd { k }",
      doc);
  std::vector<std::string> log;
  Recorder rec(doc, log);
  SimpleWalker walker;
  walker.SetVisitor(&rec);
  Report report;
  walker.Walk(doc, report);
  std::vector<std::string> want = {
      "+OperationDefinition:Q",
      "+VariableDefinition:v",
      "+Directive:dv",
      "-Directive:dv",
      "-VariableDefinition:v",
      "+Directive:dq",
      "-Directive:dq",
      "+SelectionSet",
      "+Field:f",
      "+Argument:a",
      "-Argument:a",
      "+Directive:df",
      "-Directive:df",
      "+SelectionSet",
      "+Field:g",
      "-Field:g",
      "-SelectionSet",
      "-Field:f",
      "+FragmentSpread:S",
      "+Directive:ds",
      "-Directive:ds",
      "-FragmentSpread:S",
      "+InlineFragment",
      "+Directive:di",
      "-Directive:di",
      "+SelectionSet",
      "+Field:h",
      "-Field:h",
      "-SelectionSet",
      "-InlineFragment",
      "-SelectionSet",
      "-OperationDefinition:Q",
      "+FragmentDefinition:S",
      "+Directive:dd",
      "-Directive:dd",
      "+SelectionSet",
      "+Field:k",
      "-Field:k",
      "-SelectionSet",
      "-FragmentDefinition:S",
  };
  EXPECT_EQ(log, want);
}

TEST(Walker, LeaveCallbacksRunInReverseRegistrationOrder) {
  ast::Document doc;
  parse("{ a }", doc);
  std::vector<std::string> log;
  // Both write to the same log, which is what makes their relative order visible.
  Recorder first(doc, log, "1"), second(doc, log, "2");
  Walker walker;
  walker.RegisterEnterFieldVisitor(&first);
  walker.RegisterEnterFieldVisitor(&second);
  // Leave visitors are registered in the same order as the enter visitors, yet the expected log
  // ends with 2 before 1: the visitors nest like scopes, the first to enter being the last to
  // leave.
  walker.RegisterLeaveFieldVisitor(&first);
  walker.RegisterLeaveFieldVisitor(&second);
  walker.Walk(doc, shop());
  EXPECT_EQ(log, (std::vector<std::string>{"1+Field:a", "2+Field:a", "2-Field:a", "1-Field:a"}));
}

// Records, per field, the path, the ancestors' kinds and the enclosing type.
class FieldProbe : public EnterFieldVisitor, public EnterSelectionSetVisitor {
 public:
  FieldProbe(Walker& w, const ast::Document& d) : w_(w), d_(d) {}
  // The path is read before the field is added to it, so the top-level field me gives "query me on
  // Query", and its child n gives "query.me n on User".
  void EnterField(Ref r) override {
    std::string line = join(w_.Path()) + " " + std::string(d_.fields[r].aliasOrName()) + " on " +
                       std::string(shop().NodeName(w_.EnclosingTypeDefinition()));
    // An unknown type prints as an empty name, so the mark makes it visible: the child of the
    // unknown field nope gives "query.nope x on ?".
    if (w_.EnclosingTypeDefinition().kind == NodeKind::Unknown) line += "?";
    fields.push_back(line);
    std::string kinds;
    // Ancestors run from the outermost node inwards and end with the selection set holding the
    // field; the field itself is not among them.
    for (Node a : w_.Ancestors()) {
      if (!kinds.empty()) kinds += ",";
      kinds += ast::NodeKindName(a.kind);
    }
    ancestors.push_back(kinds);
  }
  void EnterSelectionSet(Ref) override {
    sets.push_back(join(w_.Path()) + " " +
                   std::string(shop().NodeName(w_.EnclosingTypeDefinition())));
  }
  // fields and ancestors grow together, so the same index in both describes one callback. sets is
  // filled by another callback and has its own numbering.
  std::vector<std::string> fields, ancestors, sets;

 private:
  Walker& w_;
  const ast::Document& d_;
};

TEST(Walker, PathAncestorsAndEnclosingTypes) {
  ast::Document doc;
  // Covers what a path can start with: the operation type, also for the anonymous query, or the
  // type condition for a fragment definition, as in "Product title". An inline fragment adds no
  // path segment but can change the enclosing type: email is at "query.node" on User, while the
  // fragment without a condition stays on Node. The unknown field nope is still entered, and so is
  // its child.
  parse(R"(
    query Q { me { n: name friends { id } } node(id: 1) { id ... on User { email } ...{ id } } }
    mutation { createUser(input: {name: "a", email: "b"}) { id } }
    subscription { orderStatusChanged(orderId: 1) { status } }
    fragment F on Product { title reviews { author { name } } }
    { search(text: "x") { __typename ... on Order { total } } nope { x } }
  )",
        doc);
  Walker walker;
  FieldProbe probe(walker, doc);
  walker.RegisterEnterFieldVisitor(&probe);
  walker.RegisterEnterSelectionSetVisitor(&probe);
  walker.Walk(doc, shop());
  std::vector<std::string> want = {
      "query me on Query",
      "query.me n on User",
      "query.me friends on User",
      "query.me.friends id on User",
      "query node on Query",
      "query.node id on Node",
      "query.node email on User",
      "query.node id on Node",
      "mutation createUser on Mutation",
      "mutation.createUser id on User",
      "subscription orderStatusChanged on Subscription",
      "subscription.orderStatusChanged status on Order",
      "Product title on Product",
      "Product reviews on Product",
      "Product.reviews author on Review",
      "Product.reviews.author name on User",
      "query search on Query",
      "query.search __typename on SearchResult",
      "query.search total on Order",
      "query nope on Query",
      "query.nope x on ?",
  };
  EXPECT_EQ(probe.fields, want);
  EXPECT_EQ(probe.ancestors[0], "OperationDefinition,SelectionSet");
  EXPECT_EQ(probe.ancestors[1], "OperationDefinition,SelectionSet,Field,SelectionSet");
  // Entry 6 is email. The inline fragment that is absent from its path does appear among its
  // ancestors.
  EXPECT_EQ(probe.ancestors[6],
            "OperationDefinition,SelectionSet,Field,SelectionSet,InlineFragment,SelectionSet");
  // Entry 12 is title, the first field of fragment F, whose root ancestor is the fragment
  // definition instead of an operation.
  EXPECT_EQ(probe.ancestors[12], "FragmentDefinition,SelectionSet");
  // A selection set reports its own type and has its field on the path.
  EXPECT_EQ(probe.sets[0], "query Query");
  EXPECT_EQ(probe.sets[1], "query.me User");
  EXPECT_EQ(probe.sets[2], "query.me.friends User");
}

class ArgumentProbe : public EnterArgumentVisitor {
 public:
  ArgumentProbe(Walker& w, const ast::Document& d) : w_(w), d_(d) {}
  void EnterArgument(Ref r) override {
    // The walker answers with a ref into the schema, not the document, hence the lookup in shop()
    // below. kNone must be ruled out first, since it is no valid index.
    Ref def = w_.ArgumentInputValueDefinition();
    std::string line(d_.arguments[r].name);
    line += " -> ";
    if (def == ast::kNone) {
      line += "none";
    } else {
      const auto& iv = shop().inputValueDefinitions[def];
      line += std::string(iv.name) + ": " + std::string(shop().NamedTypeName(iv.type));
    }
    seen.push_back(line);
  }
  std::vector<std::string> seen;

 private:
  Walker& w_;
  const ast::Document& d_;
};

TEST(Walker, FindsTheInputValueDefinitionOfArguments) {
  ast::Document doc;
  // Mixes known and unknown arguments, a directive's argument and an argument on an unknown field.
  // Those without a definition still reach the callback and report none: bogus fails on the known
  // field user, and id, known on user, fails on nope.
  parse(R"({ user(id: 1, bogus: 2) { orders(status: [PAID]) { totalCount } name @tag(name: "x") }
            nope(id: 1) @include(if: true) })",
        doc);
  Walker walker;
  ArgumentProbe probe(walker, doc);
  walker.RegisterEnterArgumentVisitor(&probe);
  walker.Walk(doc, shop());
  EXPECT_EQ(probe.seen, (std::vector<std::string>{
                            "id -> id: ID", "bogus -> none", "status -> status: OrderStatus",
                            "name -> name: String", "id -> none", "if -> none"}));
}

// Records the field definition the walker gives each field, by the
// definition's name and type.
class DefinitionProbe : public EnterFieldVisitor {
 public:
  // The schema has to be the one passed to Walk, because CurrentDefinition returns an index into
  // that document's fieldDefinitions.
  DefinitionProbe(Walker& w, const ast::Document& schema) : w_(w), schema_(schema) {}
  void EnterField(Ref) override {
    Ref d = w_.CurrentDefinition();
    if (d == ast::kNone) {
      seen.push_back("none");
      return;
    }
    const ast::FieldDefinition& f = schema_.fieldDefinitions[d];
    seen.push_back(std::string(f.name) + ": " + std::string(schema_.NamedTypeName(f.type)));
  }
  std::vector<std::string> seen;

 private:
  Walker& w_;
  const ast::Document& schema_;
};

// The walks of one operation reuse each field's schema lookup. A schema whose
// content is replaced in place (same object, same address) must be looked up
// afresh, never through an entry made for the content before.
TEST(Walker, FieldLookupsFollowSchemaContentReplacedInPlace) {
  ast::Document op;
  parse("{ a b { c } }", op);
  ast::Document schema;
  struct Step {
    const char* schema;
    std::vector<std::string> want;
  };
  // The second step repeats the first, so unchanged content must give the same answers. The third
  // moves a behind other fields and changes its type from Int to Float, so a remembered position
  // or type would show. The last drops a and c, which must then give none and not their old
  // definitions.
  const Step steps[] = {
      {"type Query { a: Int b: B } type B { c: String }", {"a: Int", "b: B", "c: String"}},
      {"type Query { a: Int b: B } type B { c: String }", {"a: Int", "b: B", "c: String"}},
      {"type Query { z: ID b: B a: Float } type B { x: ID c: Boolean }",
       {"a: Float", "b: B", "c: Boolean"}},
      {"type Query { b: B } type B { d: ID }", {"none", "b: B", "none"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.schema);
    // Resetting and parsing into the same object keeps its address, so the address alone cannot
    // tell one step's schema from the next.
    schema.Reset();
    parse(st.schema, schema);
    // A new walker for each step means that a stale answer could only come from state kept outside
    // the walker object.
    Walker walker;
    DefinitionProbe probe(walker, schema);
    walker.RegisterEnterFieldVisitor(&probe);
    walker.Walk(op, schema);
    EXPECT_EQ(probe.seen, st.want);
  }
}

// Removes, in EnterField, every field whose name starts with "x" (like the
// sanitizer does with fields the schema lacks) and, in LeaveField, every
// field whose selection set became empty.
class Remover : public EnterFieldVisitor, public LeaveFieldVisitor {
 public:
  // The document must be the one being walked, since the callbacks edit its selection lists during
  // the walk.
  Remover(Walker& w, ast::Document& d) : w_(w), d_(d) {}
  void EnterField(Ref r) override {
    // Recorded before the removal, so that removed fields count as entered too.
    entered.push_back(std::string(d_.fields[r].name));
    if (d_.fields[r].name[0] != 'x') return;
    removeFromParent(r);
    // Without this the walk would go on into the removed field: for "{ xa { y } b }" the expected
    // entries are xa and b, without y.
    w_.SkipNode();
  }
  void LeaveField(Ref r) override {
    left.push_back(std::string(d_.fields[r].name));
    Ref s = d_.fields[r].selectionSet;
    // Works from the inside out. In "{ a { b { xc } } }" removing xc empties the set of b, so
    // leaving b removes b, which empties the set of a, and leaving a removes a: "{}" remains. A
    // leaf has no set and is kept. A removed field with children is not removed twice, because its
    // skipped set still has its entries.
    if (s != ast::kNone && d_.selectionSets[s].selections.empty()) removeFromParent(r);
  }
  std::vector<std::string> entered, left;

 private:
  void removeFromParent(Ref field) {
    // On both enter and leave the innermost ancestor is the selection set that lists the field, so
    // one helper serves both callbacks.
    Node parent = w_.Ancestors().back();
    ASSERT_EQ(parent.kind, NodeKind::SelectionSet);
    ast::RefList& list = d_.selectionSets[parent.ref].selections;
    for (uint32_t i = 0; i < list.count; ++i) {
      const ast::Selection& s = d_.selections[d_.at(list, i)];
      // The kind has to match as well as the ref, because refs are numbered per kind: a fragment
      // spread and a field can carry the same number.
      if (s.kind == ast::SelectionKind::Field && s.ref == field) {
        // Only the list entry goes. The field stays in d_.fields, which lets LeaveField still read
        // its name afterwards. The loop must end here, as the list has just changed under it.
        d_.RemoveFromList(list, i);
        return;
      }
    }
  }
  Walker& w_;
  ast::Document& d_;
};

TEST(Walker, CallbacksMayRemoveTheCurrentSelection) {
  struct Case {
    const char* query;
    const char* printed;
    const char* entered;
  };
  // The first three cases remove the first, middle and last selection; a walk that lost its place
  // would skip or repeat a neighbour in entered. In the last case the emptied inline fragment
  // stays as "...{}", because Remover drops only fields.
  const Case cases[] = {
      {"{ xa b c }", "{ b c }", "xa b c"},
      {"{ a xb c }", "{ a c }", "a xb c"},
      {"{ a b xc }", "{ a b }", "a b xc"},
      {"{ xa xb xc }", "{}", "xa xb xc"},
      {"{ xa { y } b }", "{ b }", "xa b"},
      {"{ a { xb } c }", "{ c }", "a xb c"},
      {"{ a { b { xc xd } e } f }", "{ a { e } f }", "a b xc xd e f"},
      {"{ a { b { xc } } }", "{}", "a b xc"},
      {"{ ... on T { xa b } xc ... { xd } }", "{ ... on T { b } ...{} }", "xa b xc xd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ast::Document doc;
    parse(c.query, doc);
    Walker walker;
    Remover remover(walker, doc);
    walker.RegisterEnterFieldVisitor(&remover);
    walker.RegisterLeaveFieldVisitor(&remover);
    walker.Walk(doc, shop());
    EXPECT_EQ(compact(doc), c.printed);
    std::string entered;
    for (const auto& e : remover.entered) entered += (entered.empty() ? "" : " ") + e;
    EXPECT_EQ(entered, c.entered);
    // Leave runs once for every entered field, removed or not.
    std::vector<std::string> a = remover.entered, b = remover.left;
    // Sorted because the orders differ: for "{ a { xb } c }" fields are entered as a, xb, c but
    // left as xb, a, c.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

// Logs enters and leaves, and acts on the walker when a field's name equals skip or stop. With
// neither set it only records, since a GraphQL field name cannot be empty.
class SkipStop : public EnterFieldVisitor, public LeaveFieldVisitor {
 public:
  SkipStop(Walker& w, const ast::Document& d) : w_(w), d_(d) {}
  void EnterField(Ref r) override {
    std::string name(d_.fields[r].name);
    log.push_back("+" + name);
    if (name == skip) w_.SkipNode();
    if (name == stop) w_.Stop();
  }
  void LeaveField(Ref r) override { log.push_back("-" + std::string(d_.fields[r].name)); }
  std::string skip, stop;
  std::vector<std::string> log;

 private:
  Walker& w_;
  const ast::Document& d_;
};

TEST(Walker, SkipNodeSkipsChildrenButNotLeave) {
  ast::Document doc;
  parse("{ a { b } c { d } }", doc);
  Walker walker;
  SkipStop v(walker, doc);
  v.skip = "a";
  walker.RegisterEnterFieldVisitor(&v);
  walker.RegisterLeaveFieldVisitor(&v);
  walker.Walk(doc, shop());
  // b is missing, but "-a" is there and the sibling c is walked in full.
  EXPECT_EQ(v.log, (std::vector<std::string>{"+a", "-a", "+c", "+d", "-d", "-c"}));
}

TEST(Walker, StopEndsTheWalkAfterTheCallback) {
  ast::Document doc;
  parse("{ a { b } c } { d }", doc);
  Walker walker;
  SkipStop v(walker, doc);
  SkipStop later(walker, doc);
  // Only v asks for the stop; later has no stop name and is registered after v, so it shows
  // whether the remaining visitors still get the callback.
  v.stop = "b";
  walker.RegisterEnterFieldVisitor(&v);
  walker.RegisterEnterFieldVisitor(&later);
  walker.RegisterLeaveFieldVisitor(&v);
  walker.Walk(doc, shop());
  // The second visitor never sees b; no leave runs; the second operation is
  // not walked.
  EXPECT_EQ(v.log, (std::vector<std::string>{"+a", "+b"}));
  EXPECT_EQ(later.log, (std::vector<std::string>{"+a"}));
  // The flag stays readable after Walk has returned.
  EXPECT_TRUE(walker.Stopped());
  // A new walk starts afresh.
  v.stop.clear();
  v.log.clear();
  walker.Walk(doc, shop());
  // The log was cleared, so this counts the second walk alone: the fields a, b, c and d, each
  // entered and left, make 8.
  EXPECT_EQ(v.log.size(), 8u);
}

class Around : public EnterFieldVisitor {
 public:
  Around(SimpleWalker& w, const ast::Document& d) : w_(w), d_(d) {}
  void EnterField(Ref r) override {
    seen.push_back(std::string(d_.fields[r].name) + " " +
                   std::to_string(w_.SelectionsBefore().count) + "/" +
                   std::to_string(w_.SelectionsAfter().count));
  }
  std::vector<std::string> seen;

 private:
  SimpleWalker& w_;
  const ast::Document& d_;
};

TEST(SimpleWalker, ExposesTheSelectionsAroundTheCurrentOne) {
  ast::Document doc;
  parse("{ a b { c } ...F d }", doc);
  SimpleWalker walker;
  // SetVisitor takes an AllNodesVisitor, which Around is not, so this adapter forwards the one
  // callback needed.
  struct V : AllNodesVisitor {
    Around* around;
    void EnterField(Ref r) override { around->EnterField(r); }
  } v;
  Around around(walker, doc);
  v.around = &around;
  walker.SetVisitor(&v);
  Report report;
  walker.Walk(doc, report);
  // Counts are per selection set and take in each kind of selection: d has a, b and the spread
  // ...F before it, hence 3/0, while c is alone in its set.
  EXPECT_EQ(around.seen, (std::vector<std::string>{"a 0/3", "b 1/2", "c 0/0", "d 3/0"}));
}

// Documents built by code are not bound by the parser's nesting limit.
TEST(Walker, DeepDocumentsDoNotExhaustTheStack) {
  ast::Document doc;
  parse("{ a }", doc);
  const int depth = 50000;
  Ref inner = ast::kNone;
  // Builds from the inside out: the first round makes a leaf without a selection set, and each
  // later round makes a field around the set of the round before. The outermost set then replaces
  // the one parsed from "{ a }".
  for (int i = 0; i < depth; ++i) {
    ast::Field f;
    f.name = "a";
    f.selectionSet = inner;
    Ref field = doc.Add(doc.fields, f);
    Ref sel = doc.Add(doc.selections, ast::Selection{ast::SelectionKind::Field, field});
    inner = doc.Add(doc.selectionSets, ast::SelectionSet{doc.MakeList(&sel, 1), {}});
  }
  doc.operations[0].selectionSet = inner;
  Walker walker;
  SkipStop v(walker, doc);
  walker.RegisterEnterFieldVisitor(&v);
  walker.RegisterLeaveFieldVisitor(&v);
  walker.Walk(doc, shop());
  EXPECT_EQ(v.log.size(), 2u * depth);
  std::string printed = compact(doc);
  // Each level adds "{ a" and " }" plus one space between levels: one level prints "{ a }", 5
  // characters, two print "{ a { a } }", 11, so n levels give 6n - 1.
  EXPECT_EQ(printed.size(), static_cast<size_t>(depth) * 6 - 1);
}

}  // namespace
}  // namespace tarvo::gql
