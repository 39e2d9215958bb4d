/*
 * Reduces a GraphQL query to a canonical text of its selected field names and digests that text. A
 * query string is parsed by HashQueryString and passed to hashQuery; there CanonicalBuilder maps
 * each operation to a tree, merges the trees of one operation type and prints them sorted, and
 * MD5Hex digests the result. Trees are indexes into one arena that each Build starts over, so no
 * index may outlive the call. Mapping errors come back in QueryHash.Err, while a digest failure is
 * thrown.
 */
#include "gql/query/query_hash/query_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "gql/query/query_access/map_selection_set.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::query {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

namespace ast = gql::ast;

// Doubles as the "not found" result of findChild, so neither a node index nor a child position may
// reach this value.
constexpr uint32_t kNoSet = UINT32_MAX;

// The field-name trees of a query, per operation type, in a per-thread arena
// whose vectors keep their capacity between calls. A set node lists its
// field nodes; a field node names its sub-set (or kNoSet). The rules are
// those of MapSelectionSet (a later field of one set replaces an earlier one
// of the same name) and MergeSelectionSet (operations of one type unite).
class CanonicalBuilder {
 public:
  std::string Build(const ast::Document& doc, tarvo::Error& err) {
    doc_ = &doc;
    err_ = &err;
    used_ = 0;
    uint32_t roots[3] = {kNoSet, kNoSet, kNoSet};  // query, mutation, subscription
    bool present[3] = {false, false, false};
    for (const ast::Node& n : doc.rootNodes) {
      if (n.kind != ast::NodeKind::OperationDefinition) continue;
      const ast::OperationDefinition& op = doc.operations[n.ref];
      const int k = op.operationType == ast::OperationType::Mutation       ? 1
                    : op.operationType == ast::OperationType::Subscription ? 2
                                                                           : 0;
      const uint32_t mapped = mapSet(op.selectionSet);
      roots[k] = present[k] ? merge(roots[k], mapped) : mapped;
      present[k] = true;
    }
    static constexpr std::string_view kNames[3] = {"query", "mutation", "subscription"};
    std::string out;
    int count = 0;
    for (bool p : present) count += p ? 1 : 0;
    int index = 0;
    for (int k = 0; k < 3; ++k) {
      if (!present[k]) continue;
      // A present type counts here even if it prints nothing. `{ a }` with `mutation { b }` gives
      // two lines without a final line feed, but `{ a }` with a mutation lacking selections still
      // ends in one.
      ++index;
      if (roots[k] == kNoSet || nodes_[roots[k]].children.empty()) continue;
      out += kNames[k];
      print(out, roots[k]);
      if (index != count) out += '\n';
    }
    return out;
  }

 private:
  struct Node {
    std::string_view name;
    uint32_t sub = kNoSet;
    std::vector<uint32_t> children;
  };

  // Growing nodes_ may move every node, so callers hold indexes and must not keep a Node reference
  // across this call or across mapSet, which makes nodes recursively.
  uint32_t newNode() {
    if (used_ == nodes_.size()) nodes_.emplace_back();
    Node& n = nodes_[used_];
    n.name = {};
    n.sub = kNoSet;
    n.children.clear();
    return static_cast<uint32_t>(used_++);
  }

  uint32_t findChild(uint32_t set, std::string_view name) const {
    const auto& c = nodes_[set].children;
    for (uint32_t i = 0; i < c.size(); ++i) {
      if (nodes_[c[i]].name == name) return i;
    }
    return kNoSet;
  }

  // Returns kNoSet for an absent or empty set. Within one set, `a { x } a { y }` ends as `a { y
  // }`: the later field takes over the slot, and the replaced nodes stay unreferenced in the arena
  // until the next Build.
  uint32_t mapSet(ast::Ref ref) {
    if (ref == ast::kNone) return kNoSet;
    const ast::RefList list = doc_->selectionSets[ref].selections;
    if (list.empty()) return kNoSet;
    const uint32_t set = newNode();
    for (uint32_t i = 0; i < list.count; ++i) {
      const ast::Selection& sel = doc_->selections[doc_->at(list, i)];
      if (sel.kind != ast::SelectionKind::Field) {
        *err_ = tarvo::Error::New("unknown type: " + DescribeSelection(*doc_, sel));
        continue;
      }
      const ast::Field& f = doc_->fields[sel.ref];
      const uint32_t field = newNode();
      nodes_[field].name = f.name;
      const uint32_t sub = mapSet(f.selectionSet);
      nodes_[field].sub = sub;
      const uint32_t at = findChild(set, f.name);
      if (at == kNoSet) {
        nodes_[set].children.push_back(field);
      } else {
        nodes_[set].children[at] = field;
      }
    }
    return set;
  }

  // Folds b into a without making nodes: fields new to a are adopted with their whole subtree, and
  // shared names are united level by level. Operations `{ a { x } }` and `{ a { y } }` thus give
  // `a { x y }`. Afterwards the two trees share nodes, so b must not be used on its own.
  uint32_t merge(uint32_t a, uint32_t b) {
    if (b == kNoSet) return a;
    if (a == kNoSet) return b;
    for (uint32_t i = 0; i < nodes_[b].children.size(); ++i) {
      const uint32_t fb = nodes_[b].children[i];
      const uint32_t at = findChild(a, nodes_[fb].name);
      if (at == kNoSet) {
        nodes_[a].children.push_back(fb);
      } else {
        const uint32_t fa = nodes_[a].children[at];
        const uint32_t merged = merge(nodes_[fa].sub, nodes_[fb].sub);
        nodes_[fa].sub = merged;
      }
    }
    return a;
  }

  // Sorting here is what makes field order irrelevant; names are unique within a set, so there are
  // no ties. The query `{ b a { c } }` prints as `query { a { c } b }`.
  void print(std::string& out, uint32_t set) {
    auto& c = nodes_[set].children;
    std::sort(c.begin(), c.end(),
              [&](uint32_t x, uint32_t y) { return nodes_[x].name < nodes_[y].name; });
    out += " { ";
    for (size_t i = 0; i < c.size(); ++i) {
      if (i) out += ' ';
      out += nodes_[c[i]].name;
      const uint32_t sub = nodes_[c[i]].sub;
      if (sub != kNoSet) print(out, sub);
    }
    out += " }";
  }

  const ast::Document* doc_ = nullptr;
  tarvo::Error* err_ = nullptr;
  std::vector<Node> nodes_;
  size_t used_ = 0;
};

}  // namespace

std::string CanonicalQueryText(const gql::ast::Document& doc, tarvo::Error& err) {
  thread_local CanonicalBuilder builder;
  return builder.Build(doc, err);
}

std::string MD5Hex(std::string_view bytes) {
  // The digest is fetched from the provider once, and each thread keeps one
  // context: fetching or allocating per call would cost more than hashing a
  // query text.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Initialising again resets the thread's context for a new digest. A failed fetch stays null in
  // the static, so each later call throws too.
  if (!md5 || !ctx || EVP_DigestInit_ex2(ctx.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

QueryHash hashQuery(const gql::ast::Document* doc) {
  if (!doc) return {};
  tarvo::Error err;
  const std::string text = CanonicalQueryText(*doc, err);
  // The partial text lacks whatever the fragments select, so hashing it could give different
  // queries the same key.
  if (err) return QueryHash{{}, err};
  return QueryHash{MD5Hex(text), {}};
}

QueryHash HashQueryString(std::string_view query) {
  thread_local gql::ast::Document doc;
  thread_local gql::Report report;
  // The report outlives the call, so messages from this thread's previous query must go before
  // parsing.
  report.Reset();
  if (!gql::ParseDocument(query, doc, report)) {
    std::string message = !report.externalErrors.empty()   ? report.externalErrors.front().message
                          : !report.internalErrors.empty() ? report.internalErrors.front()
                                                           : std::string("parse failed");
    return QueryHash{{}, tarvo::Error::New(std::move(message))};
  }
  return hashQuery(&doc);
}

}  // namespace tarvo::query
