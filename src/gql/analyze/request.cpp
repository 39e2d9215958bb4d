// Request analysis: one walk of the operation the server is to run, for its
// shape (depth, height, directives, aliases, root fields) and the types and
// paths it selects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gql/analyze/analyze.h"
#include "gql/analyze/internal.h"
#include "libs/log/log.h"

namespace tarvo::gql::analyze {
namespace {

using namespace internal;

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
      const int cmp = compareKeys(name, pathNodes_[c].name);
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
              [](const auto& a, const auto& b) { return compareKeys(a.first, b.first) < 0; });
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

}  // namespace tarvo::gql::analyze
