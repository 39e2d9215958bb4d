// The GraphQL document model: an arena with one table per node kind.
//
// Nodes refer to each other by 32-bit indices (Ref) into the tables of the
// same Document. Lists of children (selections, arguments, directives, ...)
// are RefLists: a [begin, begin+count) window into the document's shared
// `refs` table, so a node never owns heap memory and a reset document keeps
// all its capacity for the next parse.
//
// Lifetime of texts: names and literal contents are string_views. Views made
// by the parser point into the source text passed to Parse (the caller keeps
// it alive as long as the document is used); views made by code that edits the
// document (Document::Intern) point into the document's own string storage,
// which lives until Reset().
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvo::gql::ast {

using Ref = uint32_t;
inline constexpr Ref kNone = UINT32_MAX;

// A window into Document::refs.
struct RefList {
  uint32_t begin = 0;
  uint32_t count = 0;
  bool empty() const { return count == 0; }
};

// 1-based line and column of the node's first token; 0 when unknown
// (nodes created by code).
struct Loc {
  uint32_t line = 0;
  uint32_t column = 0;
};

enum class OperationType : uint8_t { Unknown = 0, Query = 1, Mutation = 2, Subscription = 3 };

// "query", "mutation", "subscription" (empty for Unknown).
std::string_view OperationTypeName(OperationType t);

// The kinds of an operation's structure, in the order the walkers visit
// children; the walkers' visitor interfaces are made from this list.
#define TARVO_GQL_STRUCTURE_KINDS(X) \
  X(OperationDefinition)             \
  X(FragmentDefinition)              \
  X(VariableDefinition)              \
  X(SelectionSet)                    \
  X(Field)                           \
  X(FragmentSpread)                  \
  X(InlineFragment)                  \
  X(Directive)                       \
  X(Argument)

// Every kind of node, once. Expanded for names and debug output.
#define TARVO_GQL_NODE_KINDS(X)  \
  TARVO_GQL_STRUCTURE_KINDS(X)   \
  X(Value)                       \
  X(ObjectField)                 \
  X(Type)                        \
  X(SchemaDefinition)            \
  X(RootOperationTypeDefinition) \
  X(TypeDefinition)              \
  X(FieldDefinition)             \
  X(InputValueDefinition)        \
  X(EnumValueDefinition)         \
  X(DirectiveDefinition)

enum class NodeKind : uint8_t {
#define TARVO_GQL_ENUM(name) name,
  TARVO_GQL_NODE_KINDS(TARVO_GQL_ENUM)
#undef TARVO_GQL_ENUM
      Unknown
};

std::string_view NodeKindName(NodeKind k);

struct Node {
  NodeKind kind = NodeKind::Unknown;
  Ref ref = kNone;
  bool operator==(const Node&) const = default;
};

// ---- Executable definitions ----

struct OperationDefinition {
  OperationType operationType = OperationType::Unknown;
  std::string_view name;  // empty for an anonymous operation
  RefList variables;      // VariableDefinition refs
  RefList directives;     // Directive refs
  Ref selectionSet = kNone;
  Loc loc;
};

struct FragmentDefinition {
  std::string_view name;
  Ref typeCondition = kNone;  // Type ref (a named type)
  RefList directives;
  Ref selectionSet = kNone;
  Loc loc;
};

struct VariableDefinition {
  std::string_view name;  // without the "$"
  Ref type = kNone;
  Ref defaultValue = kNone;  // Value ref
  RefList directives;
  Loc loc;
};

struct SelectionSet {
  RefList selections;  // refs into Document::selections
  Loc loc;
};

enum class SelectionKind : uint8_t { Field, FragmentSpread, InlineFragment };

// A selection of a selection set: its kind and the ref into that kind's table.
struct Selection {
  SelectionKind kind = SelectionKind::Field;
  Ref ref = kNone;
};

struct Field {
  std::string_view alias;  // empty when no alias is written
  std::string_view name;
  RefList arguments;  // Argument refs
  RefList directives;
  Ref selectionSet = kNone;
  Loc loc;
  bool hasAlias() const { return !alias.empty(); }
  std::string_view aliasOrName() const { return alias.empty() ? name : alias; }
};

struct FragmentSpread {
  std::string_view name;
  RefList directives;
  Loc loc;
};

struct InlineFragment {
  Ref typeCondition = kNone;  // Type ref, kNone when absent
  RefList directives;
  Ref selectionSet = kNone;
  Loc loc;
};

struct Directive {
  std::string_view name;  // without the "@"
  RefList arguments;
  Loc loc;
};

struct Argument {
  std::string_view name;
  Ref value = kNone;
  Loc loc;
};

enum class ValueKind : uint8_t { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };

struct Value {
  ValueKind kind = ValueKind::Null;
  bool block = false;    // String written as a block string
  bool boolean = false;  // Boolean
  // Variable: the name without "$"; Int and Float: the digits as written
  // (with the sign); Enum: the name; String: the raw text between the quotes
  // as written, escape sequences included (see strings.h to decode it).
  std::string_view text;
  RefList items;  // List: Value refs; Object: ObjectField refs
  Loc loc;
};

struct ObjectField {
  std::string_view name;
  Ref value = kNone;
  Loc loc;
};

enum class TypeKind : uint8_t { Named, List, NonNull };

struct Type {
  TypeKind kind = TypeKind::Named;
  std::string_view name;  // Named only
  Ref ofType = kNone;     // List and NonNull: the inner Type
  Loc loc;
};

// ---- Type-system definitions ----

// A schema definition or, with `extension` set, a schema extension.
struct SchemaDefinition {
  bool extension = false;
  Ref description = kNone;  // String Value ref
  RefList directives;
  RefList rootOperationTypes;  // RootOperationTypeDefinition refs
  Loc loc;
};

struct RootOperationTypeDefinition {
  OperationType operationType = OperationType::Unknown;
  std::string_view namedType;
  Loc loc;
};

enum class TypeDefinitionKind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };

// Every named type definition and type extension lives in one table; `kind`
// says which of the six it is and `extension` whether it is an "extend" form.
// Only the lists that belong to the kind are filled.
struct TypeDefinition {
  TypeDefinitionKind kind = TypeDefinitionKind::Scalar;
  bool extension = false;
  Ref description = kNone;  // String Value ref
  std::string_view name;
  RefList interfaces;  // Object, Interface: refs into Document::names
  RefList directives;
  RefList fields;        // Object, Interface (and Union, see below): FieldDefinition refs
  RefList unionMembers;  // Union: refs into Document::names
  RefList enumValues;    // Enum: EnumValueDefinition refs
  RefList inputFields;   // InputObject: InputValueDefinition refs
  Loc loc;
};
// A union keeps a field list too, so that code looking fields up on an
// enclosing type (__typename) treats every composite type alike. The parser
// leaves it empty; the normaliser and schema builder may add __typename.

struct FieldDefinition {
  Ref description = kNone;
  std::string_view name;
  RefList arguments;  // InputValueDefinition refs
  Ref type = kNone;
  RefList directives;
  Loc loc;
};

struct InputValueDefinition {
  Ref description = kNone;
  std::string_view name;
  Ref type = kNone;
  Ref defaultValue = kNone;  // Value ref
  RefList directives;
  Loc loc;
};

struct EnumValueDefinition {
  Ref description = kNone;
  std::string_view name;
  RefList directives;
  Loc loc;
};

struct DirectiveDefinition {
  Ref description = kNone;
  std::string_view name;  // without the "@"
  RefList arguments;      // InputValueDefinition refs
  bool repeatable = false;
  RefList locations;  // refs into Document::names ("QUERY", "FIELD", ...)
  Loc loc;
};

// Tells documents apart for the whole run: a document takes a new number when
// it is made, moved into and Reset, so no two contents ever share one, even
// when one document lives where another was freed.
class DocumentSerial {
 public:
  DocumentSerial() = default;
  DocumentSerial(const DocumentSerial&) : value_(next()) {}
  DocumentSerial& operator=(const DocumentSerial&) {
    value_ = next();
    return *this;
  }
  void Renew() { value_ = next(); }
  uint64_t value() const { return value_; }

 private:
  static uint64_t next() {
    static std::atomic<uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t value_ = next();
};

// An executable or type-system document.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // Empties every table but keeps capacity. Views into interned strings die.
  void Reset();

  // Definitions in document order.
  std::vector<Node> rootNodes;

  std::vector<OperationDefinition> operations;
  std::vector<FragmentDefinition> fragments;
  std::vector<VariableDefinition> variableDefinitions;
  std::vector<SelectionSet> selectionSets;
  std::vector<Selection> selections;
  std::vector<Field> fields;
  std::vector<FragmentSpread> fragmentSpreads;
  std::vector<InlineFragment> inlineFragments;
  std::vector<Directive> directives;
  std::vector<Argument> arguments;
  std::vector<Value> values;
  std::vector<ObjectField> objectFields;
  std::vector<Type> types;

  std::vector<SchemaDefinition> schemaDefinitions;
  std::vector<RootOperationTypeDefinition> rootOperationTypes;
  std::vector<TypeDefinition> typeDefinitions;
  std::vector<FieldDefinition> fieldDefinitions;
  std::vector<InputValueDefinition> inputValueDefinitions;
  std::vector<EnumValueDefinition> enumValueDefinitions;
  std::vector<DirectiveDefinition> directiveDefinitions;

  // Plain names referred to by RefLists (implemented interfaces, union
  // members, directive locations).
  std::vector<std::string_view> names;

  // The shared table behind every RefList.
  std::vector<Ref> refs;

  // ---- lists ----
  // The refs of a list, as a contiguous range.
  const Ref* begin(RefList l) const { return refs.data() + l.begin; }
  const Ref* end(RefList l) const { return refs.data() + l.begin + l.count; }
  Ref at(RefList l, uint32_t i) const { return refs[l.begin + i]; }
  // Appends the given refs to `refs` as one new list.
  RefList MakeList(const Ref* first, uint32_t count);
  RefList MakeList(const std::vector<Ref>& v) {
    return MakeList(v.data(), static_cast<uint32_t>(v.size()));
  }
  // Removes element i from a list in place (later elements move up).
  void RemoveFromList(RefList& l, uint32_t i);
  // A copy of the list with one ref appended (the old window is left unused).
  RefList Append(RefList l, Ref r);

  // ---- adding nodes ----
  template <typename T>
  Ref Add(std::vector<T>& table, T node) {
    table.push_back(node);
    return static_cast<Ref>(table.size() - 1);
  }
  // Copies the text into storage owned by the document and returns a view
  // that stays valid until Reset().
  std::string_view Intern(std::string_view s);

  // ---- lookups ----
  // The first type definition (not extension), directive definition,
  // fragment definition or operation with this name, as a root node; a Node
  // of kind Unknown when there is none. The parser builds the index when it
  // finishes; AddRootNode / InsertRootNode keep it current. Code that edits
  // rootNodes directly calls RebuildIndex(). Lookups never build anything, so
  // a finished document can be shared by many threads.
  Node FirstByName(std::string_view name) const;
  // Type extensions with this name, in document order.
  const std::vector<Ref>& ExtensionsByName(std::string_view name) const;
  void AddRootNode(Node n);
  void InsertRootNode(size_t position, Node n);
  void RebuildIndex();
  // Optional index (type name, field name) -> FieldDefinition for large
  // schema documents; FieldDefinitionByName scans the type's list without it.
  void BuildFieldIndex();

  // The root operation type name for an operation type: from the schema
  // definition when there is one, else "Query" / "Mutation" /
  // "Subscription" when such a type exists; empty otherwise.
  std::string_view RootOperationTypeName(OperationType t) const;

  // Name of a root-level node (type, directive, fragment, operation).
  std::string_view NodeName(Node n) const;

  // Field definition `name` of the type definition, including the fields of
  // extensions of the same type; kNone when absent.
  Ref FieldDefinitionByName(Ref typeDefinition, std::string_view name) const;

  // The innermost named type of a Type.
  std::string_view NamedTypeName(Ref type) const;

  // What the walker found for a field of this (operation) document in a
  // schema: its field definition in the enclosing type and the type
  // definition its selection set selects. A request's document is walked
  // several times against the same schema; each walk after the first takes
  // the lookups from here. An entry counts only for the same schema (address
  // and serial), enclosing type and name; it is not part of the document's
  // content and is dropped by Reset.
  struct FieldLookup {
    const Document* schema = nullptr;
    uint64_t schemaSerial = 0;
    Ref enclosingType = kNone;
    const char* name = nullptr;
    size_t nameSize = 0;
    Ref definition = kNone;
    Node selectedType;  // valid when selectedTypeKnown
    bool selectedTypeKnown = false;
  };
  // This content's number (see DocumentSerial).
  uint64_t Serial() const { return serial_.value(); }

  FieldLookup* fieldLookup(Ref field) const {
    if (fieldLookups_.size() < fields.size()) fieldLookups_.resize(fields.size());
    return field < fieldLookups_.size() ? &fieldLookups_[field] : nullptr;
  }

 private:
  void indexNode(Node n);

  // The name index is an open-addressing table in plain vectors so that
  // rebuilding it for a reused document allocates nothing once warmed up.
  struct IndexSlot {
    std::string_view name;
    Node first;                   // kind Unknown when the name has only extensions
    uint32_t extensions = kNone;  // into extensionLists_
    bool used = false;
  };
  const IndexSlot* findSlot(std::string_view name) const;
  IndexSlot& slotFor(std::string_view name);
  void resetIndex(size_t expected);

  struct PairHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
      return std::hash<std::string_view>()(p.first) * 31 + std::hash<std::string_view>()(p.second);
    }
  };

  std::deque<std::string> interned_;
  std::vector<IndexSlot> slots_;
  size_t slotsUsed_ = 0;
  std::deque<std::vector<Ref>> extensionLists_;  // a deque keeps references stable
  size_t extensionListsUsed_ = 0;
  std::unordered_map<std::pair<std::string_view, std::string_view>, Ref, PairHash> fieldIndex_;
  mutable std::vector<FieldLookup> fieldLookups_;
  bool fieldIndexBuilt_ = false;
  DocumentSerial serial_;
};

// The directives of a node that can carry them in an operation document;
// the empty list for every other kind.
inline RefList DirectivesOf(const Document& d, Node n) {
  switch (n.kind) {
    case NodeKind::OperationDefinition:
      return d.operations[n.ref].directives;
    case NodeKind::FragmentDefinition:
      return d.fragments[n.ref].directives;
    case NodeKind::VariableDefinition:
      return d.variableDefinitions[n.ref].directives;
    case NodeKind::Field:
      return d.fields[n.ref].directives;
    case NodeKind::FragmentSpread:
      return d.fragmentSpreads[n.ref].directives;
    case NodeKind::InlineFragment:
      return d.inlineFragments[n.ref].directives;
    default:
      return {};
  }
}

}  // namespace tarvo::gql::ast
