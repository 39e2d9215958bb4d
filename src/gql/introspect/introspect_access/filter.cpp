#include "gql/introspect/introspect_access/filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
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
  // Field names in byte order with their positions; made on first look-up.
  std::vector<std::pair<std::string_view, int>> byName;
  // A union's members found in the schema, in its order and sorted; made on
  // first use.
  bool membersReady = false;
  std::vector<int> members;
  std::vector<int> sortedMembers;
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
    bfsMark_.assign(types_.size(), 0);
    visitSlot_.assign(types_.size(), -1);
    roots_.assign(types_.size(), 0);
    markRoot(schema_.queryType, kQueryRoot);
    markRoot(schema_.mutationType, kMutationRoot);
    markRoot(schema_.subscriptionType, kSubscriptionRoot);
  }

  gi::Data Run() {
    collectDocumentSets();
    std::vector<std::pair<int, int>> roots;  // (step, root type)
    if (doc_.Operations) {
      for (const auto& [name, op] : *doc_.Operations) {
        if (!op || !op->SelectionSet) continue;
        int root = rootFor(name);
        if (root < 0) continue;
        roots.emplace_back(stepFor(root, op->SelectionSet), root);
      }
    }
    if (!walkEveryWay(roots)) walkEveryWayAtOnce();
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

  // ---- the walk ----
  //
  // A step of the walk is a type together with what applies to it: an
  // access set, no set at all, or a wildcard depth (below a wildcard the set
  // is not consulted). What a step adds to the result depends on the step
  // alone, and so do the steps it leads to; only whether it may enter a type
  // depends on the way it was reached, since a type is never entered a second
  // time on one way down. So each step is expanded once, and the walk keeps
  // per step the sets of types entered on the ways found to it.
  //
  // Of those sets only the least ones matter: a way that entered fewer types
  // may go on wherever one that entered more may, and no further. The walk
  // keeps each step's least sets and passes each new one on, which gives
  // exactly what following every way would give; a union whose members lead
  // back to it (exponentially many ways, but one least set per member) costs
  // a few steps per member.
  //
  // Whether a step is reached on some way that never repeats a type is as
  // hard to decide as finding a path with no repeated colour, for which no
  // polynomial method is known, and some access documents make the least
  // sets multiply. Past a bound of work the walk therefore keeps, per step,
  // only the types entered on every way found (the intersection of its
  // sets): a step leads on to a type unless every way there entered it, and
  // intersections shrink until none changes, which takes polynomial time.
  // The result then keeps whatever any way allows and may keep more: a step
  // reached along ways through different types may lead back to one of those
  // types, which only the other ways had entered.

  enum class StepKind : uint8_t { Set, NoSet, Wildcard };

  struct Step {
    int type = 0;
    // A union step stands for the members of union `type`, each with what
    // applies to it (kind, depth, set); it enters no type and adds nothing
    // itself, but spares every step that leads to the union a look at each
    // member.
    bool isUnion = false;
    SelectionSetRef unionSet;
    StepKind kind = StepKind::NoSet;
    int depth = 0;                      // Wildcard
    const SelectionSet* set = nullptr;  // Set
    bool reached = false;
    bool queued = false;
    std::vector<std::vector<int>> ways;  // least sets of types entered (sorted indices)
    std::vector<int> entered;            // the intersection, once the walk keeps only that
    std::vector<int> next;               // the steps this one leads to
  };

  struct StepKey {
    int type;
    StepKind kind;
    bool isUnion;
    int64_t what;  // the set's id or the depth
    bool operator==(const StepKey&) const = default;
  };
  struct StepKeyHash {
    size_t operator()(const StepKey& k) const noexcept {
      size_t h = std::hash<int64_t>()(k.what);
      h ^= (static_cast<size_t>(k.type) << 3 | static_cast<size_t>(k.kind) << 1 |
            static_cast<size_t>(k.isUnion)) *
           0x9E3779B97F4A7C15ull;
      return h;
    }
  };

  // Every selection set of the access document. A set made by merging
  // during the walk is none of these: it is known by its content, so that
  // merging the same sets again meets the same step instead of a new one
  // without end.
  void collectDocumentSets() {
    std::vector<const SelectionSet*> work;
    auto add = [&](const SelectionSetRef& s) {
      if (s && docSets_.insert(s.get()).second) work.push_back(s.get());
    };
    if (doc_.Operations) {
      for (const auto& [name, op] : *doc_.Operations) {
        if (op) add(op->SelectionSet);
      }
    }
    if (doc_.Types) {
      for (const auto& [name, type] : *doc_.Types) {
        if (type) add(type->SelectionSet);
      }
    }
    while (!work.empty()) {
      const SelectionSet* set = work.back();
      work.pop_back();
      for (const auto& [name, field] : set->Fields) {
        if (field) add(field->SelectionSet);
      }
    }
  }

  // The identity of a set: one per set of the document, one per content
  // for sets made by merging. Made without recursion.
  int64_t setId(const SelectionSet* set) {
    if (auto it = setIds_.find(set); it != setIds_.end()) return it->second;
    std::vector<const SelectionSet*>& work = idWork_;
    work.assign(1, set);
    while (!work.empty()) {
      const SelectionSet* top = work.back();
      if (setIds_.count(top)) {
        work.pop_back();
        continue;
      }
      if (docSets_.count(top)) {
        setIds_.emplace(top, nextSetId_++);
        work.pop_back();
        continue;
      }
      bool ready = true;
      for (const auto& [name, field] : top->Fields) {
        const SelectionSet* sub = field ? field->SelectionSet.get() : nullptr;
        if (sub && !setIds_.count(sub)) {
          work.push_back(sub);
          ready = false;
        }
      }
      if (!ready) continue;
      work.pop_back();
      auto [it, inserted] = byContent_.try_emplace(contentKey(*top), nextSetId_);
      if (inserted) ++nextSetId_;
      setIds_.emplace(top, it->second);
    }
    return setIds_.at(set);
  }

  // Everything of a set the walk reads: the wildcard depth, and per field
  // its name, arguments, own set and type entry.
  std::string contentKey(const SelectionSet& set) const {
    std::string key;
    auto putInt = [&key](int64_t n) { key.append(reinterpret_cast<const char*>(&n), sizeof n); };
    auto putText = [&](std::string_view t) {
      putInt(static_cast<int64_t>(t.size()));
      key.append(t);
    };
    putInt(set.FullSelection ? 1 : 0);
    putInt(set.FullSelection.value_or(0));
    for (const auto& [name, field] : set.Fields) {
      putText(name);
      if (!field) {
        putInt(-1);
        continue;
      }
      putInt(static_cast<int64_t>(field->Arguments.size()));
      for (const access::ArgumentDefinition& a : field->Arguments) {
        putText(a.Name);
        putText(a.InputType);
      }
      putInt(field->SelectionSet ? setIds_.at(field->SelectionSet.get()) : -1);
      putInt(field->TypeName ? 1 : 0);
      if (field->TypeName) putText(*field->TypeName);
    }
    return key;
  }

  // The step of type t with the set that leads there (of each member of
  // union t, for a union step).
  int stepFor(int t, const SelectionSetRef& set, bool isUnion = false) {
    StepKey key{t, StepKind::NoSet, isUnion, 0};
    if (set && set->FullSelection) {
      key = StepKey{t, StepKind::Wildcard, isUnion, *set->FullSelection};
    } else if (set) {
      key = StepKey{t, StepKind::Set, isUnion, setId(set.get())};
    }
    auto [it, inserted] = stepIds_.try_emplace(key, static_cast<int>(steps_.size()));
    if (inserted) {
      Step st;
      st.type = t;
      st.isUnion = isUnion;
      if (isUnion) st.unionSet = set;
      st.kind = key.kind;
      if (key.kind == StepKind::Wildcard) st.depth = static_cast<int>(key.what);
      if (key.kind == StepKind::Set) st.set = set.get();
      steps_.push_back(std::move(st));
    }
    // A merged set that was given an identity lives as long as the call, so
    // that no later set at its address takes that identity.
    if (key.kind == StepKind::Set && !docSets_.count(set.get())) keepAlive_.push_back(set);
    return it->second;
  }

  // Work the exact walk may spend (sets passed on, steps looked at, types
  // visited below wildcards) before it gives way to the intersections.
  static constexpr size_t kMaxExactWork = size_t{1} << 20;

  // Makes the step reached, expanding it the first time.
  void enter(int s) {
    if (steps_[s].reached) return;
    steps_[s].reached = true;
    expand(s);
  }

  // Adds `way` to the least sets of step s unless one of them is contained in
  // it; false when it is not added.
  bool addWay(int s, std::vector<int> way) {
    enter(s);
    std::vector<std::vector<int>>& ways = steps_[s].ways;
    work_ += ways.size();
    for (const std::vector<int>& w : ways) {
      if (std::includes(way.begin(), way.end(), w.begin(), w.end())) return false;
    }
    std::erase_if(ways, [&](const std::vector<int>& w) {
      return std::includes(w.begin(), w.end(), way.begin(), way.end());
    });
    ways.push_back(std::move(way));
    return true;
  }

  static std::vector<int> with(const std::vector<int>& way, int type) {
    std::vector<int> out;
    out.reserve(way.size() + 1);
    auto at = std::lower_bound(way.begin(), way.end(), type);
    out.insert(out.end(), way.begin(), at);
    out.push_back(type);
    out.insert(out.end(), at, way.end());
    return out;
  }

  // The exact walk; false when it ran out of work.
  bool walkEveryWay(const std::vector<std::pair<int, int>>& roots) {
    std::deque<std::pair<int, std::vector<int>>> queue;
    for (const auto& [step, type] : roots) {
      std::vector<int> way{type};
      if (addWay(step, way)) queue.emplace_back(step, std::move(way));
    }
    // Shorter ways first, so that a least set tends to come before the sets
    // it makes redundant.
    while (!queue.empty()) {
      auto [s, way] = std::move(queue.front());
      queue.pop_front();
      const std::vector<std::vector<int>>& ways = steps_[s].ways;
      if (std::find(ways.begin(), ways.end(), way) == ways.end()) continue;  // superseded
      work_ += 1 + steps_[s].next.size();
      if (work_ > kMaxExactWork) return false;
      for (size_t i = 0; i < steps_[s].next.size(); ++i) {
        const int n = steps_[s].next[i];
        std::vector<int> next;
        if (steps_[n].isUnion) {
          next = way;
        } else {
          const int t = steps_[n].type;
          if (std::binary_search(way.begin(), way.end(), t)) continue;
          next = with(way, t);
        }
        if (addWay(n, next)) queue.emplace_back(n, std::move(next));
      }
    }
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (!steps_[i].reached || steps_[i].isUnion || steps_[i].kind != StepKind::Wildcard ||
          steps_[i].depth < 0) {
        continue;
      }
      for (const std::vector<int>& way : steps_[i].ways) {
        work_ += wildcard(steps_[i].type, steps_[i].depth, way);
        if (work_ > kMaxExactWork) return false;
      }
    }
    return true;
  }

  // The walk by intersections, taking up where the exact walk stopped: what
  // that walk added stays, since this one adds at least as much.
  void walkEveryWayAtOnce() {
    for (size_t s = 0; s < steps_.size(); ++s) {
      Step& st = steps_[s];
      if (!st.reached) continue;
      st.entered = st.ways.front();
      for (const std::vector<int>& w : st.ways) intersectInto(st.entered, w);
      std::vector<std::vector<int>>().swap(st.ways);
      st.queued = true;
      queue_.push_back(static_cast<int>(s));
    }
    settle();
    for (const Step& st : steps_) {
      if (st.reached && !st.isUnion && st.kind == StepKind::Wildcard && st.depth >= 0) {
        wildcard(st.type, st.depth, st.entered);
      }
    }
  }

  static void intersectInto(std::vector<int>& into, const std::vector<int>& other) {
    std::vector<int> both;
    std::set_intersection(into.begin(), into.end(), other.begin(), other.end(),
                          std::back_inserter(both));
    into.swap(both);
  }

  // Records one more way to step s, `way` being the types entered on it.
  void reach(int s, std::vector<int> way) {
    const bool first = !steps_[s].reached;
    enter(s);
    Step& st = steps_[s];
    if (first) {
      st.entered = std::move(way);
    } else {
      const size_t before = st.entered.size();
      intersectInto(st.entered, way);
      if (st.entered.size() == before) return;
    }
    if (!st.queued) {
      st.queued = true;
      queue_.push_back(s);
    }
  }

  // Passes each changed step's intersection on until none changes.
  void settle() {
    std::vector<int> entered;
    while (!queue_.empty()) {
      const int s = queue_.back();
      queue_.pop_back();
      steps_[s].queued = false;
      entered = steps_[s].entered;
      for (size_t i = 0; i < steps_[s].next.size(); ++i) {
        const int n = steps_[s].next[i];
        if (steps_[n].isUnion) {
          reach(n, entered);
          continue;
        }
        const int t = steps_[n].type;
        if (std::binary_search(entered.begin(), entered.end(), t)) continue;
        reach(n, with(entered, t));
      }
    }
  }

  // What a step adds to the result, and where it leads; run once per step.
  void expand(int s) {
    const int t = steps_[s].type;
    if (steps_[s].isUnion) {
      std::vector<int> next;
      const SelectionSetRef set = steps_[s].unionSet;
      for (int m : members(t)) next.push_back(stepFor(m, set));
      steps_[s].next = std::move(next);
      return;
    }
    const StepKind kind = steps_[s].kind;
    const gi::FullType& type = types_[t];
    const size_t nFields = type.fields ? type.fields->size() : 0;
    if (kind == StepKind::Wildcard) {
      // A negative depth allows nothing below the field that leads here: the
      // type is listed without fields rather than left for the closure to
      // add whole. Other depths are applied once every way here is known.
      if (steps_[s].depth < 0) {
        std::vector<FieldSel> none(nFields);
        addVersion(t, &none);
      }
      return;
    }
    std::vector<FieldSel> kept(nFields);
    if (kind == StepKind::NoSet) {
      addVersion(t, &kept);
      return;
    }
    const SelectionSet& set = *steps_[s].set;

    // What each kept field leads to, in field order: its type, or the
    // members of its union, with the field's set.
    struct Lead {
      int type;
      SelectionSetRef set;
      bool isUnion;
    };
    std::vector<Lead> leads;
    const TypeFacts& f = facts(t);
    for (const auto& [name, accessField] : set.Fields) {
      if (!accessField) continue;
      const int i = fieldIndex(t, name);
      if (i < 0) continue;
      const gi::Field& field = (*type.fields)[i];
      SelectionSetRef sub = accessField->SelectionSet;
      if (!sub && accessField->TypeName) {
        if (const access::TypeDefinition* td = doc_.FindType(*accessField->TypeName)) {
          sub = td->SelectionSet;
        }
      }
      const int c = f.fieldType[i];
      if (c >= 0) {
        const gi::FullType& target = types_[c];
        if (target.kind == gi::Kind::Union) {
          if (target.possibleTypes) leads.push_back({c, std::move(sub), true});
        } else {
          leads.push_back({c, std::move(sub), false});
        }
      }
      kept[i].kept = true;
      filterArguments(*accessField, field, kept[i]);
    }
    addVersion(t, &kept);
    steps_[s].next = visitsOf(leads);
  }

  // The steps that leads go to. Each type is visited once, with the merge of
  // the sets that lead there in the order met. A union visited this way as
  // a whole is one union step, instead of one visit per member at every
  // step that leads to it.
  template <class Lead>
  std::vector<int> visitsOf(const std::vector<Lead>& leads) {
    struct Visit {
      int type;
      SelectionSetRef set;
      int notes = 1;
      bool viaUnion = false;
    };
    std::vector<Visit> visits;
    auto note = [&](int c, const SelectionSetRef& sub) {
      if (visitSlot_[c] >= 0) {
        Visit& v = visits[visitSlot_[c]];
        v.set = access::MergeSelectionSet(v.set, sub);
        ++v.notes;
        return;
      }
      visitSlot_[c] = static_cast<int>(visits.size());
      visits.push_back({c, sub});
    };
    std::vector<int> next;
    const Lead* onlyUnion = nullptr;
    size_t unionCount = 0;
    for (const Lead& l : leads) {
      if (l.isUnion) {
        ++unionCount;
        onlyUnion = &l;
      }
    }
    // With one union whose members no other field leads to, no member's set
    // is merged with another, and the members need no visit of their own.
    bool whole = unionCount == 1;
    if (whole) {
      members(onlyUnion->type);
      const std::vector<int>& sorted = facts_[onlyUnion->type].sortedMembers;
      for (const Lead& l : leads) {
        if (!l.isUnion && std::binary_search(sorted.begin(), sorted.end(), l.type)) whole = false;
      }
    }
    // Otherwise every member is noted in turn; a union none of whose members
    // is met elsewhere still becomes one step.
    struct Group {
      const Lead* lead;
      size_t from;
      size_t to;
    };
    std::vector<Group> groups;
    for (const Lead& l : leads) {
      if (!l.isUnion) {
        note(l.type, l.set);
      } else if (whole) {
        next.push_back(stepFor(l.type, l.set, true));
      } else {
        const size_t from = visits.size();
        bool fresh = true;
        for (int m : members(l.type)) {
          fresh = fresh && visitSlot_[m] < 0;
          note(m, l.set);
        }
        if (fresh) groups.push_back({&l, from, visits.size()});
      }
    }
    for (const Group& g : groups) {
      bool alone = true;
      for (size_t i = g.from; i < g.to && alone; ++i) alone = visits[i].notes == 1;
      if (!alone) continue;
      for (size_t i = g.from; i < g.to; ++i) visits[i].viaUnion = true;
      next.push_back(stepFor(g.lead->type, g.lead->set, true));
    }
    for (const Visit& v : visits) {
      visitSlot_[v.type] = -1;
      if (!v.viaUnion) next.push_back(stepFor(v.type, v.set));
    }
    return next;
  }

  // The members of union u found in the schema.
  const std::vector<int>& members(int u) {
    TypeFacts& f = facts_[u];
    if (!f.membersReady) {
      f.membersReady = true;
      if (types_[u].possibleTypes) {
        for (const gi::TypeRef& member : *types_[u].possibleTypes) {
          const int m = find(member);
          if (m >= 0) f.members.push_back(m);
        }
      }
      f.sortedMembers = f.members;
      std::sort(f.sortedMembers.begin(), f.sortedMembers.end());
    }
    return f.members;
  }

  // The position of type t's field with that name, or -1.
  int fieldIndex(int t, std::string_view name) {
    TypeFacts& f = facts_[t];
    const gi::FullType& type = types_[t];
    if (!type.fields) return -1;
    if (f.byName.empty() && !type.fields->empty()) {
      f.byName.reserve(type.fields->size());
      for (size_t i = 0; i < type.fields->size(); ++i) {
        f.byName.emplace_back((*type.fields)[i].name, static_cast<int>(i));
      }
      // Stable: with repeated names the first field answers, as a scan would.
      std::stable_sort(f.byName.begin(), f.byName.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    auto it = std::lower_bound(f.byName.begin(), f.byName.end(), name,
                               [](const auto& e, std::string_view n) { return e.first < n; });
    if (it == f.byName.end() || it->first != name) return -1;
    return it->second;
  }

  // A wildcard of `depth` on type `start`, with the types entered on every
  // way there barred. What the walk would add along every path below the
  // wildcard is what a breadth-first search adds: a type at distance k from
  // the start gets every field when k < depth and only its scalar and enum
  // fields when k == depth, and a shortest path never repeats a type.
  // Returns the number of types visited.
  size_t wildcard(int start, int depth, const std::vector<int>& barred) {
    size_t visited = 0;
    ++bfsStamp_;
    for (int b : barred) bfsMark_[b] = bfsStamp_;
    std::deque<std::pair<int, int>> queue{{start, 0}};
    bfsMark_[start] = bfsStamp_;
    while (!queue.empty()) {
      auto [u, k] = queue.front();
      queue.pop_front();
      ++visited;
      if (k < depth) {
        addVersion(u, nullptr);
        for (int c : facts(u).children) {
          if (bfsMark_[c] == bfsStamp_) continue;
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
    return visited;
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
          // The field with only the arguments the caller may see.
          gi::Field copy = f;
          copy.args.clear();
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
  std::vector<uint32_t> bfsMark_;
  uint32_t bfsStamp_ = 0;
  std::vector<int> visitSlot_;  // per type: its position among a step's visits, or -1
  std::unordered_set<const SelectionSet*> docSets_;
  std::unordered_map<const SelectionSet*, int64_t> setIds_;
  std::unordered_map<std::string, int64_t> byContent_;
  int64_t nextSetId_ = 0;
  std::vector<const SelectionSet*> idWork_;
  std::vector<Step> steps_;
  std::unordered_map<StepKey, int, StepKeyHash> stepIds_;
  std::vector<int> queue_;
  size_t work_ = 0;  // spent by the exact walk
  struct PairHash {
    size_t operator()(const std::pair<int, const SelectionSet*>& p) const noexcept {
      return std::hash<const void*>()(p.second) * 31 + static_cast<size_t>(p.first);
    }
  };
  std::unordered_set<std::pair<int, const SelectionSet*>, PairHash> inputMemo_;
  // Merged sets live as long as the call, so that no identity meets a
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
