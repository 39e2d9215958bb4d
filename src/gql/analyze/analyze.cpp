#include "gql/analyze/analyze.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libs/jsonw/walk.h"
#include "libs/log/log.h"

namespace tarvo::gql::analyze {
namespace {

// The operation a document asks for, or null. With several operations and no
// name match nothing is returned: walking some other operation would measure
// a request the server is not going to run.
const ast::OperationDefinition* selectOperation(const ast::Document& doc,
                                                std::string_view operationName) {
  if (doc.operations.size() == 1) return &doc.operations.front();
  for (const ast::OperationDefinition& op : doc.operations) {
    if (op.name == operationName) return &op;
  }
  return nullptr;
}

std::string_view rootTypeName(ast::OperationType t) {
  switch (t) {
    case ast::OperationType::Query:
      return "Query";
    case ast::OperationType::Mutation:
      return "Mutation";
    case ast::OperationType::Subscription:
      return "Subscription";
    default:
      return {};
  }
}

// The name a selection set is walked with below an inline fragment; a fragment
// without a type condition stays on the enclosing type.
std::string_view fragmentTypeName(const ast::Document& doc, const ast::InlineFragment& f,
                                  std::string_view enclosing) {
  if (f.typeCondition == ast::kNone) return enclosing;
  return doc.types[f.typeCondition].name;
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

// ---- request ----

// Keys are short: a loop beats a call to memcmp.
inline int compareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The schema field a selection names. Object types hold their fields (and
// __typename); a field selected on an interface is looked up in the
// interface, and __typename is valid on every interface and union. Without
// this a valid query on an interface or union would fail analysis and so
// skip every limit that analysis feeds.
const schema::Field* findField(const schema::SchemaDocument& schema, std::string_view typeName,
                               const schema::Type* type, std::string_view fieldName) {
  if (type) return type->Fields.Find(fieldName);
  const schema::Interface* iface = schema.Interfaces.Find(typeName);
  if (iface) {
    if (const schema::Field* f = iface->Fields.Find(fieldName)) return f;
  }
  if (fieldName == "__typename" && (iface || schema.Unions.Find(typeName))) {
    static const schema::Field typenameField = [] {
      schema::Field f;
      f.Name = "__typename";
      f.Type.TypeName = "String";
      f.Type.Required = true;
      return f;
    }();
    return &typenameField;
  }
  return nullptr;
}

std::string formatNotFound(std::string_view field, std::string_view type) {
  std::string s = "field '";
  s += field;
  s += "' is not found in schema on type '";
  s += type;
  s += "'";
  return s;
}

// Working storage of request analysis, kept per thread so that a call
// allocates nothing but its output. Storage grown by an unusually large
// operation is given back after it.
struct pathNode {
  std::string_view name;
  uint32_t parent = UINT32_MAX;
  uint32_t firstChild = UINT32_MAX;  // children in name order
  uint32_t nextSibling = UINT32_MAX;
  uint32_t pathSize = 0;  // bytes of the dotted path ending here
  int32_t count = 0;
};

struct requestScratch {
  std::vector<pathNode> nodes;
  std::vector<std::pair<std::string_view, int32_t>> types;

  static constexpr size_t kKeepNodes = 4096;
  void release() {
    nodes.clear();
    types.clear();
    if (nodes.capacity() > kKeepNodes) std::vector<pathNode>().swap(nodes);
    if (types.capacity() > kKeepNodes)
      std::vector<std::pair<std::string_view, int32_t>>().swap(types);
  }
};

class requestVisitor {
 public:
  requestVisitor(const ast::Document& operation, const schema::SchemaDocument& schema,
                 Report& report, RequestVisitorOutput& output, requestScratch& scratch)
      : operation_(operation),
        schema_(schema),
        report_(report),
        output_(output),
        pathNodes_(scratch.nodes),
        typeCounts_(scratch.types) {}

  void Run(const ast::OperationDefinition& op, std::string_view opWord) {
    pathNodes_.push_back(pathNode{opWord});
    pathNodes_[0].pathSize = static_cast<uint32_t>(opWord.size());
    pathBytes_ = opWord.size();
    if (op.selectionSet != ast::kNone) visitRootOperation(output_.OperationType, op.selectionSet);
    emitPathCounts();
    emitTypeCounts();
  }

 private:
  static constexpr uint32_t kNoNode = UINT32_MAX;

  // Path counts gather in a tree of names while walking: a repeated path
  // (aliases, fragments) is found among a few siblings by name instead of by
  // comparing whole dotted paths that share long prefixes. Siblings are kept
  // in name order, so the output is filled once at the end, in key order,
  // without sorting.
  [[gnu::noinline]] void traceCountPath() const {
    log::Trace().Str("key", pathText(currNode_)).Int("amount", 1).Msg("incCount");
  }
  void countPath() {
    if (log::Enabled(log::Level::Trace)) [[unlikely]]
      traceCountPath();
    int32_t& c = pathNodes_[currNode_].count;
    if (c != INT32_MAX) ++c;
  }

  void enterPath(std::string_view name) {
    uint32_t prev = kNoNode;
    uint32_t c = pathNodes_[currNode_].firstChild;
    for (; c != kNoNode; prev = c, c = pathNodes_[c].nextSibling) {
      const int cmp = compareNames(name, pathNodes_[c].name);
      if (cmp == 0) {
        currNode_ = c;
        return;
      }
      if (cmp < 0) break;
    }
    const uint32_t n = static_cast<uint32_t>(pathNodes_.size());
    const uint32_t pathSize =
        pathNodes_[currNode_].pathSize + 1 + static_cast<uint32_t>(name.size());
    pathBytes_ += pathSize;
    // Filled in place: a record built aside and copied in costs a stalled
    // wide load of fields just stored one by one.
    pathNode& node = pathNodes_.emplace_back();
    node.name = name;
    node.parent = currNode_;
    node.nextSibling = c;
    node.pathSize = pathSize;
    if (prev == kNoNode) {
      pathNodes_[currNode_].firstChild = n;
    } else {
      pathNodes_[prev].nextSibling = n;
    }
    currNode_ = n;
  }

  void leavePath() { currNode_ = pathNodes_[currNode_].parent; }

  // The dotted path of a node, for trace entries only.
  std::string pathText(uint32_t node) const {
    std::string s(pathNodes_[node].pathSize, '.');
    for (uint32_t n = node; n != kNoNode; n = pathNodes_[n].parent) {
      const pathNode& p = pathNodes_[n];
      s.replace(p.pathSize - p.name.size(), p.name.size(), p.name);
    }
    return s;
  }

  // Depth first with siblings in name order gives the dotted paths in byte
  // order, since "." sorts before every character a GraphQL name can hold.
  void emitPathCounts() {
    CountMap& out = output_.PathCounts;
    out.Reserve(pathNodes_.size(), pathBytes_);
    out.AppendSorted(pathNodes_[0].name, pathNodes_[0].count);
    emitChildren(0, 0);
  }
  // entry: the output entry holding node's path, which its children extend.
  void emitChildren(uint32_t node, size_t entry) {
    CountMap& out = output_.PathCounts;
    for (uint32_t c = pathNodes_[node].firstChild; c != kNoNode; c = pathNodes_[c].nextSibling) {
      const size_t at = out.size();
      out.AppendSortedJoined(entry, '.', pathNodes_[c].name, pathNodes_[c].count);
      if (pathNodes_[c].firstChild != kNoNode) emitChildren(c, at);
    }
  }

  // Operations name few distinct types, so a short list searched in order
  // beats any map.
  void countType(std::string_view typeName) {
    if (log::Enabled(log::Level::Trace)) [[unlikely]] {
      log::Trace().Str("key", typeName).Int("amount", 1).Msg("incCount");
    }
    for (auto& [name, count] : typeCounts_) {
      if (name == typeName) {
        count = SaturatingAdd(count, 1);
        return;
      }
    }
    typeCounts_.emplace_back(typeName, 1);
    typeBytes_ += typeName.size();
  }

  void emitTypeCounts() {
    std::sort(typeCounts_.begin(), typeCounts_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    output_.TypeCounts.Reserve(typeCounts_.size(), typeBytes_);
    for (const auto& [name, count] : typeCounts_) output_.TypeCounts.AppendSorted(name, count);
  }

  void enterLevel() {
    level_ = SaturatingAdd(level_, 1);
    if (output_.Depth < level_) output_.Depth = level_;
  }

  void visitRootOperation(std::string_view typeName, ast::Ref set) {
    enterLevel();
    countPath();
    const schema::Type* type = schema_.Types.Find(typeName);
    const bool isQuery = typeName == "Query";
    const bool isMutation = typeName == "Mutation";
    const ast::RefList list = operation_.selectionSets[set].selections;
    for (const ast::Ref* r = operation_.begin(list); r != operation_.end(list); ++r) {
      if (visitField(typeName, type, operation_.selections[*r])) {
        if (isQuery) {
          output_.RootLevelQueries = SaturatingAdd(output_.RootLevelQueries, 1);
        } else if (isMutation) {
          output_.RootLevelMutations = SaturatingAdd(output_.RootLevelMutations, 1);
        }
      }
      if (stopped_) break;
    }
    level_ -= 1;
  }

  // type: the object type named typeName, when the caller already knows it.
  void visitSelectionSet(std::string_view typeName, const schema::Type* type, ast::Ref set) {
    if (log::Enabled(log::Level::Trace)) [[unlikely]] {
      log::Trace()
          .Str("type", typeName)
          .Str("path", pathText(currNode_))
          .Uint("ref", set)
          .Msg("visitSelectSet");
    }
    enterLevel();
    countType(typeName);
    const ast::RefList list = operation_.selectionSets[set].selections;
    for (const ast::Ref* r = operation_.begin(list); r != operation_.end(list); ++r) {
      visitField(typeName, type, operation_.selections[*r]);
    }
    level_ -= 1;
  }

  // The selections of an inline fragment count at the level of the selection
  // set that holds the fragment: a type condition is no extra nesting in the
  // response, so interfaces and unions must not inflate Depth.
  void visitInlineFragment(std::string_view enclosing, const ast::InlineFragment& f) {
    if (f.selectionSet == ast::kNone) return;
    level_ -= 1;
    visitRootOperation(fragmentTypeName(operation_, f, enclosing), f.selectionSet);
    level_ += 1;
  }

  // type is the object type named typeName, or null when typeName is an
  // interface, a union or unknown.
  bool visitField(std::string_view typeName, const schema::Type* type, const ast::Selection& sel) {
    if (sel.kind == ast::SelectionKind::InlineFragment) {
      visitInlineFragment(typeName, operation_.inlineFragments[sel.ref]);
      return true;
    }
    if (sel.kind == ast::SelectionKind::FragmentSpread) {
      // Only normalised operations are analysed; a spread left in place
      // cannot be measured without its definition.
      report_.AddInternal("fragment spread '" +
                          std::string(operation_.fragmentSpreads[sel.ref].name) +
                          "' is not inlined");
      stopped_ = true;
      return false;
    }
    const ast::Field& field = operation_.fields[sel.ref];
    if (log::Enabled(log::Level::Trace)) [[unlikely]] {
      log::Trace()
          .Str("type", typeName)
          .Str("field", field.name)
          .Str("path", pathText(currNode_))
          .Msg("visitField");
    }
    enterPath(field.name);
    countPath();
    output_.DirectiveCount =
        SaturatingAdd(output_.DirectiveCount, static_cast<int32_t>(field.directives.count));
    if (field.hasAlias()) output_.AliasesCount = SaturatingAdd(output_.AliasesCount, 1);

    const schema::Field* def = findField(schema_, typeName, type, field.name);
    if (!def) {
      report_.AddInternal(formatNotFound(field.name, typeName));
      stopped_ = true;
      leavePath();
      return false;
    }
    output_.Height = SaturatingAdd(output_.Height, 1);
    if (field.selectionSet != ast::kNone) {
      const std::string_view fieldType = def->Type.Name();
      visitSelectionSet(fieldType, schema_.Types.Find(fieldType), field.selectionSet);
    }
    leavePath();
    return true;
  }

  const ast::Document& operation_;
  const schema::SchemaDocument& schema_;
  Report& report_;
  RequestVisitorOutput& output_;
  std::vector<pathNode>& pathNodes_;
  std::vector<std::pair<std::string_view, int32_t>>& typeCounts_;
  size_t pathBytes_ = 0;
  size_t typeBytes_ = 0;
  int32_t level_ = 0;
  uint32_t currNode_ = 0;
  bool stopped_ = false;
};

// ---- response ----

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

void traceIncCount(std::string_view key) {
  log::Trace().Str("key", key).Int("amount", 1).Msg("incCount");
}

inline void bump(int32_t& c) {
  if (c != INT32_MAX) ++c;
}

// Fills an empty metric map from (key, count) pairs: sorted once, equal keys
// added up, each entry appended in key order.
void fillSorted(CountMap& m, std::vector<std::pair<std::string_view, int32_t>>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t keyBytes = 0;
  size_t distinct = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].first != entries[i - 1].first) {
      keyBytes += entries[i].first.size();
      ++distinct;
    }
  }
  m.clear();
  m.Reserve(distinct, keyBytes);
  for (size_t i = 0; i < entries.size();) {
    const std::string_view key = entries[i].first;
    int32_t count = entries[i].second;
    for (++i; i < entries.size() && entries[i].first == key; ++i) {
      count = SaturatingAdd(count, entries[i].second);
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

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether a raw object key could decode to `name` under the codec's key
// matching (exact, else ASCII case-insensitive). Escapes and non-ASCII bytes
// are not decoded here; they only make the answer "maybe".
bool keyMayBe(std::string_view raw, std::string_view name) {
  if (asciiIEquals(raw, name)) return true;
  for (char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// A member of a decoded object by the codec's key matching: exact first,
// else the first ASCII case-insensitive match.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (asciiIEquals(i.key(), name)) return &*i;
  }
  return nullptr;
}

// Reads an integer member; false on a type mismatch (absent or null is 0).
bool readInt(const nlohmann::json* v, int64_t& out) {
  out = 0;
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool readString(const nlohmann::json* v, std::string& out) {
  out.clear();
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

struct resolverEntry {
  std::string key;
  std::string field;
  int64_t duration = 0;
};

struct tracingRecord {
  int64_t duration = 0;
  std::vector<resolverEntry> resolvers;
};

// Decodes {"extensions": {"tracing": ...}} from the body. False when the body
// does not decode or carries no tracing record; a malformed record counts as
// none at all, never as a partial one.
bool decodeTracing(std::string_view body, std::string_view root, tracingRecord& out) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  if (!doc.is_object() && !doc.is_null()) return false;
  const nlohmann::json* ext = member(doc, "extensions");
  if (!ext || ext->is_null()) return false;
  if (!ext->is_object()) return false;
  const nlohmann::json* tracing = member(*ext, "tracing");
  if (!tracing || tracing->is_null() || !tracing->is_object()) return false;
  if (!readInt(member(*tracing, "duration"), out.duration)) return false;
  const nlohmann::json* execution = member(*tracing, "execution");
  if (!execution || execution->is_null()) return true;
  if (!execution->is_object()) return false;
  const nlohmann::json* resolvers = member(*execution, "resolvers");
  if (!resolvers || resolvers->is_null()) return true;
  if (!resolvers->is_array()) return false;
  for (const nlohmann::json& r : *resolvers) {
    resolverEntry e;
    e.key = root;
    e.key += '.';
    if (r.is_null()) {
      e.field = ":";
      out.resolvers.push_back(std::move(e));
      continue;
    }
    if (!r.is_object()) return false;
    const nlohmann::json* path = member(r, "path");
    if (path && !path->is_null()) {
      if (!path->is_array()) return false;
      bool first = true;
      for (const nlohmann::json& p : *path) {
        if (!p.is_string()) continue;  // list positions
        if (!first) e.key += '.';
        e.key += p.get_ref<const std::string&>();
        first = false;
      }
    }
    std::string parentType, fieldName;
    if (!readString(member(r, "parentType"), parentType)) return false;
    if (!readString(member(r, "fieldName"), fieldName)) return false;
    if (!readInt(member(r, "duration"), e.duration)) return false;
    e.field = parentType + ":" + fieldName;
    out.resolvers.push_back(std::move(e));
  }
  return true;
}

void averageInto(TextMap<int64_t>& m, const std::string& key, int64_t duration) {
  auto it = m.find(key);
  if (it == m.end()) {
    m.emplace(key, duration);
    return;
  }
  const int64_t a = it->second, b = duration;
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) {
    it->second = sum / 2;
  } else {
    // Only two values of one sign overflow; halving first gives the same mean.
    it->second = a / 2 + b / 2 + (a % 2 + b % 2) / 2;
  }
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
  std::vector<keyNode> nodes;
  std::vector<typeInfo> infos;
  std::string pathText;
  std::string namePath;
  std::string dataPath;
  std::string keys;
  std::vector<std::pair<std::string_view, int32_t>> entries;
  std::vector<tapeFrame> frames;
  childIndex index;

  static constexpr size_t kKeep = 4096;
  template <class C>
  static void reset(C& c) {
    c.clear();
    if (c.capacity() > kKeep) C().swap(c);
  }
  void release() {
    if (index.Capacity() > kKeep) {
      index.Release();
    } else {
      index.Clear();
    }
    reset(nodes);
    reset(infos);
    reset(pathText);
    reset(namePath);
    reset(dataPath);
    reset(keys);
    reset(entries);
    reset(frames);
  }
};

class responseVisitor {
 public:
  responseVisitor(const ast::Document& operation, const schema::SchemaDocument& schema,
                  ResponseVisitorOutput& output, const controlplane::RateLimitProfile* profile,
                  responseScratch& scratch)
      : operation_(operation),
        schema_(schema),
        output_(output),
        currNamePath_(scratch.namePath),
        currDataPath_(scratch.dataPath),
        nodes_(scratch.nodes),
        index_(scratch.index),
        infos_(scratch.infos),
        pathText_(scratch.pathText),
        scratch_(scratch) {
    if (profile && profile->CreditsPerType) typesCost_ = &*profile->CreditsPerType;
    if (profile && profile->CreditsPerRootField) rootFieldsCost_ = &*profile->CreditsPerRootField;
    // One node and record per field selection at most, besides the top,
    // "data" and "errors": sized once instead of grown by copying.
    nodes_.reserve(operation.fields.size() + 3);
    infos_.reserve(operation.fields.size() + 1);
    nodes_.push_back(keyNode{});  // the top, above "data" and "errors"
    errorsNode_ = child(kTop, "errors", true);
  }

  void Run(const ast::OperationDefinition* op, std::string_view body) {
    if (op) {
      const std::string_view root = rootTypeName(op->operationType);
      currNamePath_.Push(ast::OperationTypeName(op->operationType));
      currDataPath_.Push("data");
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
    const bool trace = log::Enabled(log::Level::Trace);
    if (trace) {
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
    if (trace) {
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
    const size_t dataMark = currDataPath_.Push(field.aliasOrName());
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
    currDataPath_.Pop(dataMark);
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
    if (log::Enabled(log::Level::Trace)) [[unlikely]]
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
    controlplane::GQLMetric& m = output_.Metric;
    std::vector<std::pair<std::string_view, int32_t>>& entries = scratch_.entries;
    entries.clear();
    for (const typeInfo& info : infos_) {
      if (info.pathCount) entries.emplace_back(typePath(info), info.pathCount);
    }
    fillSorted(m.PathCounts, entries);

    entries.clear();
    for (const typeInfo& info : infos_) {
      if (info.typeCount) entries.emplace_back(info.TypeName, info.typeCount);
    }
    fillSorted(m.TypeCounts, entries);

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
      entries.emplace_back(std::string_view(keys).substr(at), info.fieldCount);
    }
    fillSorted(m.FieldCounts, entries);
  }

  // The data pass over a body simdjson accepts. simdjson validates the whole
  // document first and then walks a flat tape, several times faster than the
  // byte scanner; the calls come in the scanner's order (scalars as met,
  // containers after their contents). Keys arrive decoded, so the fast path
  // is taken only for bodies without a single escape, where decoded and raw
  // keys are the same bytes; others, and anything simdjson rejects, go
  // through the scanner, which reads any bytes.
  void visitResponseData(std::string_view body) {
    if (body.size() <= kMaxFastBody && body.find('\\') == std::string_view::npos) {
      thread_local simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (!parser.parse(body.data(), body.size()).get(root)) {
        walkTape(parser.doc);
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

  static std::string_view tapeString(const uint8_t* strings, uint64_t word) {
    const uint8_t* at = strings + (word & simdjson::internal::JSON_VALUE_MASK);
    uint32_t size = 0;
    std::memcpy(&size, at, sizeof size);
    return std::string_view(reinterpret_cast<const char*>(at + sizeof size), size);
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
        tracingCandidate_ = member == kOff && !mayHaveTracing_ && asciiIEquals(key, "extensions");
      } else if (tracingCandidate_ && asciiIEquals(key, "tracing")) {
        mayHaveTracing_ = true;
      }
    }
    return member;
  }

  // Reads simdjson's document tape (its documented layout: one word per
  // value, the type in the top byte; containers open and close with a word
  // each; strings point into the string buffer behind a 32-bit length;
  // numbers take a second word) from start to end, keeping open containers
  // on a stack. The calls come in the scanner's order: scalars as met,
  // containers after their contents, the outermost value never.
  void walkTape(const simdjson::dom::document& doc) {
    const uint64_t* tape = doc.tape.get();
    const uint8_t* strings = doc.string_buf.get();
    const size_t end = static_cast<size_t>(tape[0] & simdjson::internal::JSON_VALUE_MASK);
    std::vector<tapeFrame>& stack = scratch_.frames;
    stack.clear();
    for (size_t i = 1; i < end;) {
      uint64_t word = tape[i];
      char type = static_cast<char>(word >> 56);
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
          node = memberOf(top, tapeString(strings, word));
          ++depth;
          word = tape[++i];
          type = static_cast<char>(word >> 56);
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
            const std::string_view v = tapeString(strings, word);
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
  std::vector<keyNode>& nodes_;
  childIndex& index_;
  std::vector<typeInfo>& infos_;
  std::string& pathText_;
  responseScratch& scratch_;
  uint32_t errorsNode_ = kOff;
  std::vector<keyCache> depthCache_;
  bool tracingCandidate_ = false;
  bool errorsMember_ = false;  // the body's top level has a member "errors"
  uint32_t prevNode_ = kNever;
  bool mayHaveTracing_ = false;
};

template <class M>
void putMap(json::Writer& w, std::string_view key, const M& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

}  // namespace

RequestVisitorOutput AnalyzeRequest(std::string_view operationName, const ast::Document& operation,
                                    const schema::SchemaDocument& schema, Report* report) {
  Report own;
  Report& r = report ? *report : own;
  RequestVisitorOutput output;
  const ast::OperationDefinition* op = selectOperation(operation, operationName);
  if (!op) {
    if (operation.operations.empty()) {
      r.AddInternal("document holds no operation");
    } else if (operationName.empty()) {
      r.AddInternal("document holds several operations and no operation name selects one");
    } else {
      r.AddInternal("operation '" + std::string(operationName) + "' is not found in document");
    }
    return output;
  }
  output.OperationName = op->name;
  output.OperationType = rootTypeName(op->operationType);
  thread_local requestScratch scratch;
  requestVisitor visitor(operation, schema, r, output, scratch);
  visitor.Run(*op, ast::OperationTypeName(op->operationType));
  scratch.release();
  return output;
}

std::pair<ResponseVisitorOutput, Error> AnalyzeResponse(
    std::string_view operationName, const ast::Document& operation,
    const schema::SchemaDocument& schema, std::string_view body,
    const controlplane::RateLimitProfile* profile) {
  std::pair<ResponseVisitorOutput, Error> result;
  thread_local responseScratch scratch;
  // Cleared on every way out: the walk throws for fields the schema lacks.
  struct releaser {
    responseScratch& s;
    ~releaser() { s.release(); }
  } release{scratch};
  responseVisitor visitor(operation, schema, result.first, profile, scratch);
  visitor.Run(selectOperation(operation, operationName), body);
  return result;
}

void AppendJSON(json::Writer& w, const RequestVisitorOutput& v) {
  w.BeginObject();
  w.Key("OperationName").String(v.OperationName);
  w.Key("OperationType").String(v.OperationType);
  w.Key("DirectiveCount").Int(v.DirectiveCount);
  w.Key("Depth").Int(v.Depth);
  w.Key("Height").Int(v.Height);
  putMap(w, "TypeCounts", v.TypeCounts);
  putMap(w, "PathCounts", v.PathCounts);
  w.Key("RootLevelQueries").Int(v.RootLevelQueries);
  w.Key("RootLevelMutations").Int(v.RootLevelMutations);
  w.Key("AliasesCount").Int(v.AliasesCount);
  w.EndObject();
}

void AppendJSON(json::Writer& w, const ResponseVisitorOutput& v) {
  w.BeginObject();
  w.Key("Metric");
  controlplane::AppendJSON(w, v.Metric);
  w.Key("ErrorCount").Int(v.ErrorCount);
  w.EndObject();
}

}  // namespace tarvo::gql::analyze
