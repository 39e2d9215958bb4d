// Response analysis: the data the server answered, counted along the keys the
// operation can produce, and the credits it costs; then the server's tracing,
// when it reports any.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gql/analyze/analyze.h"
#include "gql/analyze/internal.h"
#include "gql/analyze/tape.h"
#include "gql/analyze/tracing.h"
#include "libs/jsonw/walk.h"
#include "libs/log/log.h"
#include "libs/utf8/ascii.h"

namespace tarvo::gql::analyze {
namespace {

using namespace internal;

// The thread's parser for response bodies, kept between calls.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// A dotted path built in place: push appends ".name" (or the first element),
// pop restores the length from before the push.
class DottedPath {
 public:
  explicit DottedPath(std::string& text) : text_(text) {}
  size_t Push(std::string_view element) {
    const size_t before = text_.size();
    if (!text_.empty()) text_ += '.';
    text_ += element;
    return before;
  }
  void Pop(size_t before) { text_.resize(before); }
  const std::string& Text() const { return text_; }

 private:
  std::string& text_;
};

// What the data pass needs to know about one data path. Names are views into
// the schema and operation documents, which outlive the call. Counts gather
// here during the pass and go into the metric's maps once at the end, so a
// value costs no map look-up and no key text.
struct typeInfo {
  std::string_view TypeName;
  std::string_view FieldName;
  std::string_view ParentTypeName;
  uint32_t typePathBegin = 0;  // TypePath, as a window into the visitor's path text
  uint32_t typePathSize = 0;
  bool IsScalar = false;

  bool costKnown = false;
  int32_t cost = 0;
  int32_t pathCount = 0;
  int32_t fieldCount = 0;
  int32_t typeCount = 0;
};

// The response keys the operation can produce, as a tree: "data" and "errors"
// below the top, each field's response key below its selection set's key.
// Looking a value's keys up component by component replaces joining them into
// a dotted text and hashing it.
struct keyNode {
  std::string_view key;
  uint32_t parent = UINT32_MAX;
  uint32_t firstChild = UINT32_MAX;
  uint32_t lastChild = UINT32_MAX;
  uint32_t nextSibling = UINT32_MAX;
  uint32_t info = UINT32_MAX;  // into the visitor's typeInfo table
  uint32_t childCount = 0;
};

// The children of nodes with many children, found by (parent, key) in an
// open-addressing table of node numbers, so that an operation selecting
// thousands of distinct aliases in one set costs one look-up per key
// instead of a scan of all its siblings. Nodes with few children keep the
// scan, which is faster for them.
class childIndex {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static size_t hash(uint32_t parent, std::string_view key) {
    return std::hash<std::string_view>()(key) ^ (size_t{parent} * 0x9E3779B97F4A7C15ull);
  }

  uint32_t Find(const std::vector<keyNode>& nodes, uint32_t parent, std::string_view key) const {
    if (slots_.empty()) return kEmpty;
    for (size_t i = hash(parent, key) & mask_;; i = (i + 1) & mask_) {
      const uint32_t n = slots_[i];
      if (n == kEmpty) return kEmpty;
      if (nodes[n].parent == parent && nodes[n].key == key) return n;
    }
  }

  void Add(const std::vector<keyNode>& nodes, uint32_t n) {
    if ((size_ + 1) * 2 > slots_.size()) grow(nodes);
    put(nodes, n);
    ++size_;
  }

  size_t Capacity() const { return slots_.size(); }
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
    size_ = 0;
  }
  void Release() {
    std::vector<uint32_t>().swap(slots_);
    mask_ = 0;
    size_ = 0;
  }

 private:
  void put(const std::vector<keyNode>& nodes, uint32_t n) {
    size_t i = hash(nodes[n].parent, nodes[n].key) & mask_;
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = n;
  }
  void grow(const std::vector<keyNode>& nodes) {
    std::vector<uint32_t> old(std::max<size_t>(64, slots_.size() * 2), kEmpty);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (uint32_t n : old) {
      if (n != kEmpty) put(nodes, n);
    }
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Where one metric map's entries come from, worked out once for a kept key
// tree: the map's keys, distinct and in byte order, and for each typeInfo
// record the key its count adds to.
struct fillPlan {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<std::string_view> keys;
  std::vector<uint32_t> slots;  // by record; kNone: the record has no key in this map
};

// The keys an operation's response can hold and what is known of each: all
// that response analysis takes from the operation, its name and the schema.
// A tree kept from call to call also owns the texts its views show, and the
// plans that fill the metric's maps from its records.
struct keyTree {
  std::vector<keyNode> nodes;
  std::vector<typeInfo> infos;
  std::string pathText;
  childIndex index;
  uint32_t errorsNode = UINT32_MAX;

  bool planned = false;
  std::string names;
  std::string fieldKeys;
  fillPlan paths, types, fields;

  void clear() {
    nodes.clear();
    infos.clear();
    pathText.clear();
    index.Clear();
    errorsNode = UINT32_MAX;
    planned = false;
    names.clear();
    fieldKeys.clear();
  }
};

void traceIncCount(std::string_view key) {
  log::Trace().Str("key", key).Int("amount", 1).Msg("incCount");
}

inline void bump(int32_t& c) {
  if (c != INT32_MAX) ++c;
}

// A (key, count) pair on its way into a metric map, with the key's eight
// bytes from the first place where keys differ, big-endian and zero-padded:
// comparing those as numbers orders most pairs without reading the keys.
struct countEntry {
  std::string_view key;
  int32_t count = 0;
  uint32_t index = 0;  // place before sorting
  uint64_t order = 0;
};

// The order a thread last sorted a key list into. Requests repeat their
// operations, so the next list is often the same keys in the same order: it
// is then put in order by the remembered permutation, after a check of every
// key, instead of being sorted again.
struct sortMemo {
  static constexpr size_t kMaxKeyBytes = 64 * 1024;
  std::string keys;  // the keys, one after another, in the list's order
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> order;  // order[i]: the place in the list of the i-th key

  bool Matches(const std::vector<countEntry>& entries) const {
    if (entries.size() != sizes.size()) return false;
    size_t at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string_view k = entries[i].key;
      if (k.size() != sizes[i] || k.size() > keys.size() - at ||
          std::memcmp(keys.data() + at, k.data(), k.size()) != 0) {
        return false;
      }
      at += k.size();
    }
    return at == keys.size();
  }
  void Forget() {
    keys.clear();
    sizes.clear();
    order.clear();
  }
};

// Sorts by key: the order words first, the whole keys where those are equal.
void sortEntries(std::vector<countEntry>& entries) {
  if (!entries.empty()) {
    // Bytes every key starts with (dotted paths share their operation word
    // and often more) tell no keys apart; the order words start after them.
    const std::string_view first = entries.front().key;
    size_t common = first.size();
    for (const countEntry& e : entries) {
      size_t i = 0;
      const size_t n = std::min(common, e.key.size());
      while (i < n && e.key[i] == first[i]) ++i;
      common = i;
    }
    for (countEntry& e : entries) {
      unsigned char bytes[8] = {};
      const size_t n = std::min<size_t>(8, e.key.size() - common);
      std::memcpy(bytes, e.key.data() + common, n);
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      e.order = __builtin_bswap64(word);
    }
  }
  // Zero padding keeps the order words' order that of the keys wherever
  // they differ; equal words leave it to the whole keys.
  std::sort(entries.begin(), entries.end(), [](const countEntry& a, const countEntry& b) {
    return a.order != b.order ? a.order < b.order : compareKeys(a.key, b.key) < 0;
  });
}

// Fills an empty metric map from (key, count) pairs: put in key order, equal
// keys added up, each entry appended in key order.
void fillSorted(CountMap& m, std::vector<countEntry>& entries, sortMemo& memo,
                std::vector<countEntry>& spare) {
  if (memo.Matches(entries)) {
    spare.clear();
    for (uint32_t i : memo.order) spare.push_back(entries[i]);
    entries.swap(spare);
  } else {
    memo.Forget();
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].index = static_cast<uint32_t>(i);
      memo.keys += entries[i].key;
      memo.sizes.push_back(static_cast<uint32_t>(entries[i].key.size()));
    }
    sortEntries(entries);
    for (const countEntry& e : entries) memo.order.push_back(e.index);
    if (memo.keys.size() > sortMemo::kMaxKeyBytes) memo = sortMemo();  // not kept: too large
  }
  size_t keyBytes = 0;
  size_t distinct = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || !sameKey(entries[i].key, entries[i - 1].key)) {
      keyBytes += entries[i].key.size();
      ++distinct;
    }
  }
  m.clear();
  m.Reserve(distinct, keyBytes);
  for (size_t i = 0; i < entries.size();) {
    const std::string_view key = entries[i].key;
    int32_t count = entries[i].count;
    for (++i; i < entries.size() && sameKey(entries[i].key, key); ++i) {
      count = SaturatingAdd(count, entries[i].count);
    }
    m.AppendSorted(key, count);
  }
}

// Configured weights below zero would let a response earn credits back.
int32_t weight(const controlplane::RateLimitConfig* m, std::string_view key, int32_t absent) {
  if (!m) return absent;
  auto it = m->find(key);
  if (it == m->end()) return absent;
  return it->second < 0 ? 0 : it->second;
}

bool isListPosition(std::string_view component) {
  return component.size() == 2 && static_cast<unsigned char>(component[0]) == 0xFF;
}

// Whether a raw object key could decode to `name` under the codec's key
// matching (exact, else ASCII case-insensitive). Escapes and non-ASCII bytes
// are not decoded here; they only make the answer "maybe".
bool keyMayBe(std::string_view raw, std::string_view name) {
  if (ascii::EqualFold(raw, name)) return true;
  for (char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// One open object or list of the response's tape walk.
struct tapeFrame {
  uint32_t node;  // key node of the container (UINT32_MAX off the operation's keys)
  uint32_t prev;  // member matched last (objects)
  int32_t depth;  // object keys leading to the container
  bool object;
};

// Working storage of response analysis, kept per thread so that a call
// allocates little beyond its output. Storage grown by an unusually large
// operation is given back after it.
struct responseScratch {
  keyTree tree;  // the tree of a call that keeps none
  std::string namePath;
  std::string dataPath;
  std::string keys;
  std::vector<countEntry> entries;
  std::vector<countEntry> spare;
  sortMemo pathOrder, typeOrder, fieldOrder;  // kept from call to call
  std::vector<tapeFrame> frames;
  std::vector<int32_t> sums;

  static constexpr size_t kKeep = 4096;
  template <class C>
  static void reset(C& c) {
    c.clear();
    if (c.capacity() > kKeep) C().swap(c);
  }
  void release() {
    if (tree.index.Capacity() > kKeep) {
      tree.index.Release();
    } else {
      tree.index.Clear();
    }
    reset(tree.nodes);
    reset(tree.infos);
    reset(tree.pathText);
    reset(namePath);
    reset(dataPath);
    reset(keys);
    reset(entries);
    reset(spare);
    reset(frames);
    reset(sums);
  }
};

// The key trees of a thread's last few operations, each under the printed
// operation, the operation name and the schema's number it was made for.
// Operations with many fields are not kept, so a thread holds little.
struct treeMemo {
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxText = 16 * 1024;
  static constexpr size_t kMaxFields = 1024;
  struct entry {
    std::string text;
    std::string operationName;
    uint64_t schema = 0;
    bool used = false;
    keyTree tree;
  };
  std::array<entry, kEntries> entries;
  size_t next = 0;

  entry* find(const OperationText& op, std::string_view operationName) {
    for (entry& e : entries) {
      if (e.used && e.schema == op.schemaSerial && e.text == op.printed &&
          e.operationName == operationName) {
        return &e;
      }
    }
    return nullptr;
  }
  // An entry to build a tree in, in place of the oldest; unused until the
  // tree is complete, so that a build that throws leaves nothing behind.
  entry& take() {
    entry& e = entries[next];
    next = (next + 1) % kEntries;
    e.used = false;
    e.tree.clear();
    return e;
  }
};

class responseVisitor {
 public:
  responseVisitor(const ast::Document& operation, const schema::SchemaDocument& schema,
                  ResponseVisitorOutput& output, const controlplane::RateLimitProfile* profile,
                  responseScratch& scratch, keyTree& tree, bool built, bool keep)
      : operation_(operation),
        schema_(schema),
        output_(output),
        currNamePath_(scratch.namePath),
        currDataPath_(scratch.dataPath),
        tree_(tree),
        nodes_(tree.nodes),
        index_(tree.index),
        infos_(tree.infos),
        pathText_(tree.pathText),
        scratch_(scratch),
        built_(built),
        keep_(keep) {
    if (profile && profile->CreditsPerType) typesCost_ = &*profile->CreditsPerType;
    if (profile && profile->CreditsPerRootField) rootFieldsCost_ = &*profile->CreditsPerRootField;
    // The data path only names places in trace entries.
    trace_ = log::Enabled(log::Level::Trace);
    if (built_) {
      // Counts and costs belong to one call.
      for (typeInfo& info : infos_) {
        info.costKnown = false;
        info.cost = 0;
        info.pathCount = info.fieldCount = info.typeCount = 0;
      }
    } else {
      // One node and record per field selection at most, besides the top,
      // "data" and "errors": sized once instead of grown by copying.
      nodes_.reserve(operation.fields.size() + 3);
      infos_.reserve(operation.fields.size() + 1);
      nodes_.push_back(keyNode{});  // the top, above "data" and "errors"
      tree_.errorsNode = child(kTop, "errors", true);
    }
    errorsNode_ = tree_.errorsNode;
  }

  void Run(const ast::OperationDefinition* op, std::string_view body) {
    if (op) currNamePath_.Push(ast::OperationTypeName(op->operationType));
    if (op && !built_) {
      const std::string_view root = rootTypeName(op->operationType);
      if (trace_) currDataPath_.Push("data");
      const uint32_t data = child(kTop, "data", true);
      typeInfo& info = infoOf(data);
      info.TypeName = root;
      setTypePath(info);
      if (op->selectionSet != ast::kNone) visitSelectionSet(root, op->selectionSet, data);
    }
    visitResponseData(body);
    fillMetric();
    if (op && mayHaveTracing_) visitResponseTracing(body);
  }

 private:
  static constexpr uint32_t kTop = 0;
  static constexpr uint32_t kOff = UINT32_MAX;        // keys the operation does not produce
  static constexpr uint32_t kNever = UINT32_MAX - 1;  // no node: before the first value
  // Larger bodies take the scanner, so that no thread keeps a parser sized
  // for its largest response.
  static constexpr size_t kMaxFastBody = 1 << 20;

  // Children beyond this many are found through the hash index.
  static constexpr uint32_t kIndexFrom = 8;

  uint32_t child(uint32_t parent, std::string_view key, bool create) {
    const keyNode& p = nodes_[parent];
    if (p.childCount > kIndexFrom) {
      const uint32_t found = index_.Find(nodes_, parent, key);
      if (found != kOff) return found;
    } else {
      for (uint32_t c = p.firstChild; c != kOff; c = nodes_[c].nextSibling) {
        // Sizes and first bytes tell most siblings apart without a call.
        if (sameKey(nodes_[c].key, key)) return c;
      }
    }
    if (!create) return kOff;
    const uint32_t n = static_cast<uint32_t>(nodes_.size());
    keyNode& made = nodes_.emplace_back();
    made.key = key;
    made.parent = parent;
    keyNode& q = nodes_[parent];
    if (q.lastChild == kOff) {
      q.firstChild = n;
    } else {
      nodes_[q.lastChild].nextSibling = n;
    }
    q.lastChild = n;
    ++q.childCount;
    if (q.childCount == kIndexFrom + 1) {
      for (uint32_t c = q.firstChild; c != kOff; c = nodes_[c].nextSibling) index_.Add(nodes_, c);
    } else if (q.childCount > kIndexFrom + 1) {
      index_.Add(nodes_, n);
    }
    return n;
  }

  // A fresh record for the node; a later selection with the same data path
  // replaces the earlier one's.
  typeInfo& infoOf(uint32_t node) {
    if (nodes_[node].info == kOff) {
      nodes_[node].info = static_cast<uint32_t>(infos_.size());
      infos_.emplace_back();
    } else {
      infos_[nodes_[node].info] = typeInfo{};
    }
    return infos_[nodes_[node].info];
  }

  void setTypePath(typeInfo& info) {
    info.typePathBegin = static_cast<uint32_t>(pathText_.size());
    info.typePathSize = static_cast<uint32_t>(currNamePath_.Text().size());
    pathText_ += currNamePath_.Text();
  }
  std::string_view typePath(const typeInfo& info) const {
    return std::string_view(pathText_).substr(info.typePathBegin, info.typePathSize);
  }

  void visitSelectionSet(std::string_view typeName, ast::Ref set, uint32_t node) {
    if (trace_) {
      log::Trace()
          .Str("type", typeName)
          .Str("path", currDataPath_.Text())
          .Uint("ref", set)
          .Msg("EnterSelectionSet");
    }
    const schema::Type* type = schema_.Types.Find(typeName);
    const ast::RefList list = operation_.selectionSets[set].selections;
    for (const ast::Ref* r = operation_.begin(list); r != operation_.end(list); ++r) {
      visitField(typeName, type, operation_.selections[*r], node);
    }
    if (trace_) {
      log::Trace()
          .Str("type", typeName)
          .Str("path", currDataPath_.Text())
          .Uint("ref", set)
          .Msg("LeaveSelectionSet");
    }
  }

  void visitField(std::string_view typeName, const schema::Type* type, const ast::Selection& sel,
                  uint32_t node) {
    if (sel.kind == ast::SelectionKind::InlineFragment) {
      // Fragments add nothing to either path: their fields answer under the
      // keys of the enclosing selection set.
      const ast::InlineFragment& f = operation_.inlineFragments[sel.ref];
      if (f.selectionSet != ast::kNone) {
        visitSelectionSet(fragmentTypeName(operation_, f, typeName), f.selectionSet, node);
      }
      return;
    }
    if (sel.kind == ast::SelectionKind::FragmentSpread) {
      throw AnalyzeError("fragment spread '" +
                         std::string(operation_.fragmentSpreads[sel.ref].name) +
                         "' is not inlined");
    }
    const ast::Field& field = operation_.fields[sel.ref];
    const size_t nameMark = currNamePath_.Push(field.name);
    const size_t dataMark = trace_ ? currDataPath_.Push(field.aliasOrName()) : 0;
    const schema::Field* def = findField(schema_, typeName, type, field.name);
    if (!def) throw AnalyzeError("not found");

    const uint32_t fieldNode = child(node, field.aliasOrName(), true);
    typeInfo& info = infoOf(fieldNode);
    info.TypeName = def->Type.Name();
    info.FieldName = field.name;
    info.ParentTypeName = typeName;
    setTypePath(info);
    info.IsScalar = field.selectionSet == ast::kNone;
    if (field.selectionSet != ast::kNone) {
      visitSelectionSet(def->Type.Name(), field.selectionSet, fieldNode);
    }
    currNamePath_.Pop(nameMark);
    if (trace_) currDataPath_.Pop(dataMark);
  }

  int32_t costOf(typeInfo& info) { return info.costKnown ? info.cost : firstCostOf(info); }
  [[gnu::noinline]] int32_t firstCostOf(typeInfo& info) {
    int32_t cost = weight(typesCost_, info.TypeName, 1);
    if (rootFieldsCost_ && rootFieldsCost_->find(info.FieldName) != rootFieldsCost_->end()) {
      size_t dots = 0;
      for (char c : typePath(info)) dots += c == '.';
      if (dots < 2) cost = SaturatingMul(cost, weight(rootFieldsCost_, info.FieldName, 1));
    }
    info.cost = cost;
    info.costKnown = true;
    return cost;
  }

  // The node of a value's keys, list positions left out. Consecutive values
  // share most of their keys (the same bytes of the body), so the nodes of the
  // shared leading keys are taken from the previous call.
  uint32_t resolve(std::span<const std::string_view> keys) {
    size_t depth = 0;
    uint32_t node = kTop;
    for (std::string_view k : keys) {
      if (isListPosition(k)) continue;
      if (depth < depthCache_.size()) {
        keyCache& c = depthCache_[depth];
        if (c.data != k.data() || c.size != k.size()) {
          c.data = k.data();
          c.size = k.size();
          c.node = node == kOff ? kOff : child(node, k, false);
          // Deeper entries belonged to other keys.
          depthCache_.resize(depth + 1);
        }
        node = c.node;
      } else {
        node = node == kOff ? kOff : child(node, k, false);
        depthCache_.push_back(keyCache{k.data(), k.size(), node});
      }
      ++depth;
    }
    if (depth == 0) return kTop;
    return node;
  }

  void onValue(std::string_view value, std::span<const std::string_view> keys) {
    if (!mayHaveTracing_ && keys.size() >= 2 && keyMayBe(keys[0], "extensions") &&
        keyMayBe(keys[1], "tracing")) {
      mayHaveTracing_ = true;
    }
    countAt(resolve(keys), !value.empty() && value.front() == '[' && value.back() == ']');
  }

  void countAt(uint32_t node, bool isList) {
    // A run of values under one key counts once: the members of each object
    // of a list separate its elements, while the elements of a list of
    // scalars, empty objects and the list itself fall into one run.
    if (node == prevNode_) return;
    prevNode_ = node;

    if (node == errorsNode_) {
      output_.ErrorCount = SaturatingAdd(output_.ErrorCount, 1);
      return;
    }
    if (node == kOff || nodes_[node].info == kOff || isList) return;
    typeInfo& info = infos_[nodes_[node].info];
    if (trace_) [[unlikely]]
      traceCounts(info);
    bump(info.pathCount);
    if (!info.ParentTypeName.empty()) bump(info.fieldCount);
    if (info.IsScalar) return;
    bump(info.typeCount);
    controlplane::GQLMetric& m = output_.Metric;
    m.TypeCountTotal = SaturatingAdd(m.TypeCountTotal, costOf(info));
  }

  [[gnu::noinline]] void traceCounts(const typeInfo& info) const {
    traceIncCount(typePath(info));
    if (!info.ParentTypeName.empty()) {
      std::string key(info.ParentTypeName);
      key += ':';
      key += info.FieldName;
      traceIncCount(key);
    }
    if (!info.IsScalar) traceIncCount(info.TypeName);
  }

  // Moves the counts gathered per data path into the metric's maps. Several
  // data paths may share a key (aliases, one type under many fields); their
  // counts add up. Only keys counted at least once get an entry.
  void fillMetric() {
    if (keep_) {
      if (!tree_.planned) {
        ownNames();
        makePlans();
        tree_.planned = true;
      }
      controlplane::GQLMetric& m = output_.Metric;
      fillPlanned(tree_.paths, &typeInfo::pathCount, m.PathCounts);
      fillPlanned(tree_.types, &typeInfo::typeCount, m.TypeCounts);
      fillPlanned(tree_.fields, &typeInfo::fieldCount, m.FieldCounts);
      return;
    }
    controlplane::GQLMetric& m = output_.Metric;
    std::vector<countEntry>& entries = scratch_.entries;
    entries.clear();
    for (const typeInfo& info : infos_) {
      if (info.pathCount) entries.push_back(countEntry{typePath(info), info.pathCount});
    }
    fillSorted(m.PathCounts, entries, scratch_.pathOrder, scratch_.spare);

    entries.clear();
    for (const typeInfo& info : infos_) {
      if (info.typeCount) entries.push_back(countEntry{info.TypeName, info.typeCount});
    }
    fillSorted(m.TypeCounts, entries, scratch_.typeOrder, scratch_.spare);

    // The "Parent:field" keys go into one buffer, sized first so that the
    // views into it stay valid.
    std::string& keys = scratch_.keys;
    size_t size = 0;
    for (const typeInfo& info : infos_) {
      if (info.fieldCount) size += info.ParentTypeName.size() + 1 + info.FieldName.size();
    }
    keys.clear();
    keys.reserve(size);
    entries.clear();
    for (const typeInfo& info : infos_) {
      if (!info.fieldCount) continue;
      const size_t at = keys.size();
      keys += info.ParentTypeName;
      keys += ':';
      keys += info.FieldName;
      entries.push_back(countEntry{std::string_view(keys).substr(at), info.fieldCount});
    }
    fillSorted(m.FieldCounts, entries, scratch_.fieldOrder, scratch_.spare);
  }

  // A kept tree outlives the call: the texts its views show (response keys,
  // field and type names from the operation or the schema) are copied into
  // the tree.
  void ownNames() {
    size_t size = 0;
    for (const keyNode& n : nodes_) size += n.key.size();
    for (const typeInfo& info : infos_) {
      size += info.TypeName.size() + info.FieldName.size() + info.ParentTypeName.size();
    }
    std::string& names = tree_.names;
    names.clear();
    names.reserve(size);  // no reallocation below: the views stay valid
    auto own = [&names](std::string_view& v) {
      const size_t at = names.size();
      names += v;
      v = std::string_view(names).substr(at, v.size());
    };
    for (keyNode& n : nodes_) own(n.key);
    for (typeInfo& info : infos_) {
      own(info.TypeName);
      own(info.FieldName);
      own(info.ParentTypeName);
    }
  }

  // Each map's keys in the order fillSorted would put them, and the key of
  // each record that can count in that map.
  void makePlans() {
    std::vector<countEntry>& entries = scratch_.entries;
    auto plan = [&](fillPlan& p) {
      sortEntries(entries);
      p.keys.clear();
      p.slots.assign(infos_.size(), fillPlan::kNone);
      for (const countEntry& e : entries) {
        if (p.keys.empty() || !sameKey(p.keys.back(), e.key)) p.keys.push_back(e.key);
        p.slots[e.index] = static_cast<uint32_t>(p.keys.size() - 1);
      }
    };
    entries.clear();
    for (size_t i = 0; i < infos_.size(); ++i) {
      entries.push_back(countEntry{typePath(infos_[i]), 0, static_cast<uint32_t>(i)});
    }
    plan(tree_.paths);
    entries.clear();
    for (size_t i = 0; i < infos_.size(); ++i) {
      if (!infos_[i].IsScalar) {
        entries.push_back(countEntry{infos_[i].TypeName, 0, static_cast<uint32_t>(i)});
      }
    }
    plan(tree_.types);
    std::string& keys = tree_.fieldKeys;
    size_t size = 0;
    for (const typeInfo& info : infos_) {
      if (!info.ParentTypeName.empty())
        size += info.ParentTypeName.size() + 1 + info.FieldName.size();
    }
    keys.clear();
    keys.reserve(size);
    entries.clear();
    for (size_t i = 0; i < infos_.size(); ++i) {
      const typeInfo& info = infos_[i];
      if (info.ParentTypeName.empty()) continue;
      const size_t at = keys.size();
      keys += info.ParentTypeName;
      keys += ':';
      keys += info.FieldName;
      entries.push_back(countEntry{std::string_view(keys).substr(at), 0, static_cast<uint32_t>(i)});
    }
    plan(tree_.fields);
  }

  // One map from its plan: the records' counts added up per key, and an
  // entry for each key counted at least once, in key order.
  void fillPlanned(const fillPlan& plan, int32_t typeInfo::*count, CountMap& m) {
    std::vector<int32_t>& sums = scratch_.sums;
    sums.assign(plan.keys.size(), 0);
    for (size_t i = 0; i < infos_.size(); ++i) {
      const int32_t c = infos_[i].*count;
      const uint32_t slot = plan.slots[i];
      if (c != 0 && slot != fillPlan::kNone) sums[slot] = SaturatingAdd(sums[slot], c);
    }
    size_t distinct = 0;
    size_t keyBytes = 0;
    for (size_t k = 0; k < sums.size(); ++k) {
      if (sums[k] != 0) {
        ++distinct;
        keyBytes += plan.keys[k].size();
      }
    }
    m.clear();
    m.Reserve(distinct, keyBytes);
    for (size_t k = 0; k < sums.size(); ++k) {
      if (sums[k] != 0) m.AppendSorted(plan.keys[k], sums[k]);
    }
  }

  // The data pass over a body simdjson accepts. simdjson validates the whole
  // document first and then walks a flat tape, several times faster than the
  // byte scanner; the calls come in the scanner's order (scalars as met,
  // containers after their contents). Keys arrive decoded, so the fast path
  // is taken only for bodies without a single escape, where decoded and raw
  // keys are the same bytes; others, and anything simdjson rejects, go
  // through the scanner, which reads any bytes.
  void visitResponseData(std::string_view body) {
    if (TapeView::kChecked && body.size() <= kMaxFastBody &&
        body.find('\\') == std::string_view::npos) {
      simdjson::dom::parser& parser = threadParser();
      simdjson::dom::element root;
      if (!parser.parse(body.data(), body.size()).get(root)) {
        walkTape(TapeView(parser.doc));
        // Keys here are the body's own bytes (no escapes), so no member
        // named "errors" means none a lookup of the raw body would find.
        output_.NoErrorsMember = !errorsMember_;
        return;
      }
    }
    jsonw::Walk(body, [this](std::string_view value, std::span<const std::string_view> keys) {
      onValue(value, keys);
    });
  }

  // The key node of an object member. Servers answer in the order of the
  // selection, so the member after the previous one is tried first.
  uint32_t memberOf(tapeFrame& object, std::string_view key) {
    uint32_t member = kOff;
    if (object.node != kOff) {
      const uint32_t next =
          object.prev == kOff ? nodes_[object.node].firstChild : nodes_[object.prev].nextSibling;
      member =
          next != kOff && sameKey(nodes_[next].key, key) ? next : child(object.node, key, false);
      if (member != kOff) object.prev = member;
    }
    if (object.depth <= 1) [[unlikely]] {
      if (object.depth == 0) {
        if (key == "errors") errorsMember_ = true;
        tracingCandidate_ =
            member == kOff && !mayHaveTracing_ && ascii::EqualFold(key, "extensions");
      } else if (tracingCandidate_ && ascii::EqualFold(key, "tracing")) {
        mayHaveTracing_ = true;
      }
    }
    return member;
  }

  // Walks the document's tape from start to end, keeping open containers on
  // a stack. The calls come in the scanner's order: scalars as met,
  // containers after their contents, the outermost value never.
  void walkTape(const TapeView& tape) {
    const size_t end = tape.End();
    std::vector<tapeFrame>& stack = scratch_.frames;
    stack.clear();
    for (size_t i = 1; i < end;) {
      uint64_t word = tape.Word(i);
      char type = TapeView::Type(word);
      const bool outermost = stack.empty();
      uint32_t node = kTop;
      int32_t depth = 0;
      if (!outermost) {
        tapeFrame& top = stack.back();
        if (type == '}' || type == ']') {
          const tapeFrame done = top;
          stack.pop_back();
          if (!stack.empty()) countAt(done.node, !done.object);
          ++i;
          continue;
        }
        depth = top.depth;
        node = top.node;
        if (top.object) {
          node = memberOf(top, tape.String(word));
          ++depth;
          word = tape.Word(++i);
          type = TapeView::Type(word);
        }
      }
      switch (type) {
        case '{':
          stack.push_back(tapeFrame{node, kOff, depth, true});
          ++i;
          break;
        case '[':
          stack.push_back(tapeFrame{node, kOff, depth, false});
          ++i;
          break;
        case '"':
          if (!outermost) {
            const std::string_view v = tape.String(word);
            countAt(node, !v.empty() && v.front() == '[' && v.back() == ']');
          }
          ++i;
          break;
        case 'l':
        case 'u':
        case 'd':
          if (!outermost) countAt(node, false);
          i += 2;
          break;
        default:
          if (!outermost) countAt(node, false);
          ++i;
          break;
      }
    }
  }

  void visitResponseTracing(std::string_view body) {
    // After the walk the name path is back to the operation word alone.
    const std::string& root = currNamePath_.Text();
    tracingRecord tracing;
    if (!decodeTracing(body, root, tracing)) return;
    controlplane::GQLMetric& m = output_.Metric;
    m.FieldTime.clear();
    m.PathTime.clear();
    m.PathTime[root] = tracing.duration;
    for (const resolverEntry& e : tracing.resolvers) {
      averageInto(m.PathTime, e.key, e.duration);
      averageInto(m.FieldTime, e.field, e.duration);
    }
  }

  struct keyCache {
    const char* data;
    size_t size;
    uint32_t node;
  };

  const ast::Document& operation_;
  const schema::SchemaDocument& schema_;
  ResponseVisitorOutput& output_;
  const controlplane::RateLimitConfig* typesCost_ = nullptr;
  const controlplane::RateLimitConfig* rootFieldsCost_ = nullptr;
  DottedPath currNamePath_;
  DottedPath currDataPath_;
  keyTree& tree_;
  std::vector<keyNode>& nodes_;
  childIndex& index_;
  std::vector<typeInfo>& infos_;
  std::string& pathText_;
  responseScratch& scratch_;
  const bool built_;  // the tree came complete from an earlier call
  const bool keep_;   // the tree is kept for later calls
  uint32_t errorsNode_ = kOff;
  std::vector<keyCache> depthCache_;
  bool tracingCandidate_ = false;
  bool errorsMember_ = false;  // the body's top level has a member "errors"
  uint32_t prevNode_ = kNever;
  bool mayHaveTracing_ = false;
  bool trace_ = false;
};

}  // namespace

void PrepareThreadForResponses() {
  simdjson::dom::parser& parser = threadParser();
  if (parser.capacity() == 0) {
    // Failing leaves the parser as it was: the first body sets it up then.
    const simdjson::error_code err = parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY);
    (void)err;
  }
}

std::pair<ResponseVisitorOutput, tarvo::Error> AnalyzeResponse(
    std::string_view operationName, const ast::Document& operation,
    const schema::SchemaDocument& schema, std::string_view body,
    const controlplane::RateLimitProfile* profile, const OperationText* known) {
  std::pair<ResponseVisitorOutput, tarvo::Error> result;
  thread_local responseScratch scratch;
  // Cleared on every way out: the walk throws for fields the schema lacks.
  struct releaser {
    responseScratch& s;
    ~releaser() { s.release(); }
  } release{scratch};
  const ast::OperationDefinition* op = selectOperation(operation, operationName);
  // Trace logging describes the tree as it is built, so it builds one each time.
  if (known && known->printed.size() <= treeMemo::kMaxText &&
      operation.fields.size() <= treeMemo::kMaxFields && !log::Enabled(log::Level::Trace)) {
    thread_local treeMemo memo;
    treeMemo::entry* kept = memo.find(*known, operationName);
    const bool built = kept != nullptr;
    if (!built) kept = &memo.take();
    responseVisitor visitor(operation, schema, result.first, profile, scratch, kept->tree, built,
                            true);
    visitor.Run(op, body);
    if (!built) {
      kept->text.assign(known->printed);
      kept->operationName.assign(operationName);
      kept->schema = known->schemaSerial;
      kept->used = true;
    }
    return result;
  }
  responseVisitor visitor(operation, schema, result.first, profile, scratch, scratch.tree, false,
                          false);
  visitor.Run(op, body);
  return result;
}

void AppendJSON(json::Writer& w, const ResponseVisitorOutput& v) {
  w.BeginObject();
  w.Key("Metric");
  controlplane::AppendJSON(w, v.Metric);
  w.Key("ErrorCount").Int(v.ErrorCount);
  w.EndObject();
}

}  // namespace tarvo::gql::analyze
