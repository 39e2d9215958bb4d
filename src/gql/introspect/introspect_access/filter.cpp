#include "gql/introspect/introspect_access/filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gql/access/access_parser/parser.h"
#include "libs/log/log.h"

namespace tarvo::introspect {
namespace {

namespace gi = gql::introspection;
using access::AccessDocument;
using access::SelectionSet;
using access::SelectionSetRef;

// Types are identified by kind and name together, so a reference to an
// object never finds an input object of the same name.
struct TypeKey {
  gi::Kind kind;
  std::string_view name;
  bool operator==(const TypeKey&) const = default;
};

struct TypeKeyHash {
  size_t operator()(const TypeKey& k) const noexcept {
    return std::hash<std::string_view>()(k.name) * 31 + static_cast<size_t>(k.kind);
  }
};

bool isPrimitive(const gi::TypeRef& ref) {
  gi::Kind k = ref.Named().kind;
  return k == gi::Kind::Scalar || k == gi::Kind::Enum;
}

// What the result keeps of one field: the field itself and either every
// argument or those marked.
struct FieldSel {
  bool kept = false;
  bool allArgs = false;
  std::vector<bool> args;
};

// The result's form of one type: the union of every reduced form the walk
// produced for it, or the unfiltered type when it was only referred to.
struct TypeState {
  bool inResult = false;
  bool unfiltered = false;
  bool allFields = false;         // a form with every field was added
  std::vector<FieldSel> fields;   // sized on first use
  std::vector<bool> inputFields;  // sized on first use
  std::vector<bool> interfaces;   // sized on first use
};

// Facts about an unfiltered type that the walk needs more than once; made on
// first use so that a call pays only for the types it reaches.
struct TypeFacts {
  bool ready = false;
  std::vector<int> fieldType;  // per field: index of its named type, or -1
  std::vector<int> children;   // distinct non-primitive field types, in field order
  // Per interface: the fields of this type an implementation needs, or
  // nullopt when this type cannot implement it at all.
  std::vector<std::optional<std::vector<int>>> interfaceNeeds;
};

enum RootBit : uint8_t { kQueryRoot = 1, kMutationRoot = 2, kSubscriptionRoot = 4 };

class SchemaFilter {
 public:
  SchemaFilter(const gi::Data& data, const AccessDocument& doc)
      : schema_(data.schema), doc_(doc), types_(schema_.types) {
    byKey_.reserve(types_.size() * 2);
    for (size_t i = 0; i < types_.size(); ++i) {
      byKey_.try_emplace(TypeKey{types_[i].kind, types_[i].name}, static_cast<int>(i));
    }
    state_.resize(types_.size());
    facts_.resize(types_.size());
    onPath_.assign(types_.size(), 0);
    bfsMark_.assign(types_.size(), 0);
    roots_.assign(types_.size(), 0);
    markRoot(schema_.queryType, kQueryRoot);
    markRoot(schema_.mutationType, kMutationRoot);
    markRoot(schema_.subscriptionType, kSubscriptionRoot);
  }

  gi::Data Run() {
    if (doc_.Operations) {
      for (const auto& [name, op] : *doc_.Operations) {
        if (!op || !op->SelectionSet) continue;
        int root = rootFor(name);
        if (root < 0) continue;
        const SelectionSet* set = op->SelectionSet.get();
        std::vector<int> path{root};
        ++onPath_[root];
        filterNested(root, set, set->FullSelection, path);
        --onPath_[root];
      }
    }
    addNestedTypes();
    return build();
  }

 private:
  void markRoot(const std::optional<gi::RootType>& root, RootBit bit) {
    if (!root) return;
    int i = find(gi::Kind::Object, root->name);
    if (i >= 0) roots_[i] |= bit;
  }

  // The schema's root type for an operation entry; entries named after no
  // operation type apply to nothing.
  int rootFor(std::string_view operation) const {
    const std::optional<gi::RootType>* root = nullptr;
    if (operation == "query") {
      root = &schema_.queryType;
    } else if (operation == "mutation") {
      root = &schema_.mutationType;
    } else if (operation == "subscription") {
      root = &schema_.subscriptionType;
    }
    if (!root || !*root) return -1;
    return find(gi::Kind::Object, (*root)->name);
  }

  int find(gi::Kind kind, std::string_view name) const {
    auto it = byKey_.find(TypeKey{kind, name});
    return it == byKey_.end() ? -1 : it->second;
  }

  int find(const gi::TypeRef& ref) const {
    const gi::TypeRef& named = ref.Named();
    if (!named.name) return -1;
    return find(named.kind, *named.name);
  }

  const TypeFacts& facts(int t) {
    TypeFacts& f = facts_[t];
    if (f.ready) return f;
    f.ready = true;
    const gi::FullType& type = types_[t];
    if (type.fields) {
      f.fieldType.reserve(type.fields->size());
      for (const gi::Field& field : *type.fields) {
        int c = find(field.type);
        f.fieldType.push_back(c);
        if (c >= 0 && !isPrimitive(field.type) &&
            std::find(f.children.begin(), f.children.end(), c) == f.children.end()) {
          f.children.push_back(c);
        }
      }
    }
    if (type.interfaces) {
      for (const gi::TypeRef& ref : *type.interfaces) f.interfaceNeeds.push_back(needs(t, ref));
    }
    return f;
  }

  // The fields of type t that must be kept for t to implement the interface:
  // one of the same name and the same named type per interface field.
  std::optional<std::vector<int>> needs(int t, const gi::TypeRef& ref) const {
    int i = find(ref);
    if (i < 0 || !types_[i].fields) return std::nullopt;
    const auto& own = types_[t].fields;
    std::vector<int> out;
    for (const gi::Field& want : *types_[i].fields) {
      const gi::TypeRef& wantType = want.type.Named();
      int found = -1;
      if (own) {
        for (size_t j = 0; j < own->size(); ++j) {
          const gi::Field& have = (*own)[j];
          const gi::TypeRef& haveType = have.type.Named();
          if (have.name == want.name && haveType.kind == wantType.kind &&
              haveType.name == wantType.name) {
            found = static_cast<int>(j);
            break;
          }
        }
      }
      if (found < 0) return std::nullopt;
      out.push_back(found);
    }
    return out;
  }

  TypeState& touch(int t) {
    TypeState& s = state_[t];
    const gi::FullType& type = types_[t];
    if (s.fields.empty() && type.fields) s.fields.resize(type.fields->size());
    if (s.interfaces.empty() && type.interfaces) s.interfaces.resize(type.interfaces->size());
    if (s.inputFields.empty() && type.inputFields) s.inputFields.resize(type.inputFields->size());
    return s;
  }

  // Adds one reduced form of type t: `kept` holds its fields (null: every
  // field with every argument). A root type's form without fields is left
  // out, and with fields it names the result's root.
  void addVersion(int t, const std::vector<FieldSel>* kept) {
    if (!kept && state_[t].allFields) return;
    const gi::FullType& type = types_[t];
    size_t nFields = type.fields ? type.fields->size() : 0;
    bool hasFields = false;
    if (kept) {
      for (const FieldSel& f : *kept) hasFields = hasFields || f.kept;
    } else {
      hasFields = nFields > 0;
    }
    if (roots_[t]) {
      if (!hasFields) return;
      if (roots_[t] & kQueryRoot) queryRoot_ = true;
      if (roots_[t] & kMutationRoot) mutationRoot_ = true;
      if (roots_[t] & kSubscriptionRoot) subscriptionRoot_ = true;
    }
    TypeState& s = touch(t);
    s.inResult = true;
    if (!kept) s.allFields = true;
    for (size_t i = 0; i < nFields; ++i) {
      FieldSel& into = s.fields[i];
      if (!kept) {
        into.kept = into.allArgs = true;
        continue;
      }
      const FieldSel& from = (*kept)[i];
      if (!from.kept) continue;
      into.kept = true;
      if (from.allArgs) {
        into.allArgs = true;
      } else if (!into.allArgs) {
        if (into.args.size() < from.args.size()) into.args.resize(from.args.size());
        for (size_t a = 0; a < from.args.size(); ++a) {
          if (from.args[a]) into.args[a] = true;
        }
      }
    }
    const TypeFacts& f = facts(t);
    for (size_t j = 0; j < f.interfaceNeeds.size(); ++j) {
      if (s.interfaces[j] || !f.interfaceNeeds[j]) continue;
      bool covered = true;
      for (int need : *f.interfaceNeeds[j]) {
        if (kept && !(*kept)[need].kept) {
          covered = false;
          break;
        }
      }
      if (covered) s.interfaces[j] = true;
    }
  }

  // A key for "this walk step was already taken": the type, the set, the
  // depth and the types entered on the way (order does not matter to the
  // outcome, only which ones).
  std::string memoKey(int t, const void* set, std::optional<int> depth,
                      const std::vector<int>& path) {
    scratch_.assign(path.begin(), path.end());
    std::sort(scratch_.begin(), scratch_.end());
    std::string key;
    key.reserve(24 + scratch_.size() * sizeof(int));
    auto put = [&key](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
    auto ptr = reinterpret_cast<uintptr_t>(set);
    int d = depth.value_or(INT32_MIN);
    put(&t, sizeof t);
    put(&ptr, sizeof ptr);
    put(&d, sizeof d);
    put(scratch_.data(), scratch_.size() * sizeof(int));
    return key;
  }

  // One step of the walk: type t (the last entry of path) with the access
  // set and the wildcard depth that apply to it.
  void filterNested(int t, const SelectionSet* set, std::optional<int> depth,
                    std::vector<int>& path) {
    // Entering a type that is already on the path adds nothing.
    if (onPath_[t] > 1) return;
    // Below a wildcard the set is not consulted, so it is no part of the key.
    if (!memo_.insert(memoKey(t, depth ? nullptr : set, depth, path)).second) return;
    const gi::FullType& type = types_[t];
    size_t nFields = type.fields ? type.fields->size() : 0;
    if (depth) {
      // A negative depth allows nothing below the field that leads here: the
      // type is listed without fields rather than left for the closure to
      // add whole.
      if (*depth < 0) {
        std::vector<FieldSel> none(nFields);
        addVersion(t, &none);
        return;
      }
      wildcard(t, *depth);
      return;
    }
    std::vector<FieldSel> kept(nFields);
    if (!set) {
      addVersion(t, &kept);
      return;
    }

    // Types to visit next, each with the union of the sets that lead there.
    struct Visit {
      int type;
      SelectionSetRef set;
    };
    std::vector<Visit> visits;
    auto note = [&](int c, const SelectionSetRef& sub) {
      for (Visit& v : visits) {
        if (v.type == c) {
          v.set = access::MergeSelectionSet(v.set, sub);
          keepAlive_.push_back(v.set);
          return;
        }
      }
      visits.push_back({c, sub});
    };
    const TypeFacts& f = facts(t);
    for (const auto& [name, accessField] : set->Fields) {
      if (!accessField) continue;
      for (size_t i = 0; i < nFields; ++i) {
        const gi::Field& field = (*type.fields)[i];
        if (field.name != name) continue;
        SelectionSetRef sub = accessField->SelectionSet;
        if (!sub && accessField->TypeName) {
          if (const access::TypeDefinition* td = doc_.FindType(*accessField->TypeName)) {
            sub = td->SelectionSet;
          }
        }
        int c = f.fieldType[i];
        if (c >= 0) {
          const gi::FullType& target = types_[c];
          if (target.kind == gi::Kind::Union) {
            if (target.possibleTypes) {
              for (const gi::TypeRef& member : *target.possibleTypes) {
                int m = find(member);
                if (m >= 0) note(m, sub);
              }
            }
          } else {
            note(c, sub);
          }
        }
        kept[i].kept = true;
        filterArguments(*accessField, field, kept[i]);
      }
    }
    addVersion(t, &kept);
    for (const Visit& v : visits) {
      path.push_back(v.type);
      ++onPath_[v.type];
      const SelectionSet* s = v.set.get();
      filterNested(v.type, s, s ? s->FullSelection : std::nullopt, path);
      --onPath_[v.type];
      path.pop_back();
    }
  }

  // A wildcard of `depth` on type t, with the types of the path barred. The
  // union of what the walk would add along every path below the wildcard is
  // what a breadth-first search adds: a type at distance k from t gets every
  // field when k < depth and only its scalar and enum fields when k ==
  // depth, and a shortest path never repeats a type.
  void wildcard(int start, int depth) {
    ++bfsStamp_;
    std::deque<std::pair<int, int>> queue{{start, 0}};
    bfsMark_[start] = bfsStamp_;
    while (!queue.empty()) {
      auto [u, k] = queue.front();
      queue.pop_front();
      if (k < depth) {
        addVersion(u, nullptr);
        for (int c : facts(u).children) {
          if (onPath_[c] || bfsMark_[c] == bfsStamp_) continue;
          bfsMark_[c] = bfsStamp_;
          queue.emplace_back(c, k + 1);
        }
      } else {
        const gi::FullType& type = types_[u];
        std::vector<FieldSel> kept(type.fields ? type.fields->size() : 0);
        for (size_t i = 0; i < kept.size(); ++i) {
          if (isPrimitive((*type.fields)[i].type)) kept[i].kept = kept[i].allArgs = true;
        }
        addVersion(u, &kept);
      }
    }
  }

  void filterArguments(const access::Field& accessField, const gi::Field& field, FieldSel& sel) {
    if (accessField.Arguments.empty()) {
      sel.allArgs = true;
      return;
    }
    sel.args.assign(field.args.size(), false);
    for (size_t a = 0; a < field.args.size(); ++a) {
      const gi::InputValue& arg = field.args[a];
      const access::ArgumentDefinition* listed = nullptr;
      for (const access::ArgumentDefinition& d : accessField.Arguments) {
        if (d.Name == arg.name) {
          listed = &d;
          break;
        }
      }
      if (!listed) continue;
      sel.args[a] = true;
      const access::InputDefinition* input = doc_.FindInput(listed->InputType);
      if (!input) {
        log::Debug().Str("name", listed->InputType).Msg("Input not found in access file");
        continue;
      }
      int t = find(arg.type);
      if (t < 0) {
        log::Debug().Str("name", arg.name).Msg("Input not found in schema");
        continue;
      }
      filterNestedArguments(input->SelectionSet.get(), t);
    }
  }

  // Keeps the input fields of type t that the set lists, and below them
  // what their own sets list. A type that keeps no input field is not
  // added here.
  void filterNestedArguments(const SelectionSet* set, int t) {
    if (!inputMemo_.insert({t, set}).second) return;
    const gi::FullType& type = types_[t];
    if (!set || !type.inputFields) return;
    std::vector<bool> kept(type.inputFields->size());
    bool any = false;
    for (const auto& [name, accessField] : set->Fields) {
      if (!accessField) continue;
      for (size_t i = 0; i < kept.size(); ++i) {
        const gi::InputValue& field = (*type.inputFields)[i];
        if (field.name != name) continue;
        kept[i] = any = true;
        if (accessField->SelectionSet) {
          int c = find(field.type);
          if (c >= 0) filterNestedArguments(accessField->SelectionSet.get(), c);
        }
      }
    }
    if (!any) return;
    TypeState& s = touch(t);
    s.inResult = true;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i]) s.inputFields[i] = true;
    }
  }

  // Every type that a kept part refers to and that the walk did not reach
  // is added whole, and so on until nothing is missing. Members of unions
  // and implementations of interfaces are not followed.
  void addNestedTypes() {
    std::vector<int> work;
    for (size_t t = 0; t < types_.size(); ++t) {
      if (state_[t].inResult) work.push_back(static_cast<int>(t));
    }
    auto need = [&](const gi::TypeRef& ref) {
      int c = find(ref);
      if (c < 0 || state_[c].inResult) return;
      TypeState& s = state_[c];
      s.inResult = s.unfiltered = true;
      work.push_back(c);
    };
    while (!work.empty()) {
      int t = work.back();
      work.pop_back();
      const gi::FullType& type = types_[t];
      const TypeState& s = state_[t];
      if (type.inputFields) {
        for (size_t i = 0; i < type.inputFields->size(); ++i) {
          if (s.unfiltered || s.inputFields[i]) need((*type.inputFields)[i].type);
        }
      }
      if (type.fields) {
        for (size_t i = 0; i < type.fields->size(); ++i) {
          if (!s.unfiltered && !s.fields[i].kept) continue;
          const gi::Field& field = (*type.fields)[i];
          need(field.type);
          for (size_t a = 0; a < field.args.size(); ++a) {
            if (s.unfiltered || s.fields[i].allArgs ||
                (a < s.fields[i].args.size() && s.fields[i].args[a])) {
              need(field.args[a].type);
            }
          }
        }
      }
      if (type.interfaces) {
        for (size_t i = 0; i < type.interfaces->size(); ++i) {
          if (s.unfiltered || s.interfaces[i]) need((*type.interfaces)[i]);
        }
      }
    }
  }

  bool listed(const gi::TypeRef& ref) const {
    int c = find(ref);
    return c >= 0 && state_[c].inResult;
  }

  gi::FullType buildType(int t) const {
    const gi::FullType& src = types_[t];
    const TypeState& s = state_[t];
    gi::FullType out;
    out.kind = src.kind;
    out.name = src.name;
    out.description = src.description;
    out.specifiedByURL = src.specifiedByURL;
    out.enumValues = src.enumValues;
    if (src.fields) {
      if (s.unfiltered) {
        out.fields = src.fields;
      } else {
        out.fields.emplace();
        for (size_t i = 0; i < src.fields->size(); ++i) {
          const FieldSel& sel = s.fields[i];
          if (!sel.kept) continue;
          const gi::Field& f = (*src.fields)[i];
          if (sel.allArgs) {
            out.fields->push_back(f);
            continue;
          }
          gi::Field copy;
          copy.name = f.name;
          copy.description = f.description;
          copy.type = f.type;
          copy.isDeprecated = f.isDeprecated;
          copy.deprecationReason = f.deprecationReason;
          for (size_t a = 0; a < f.args.size(); ++a) {
            if (a < sel.args.size() && sel.args[a]) copy.args.push_back(f.args[a]);
          }
          out.fields->push_back(std::move(copy));
        }
      }
    }
    if (src.inputFields) {
      if (s.unfiltered) {
        out.inputFields = src.inputFields;
      } else {
        out.inputFields.emplace();
        for (size_t i = 0; i < src.inputFields->size(); ++i) {
          if (s.inputFields[i]) out.inputFields->push_back((*src.inputFields)[i]);
        }
      }
    }
    if (src.interfaces) {
      out.interfaces.emplace();
      for (size_t i = 0; i < src.interfaces->size(); ++i) {
        if (s.unfiltered || s.interfaces[i]) out.interfaces->push_back((*src.interfaces)[i]);
      }
    }
    if (src.possibleTypes) {
      out.possibleTypes.emplace();
      for (const gi::TypeRef& ref : *src.possibleTypes) {
        if (listed(ref)) out.possibleTypes->push_back(ref);
      }
    }
    return out;
  }

  gi::Data build() const {
    gi::Data out;
    gi::Schema& schema = out.schema;
    if (queryRoot_) schema.queryType = schema_.queryType;
    if (mutationRoot_) schema.mutationType = schema_.mutationType;
    if (subscriptionRoot_) schema.subscriptionType = schema_.subscriptionType;
    for (size_t t = 0; t < types_.size(); ++t) {
      if (state_[t].inResult) schema.types.push_back(buildType(static_cast<int>(t)));
    }
    schema.directives.reserve(schema_.directives.size());
    for (const gi::Directive& d : schema_.directives) {
      gi::Directive copy;
      copy.name = d.name;
      copy.description = d.description;
      copy.isRepeatable = d.isRepeatable;
      copy.locations = d.locations;
      for (const gi::InputValue& arg : d.args) {
        if (listed(arg.type)) copy.args.push_back(arg);
      }
      schema.directives.push_back(std::move(copy));
    }
    return out;
  }

  const gi::Schema& schema_;
  const AccessDocument& doc_;
  const std::vector<gi::FullType>& types_;
  std::unordered_map<TypeKey, int, TypeKeyHash> byKey_;
  std::vector<TypeState> state_;
  std::vector<TypeFacts> facts_;
  std::vector<uint8_t> roots_;
  std::vector<int> onPath_;
  std::vector<uint32_t> bfsMark_;
  uint32_t bfsStamp_ = 0;
  std::unordered_set<std::string> memo_;
  std::vector<int> scratch_;
  struct PairHash {
    size_t operator()(const std::pair<int, const SelectionSet*>& p) const noexcept {
      return std::hash<const void*>()(p.second) * 31 + static_cast<size_t>(p.first);
    }
  };
  std::unordered_set<std::pair<int, const SelectionSet*>, PairHash> inputMemo_;
  // Merged sets live as long as the call, so that the memo never meets a
  // reused address.
  std::vector<SelectionSetRef> keepAlive_;
  bool queryRoot_ = false;
  bool mutationRoot_ = false;
  bool subscriptionRoot_ = false;
};

}  // namespace

Result<std::optional<gi::Data>> FilterSchemaAccessDoc(const gi::Data* data,
                                                      const access::AccessDocument* doc) {
  if (!data) return std::optional<gi::Data>();
  if (!doc) return ErrInvalidAccessDoc;
  return std::optional<gi::Data>(SchemaFilter(*data, *doc).Run());
}

Result<gi::Data> FilterWithAccessSources(const gi::Data& data,
                                         const std::vector<access::Source>& sources) {
  access::ParseResult parsed = access::Parse(sources);
  if (parsed.Error) return parsed.Error->ToError();
  if (!parsed.Document) return ErrInvalidAccessDoc;
  Result<std::optional<gi::Data>> r = FilterSchemaAccessDoc(&data, &*parsed.Document);
  if (!r) return r.error();
  return std::move(**r);
}

}  // namespace tarvo::introspect
