// The agent's own model of the service's schema. Every element and member is
// held in a map keyed by its name (lookups by name are the common case), every
// member keeps the index at which it was declared (maps lose order), and
// values from the text (default values, directive argument values) are kept
// untyped as token text.
//
// Maps are ordered by name, so Ordered() and the JSON form are repeatable
// whatever order the maps were filled in. The document owns everything it
// holds; nothing is shared between documents.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/schema/schema_lexer/lexer.h"

namespace tarvo::schema {

// An untyped value: absent, a string (the token's text), a list of values or
// a string-keyed map of values.
struct AnyValue {
  enum class Kind : uint8_t { Absent, String, List, Map };
  Kind kind = Kind::Absent;
  std::string str;
  std::vector<AnyValue> list;
  std::map<std::string, AnyValue, std::less<>> map;

  static AnyValue Str(std::string s) {
    AnyValue v;
    v.kind = Kind::String;
    v.str = std::move(s);
    return v;
  }
  bool IsAbsent() const { return kind == Kind::Absent; }
  bool operator==(const AnyValue& o) const = default;
};

// One entry of a map, as returned by Ordered().
template <typename V>
struct MapPair {
  std::string_view Key;
  const V* Val = nullptr;
};

// Byte order of names (std::less<> on texts), compared inline eight bytes at a
// time: names are short, and a look-up's comparisons would otherwise each be
// a call to memcmp.
struct NameLess {
  using is_transparent = void;
  static bool less(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    for (; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }
  bool operator()(std::string_view a, std::string_view b) const { return less(a, b); }
};

// A map keyed by name, iterated in ascending byte order of the keys.
template <typename V>
class NamedMap : public std::map<std::string, V, NameLess> {
 public:
  using Pair = MapPair<V>;
  // The entries sorted by key (an absent or empty map gives an empty list).
  std::vector<Pair> Ordered() const {
    std::vector<Pair> out;
    out.reserve(this->size());
    for (const auto& [k, v] : *this) out.push_back(Pair{k, &v});
    return out;
  }
  const V* Find(std::string_view name) const {
    auto it = this->find(name);
    return it == this->end() ? nullptr : &it->second;
  }
  V* Find(std::string_view name) {
    auto it = this->find(name);
    return it == this->end() ? nullptr : &it->second;
  }
};

// A type reference: a named type, or a list of an inner reference; either may
// be required (non-null).
struct TypeDefinition {
  std::string TypeName;  // empty for a list
  std::unique_ptr<TypeDefinition> List;
  bool Required = false;

  TypeDefinition() = default;
  TypeDefinition(const TypeDefinition& o);
  TypeDefinition& operator=(const TypeDefinition& o);
  TypeDefinition(TypeDefinition&&) noexcept = default;
  TypeDefinition& operator=(TypeDefinition&&) noexcept = default;
  bool operator==(const TypeDefinition& o) const;

  // The innermost type name (follows List down to the named type).
  const std::string& Name() const;
  // SDL form: [String!]!
  std::string String() const;
};

struct DirectiveArgument {
  std::string Name;
  std::string TypeName;  // left empty by the parser
  AnyValue Value;
  int Index = 0;
  bool operator==(const DirectiveArgument&) const = default;
};
using DirectiveArgumentMap = NamedMap<DirectiveArgument>;
using DirectiveArgumentMapPair = DirectiveArgumentMap::Pair;

// A directive usage.
struct Directive {
  std::string Name;
  DirectiveArgumentMap Args;
  bool operator==(const Directive&) const = default;
};
using DirectiveMap = NamedMap<Directive>;
using DirectiveMapPair = DirectiveMap::Pair;

struct Argument {
  std::string Name;
  TypeDefinition Type;
  AnyValue DefaultValue;
  DirectiveMap Directives;
  int Index = 0;
  bool operator==(const Argument&) const = default;
};
using ArgumentMap = NamedMap<Argument>;
using ArgumentMapPair = ArgumentMap::Pair;

struct Field {
  std::string Name;
  TypeDefinition Type;
  ArgumentMap Args;
  DirectiveMap Directives;
  AnyValue DefaultValue;  // input fields only
  int Index = 0;
  bool operator==(const Field&) const = default;
};
using FieldMap = NamedMap<Field>;
using FieldMapPair = FieldMap::Pair;

struct Scalar {
  std::string Name;
  DirectiveMap Directives;
  bool operator==(const Scalar&) const = default;
};
using ScalarMap = NamedMap<Scalar>;
using ScalarMapPair = ScalarMap::Pair;

struct Type {
  std::string Name;
  FieldMap Fields;
  std::vector<std::string> Implements;
  DirectiveMap Directives;
  bool operator==(const Type&) const = default;
};
using TypeMap = NamedMap<Type>;
using TypeMapPair = TypeMap::Pair;

struct Interface {
  std::string Name;
  FieldMap Fields;
  DirectiveMap Directives;
  bool operator==(const Interface&) const = default;
};
using InterfaceMap = NamedMap<Interface>;
using InterfaceMapPair = InterfaceMap::Pair;

struct Input {
  std::string Name;
  FieldMap Fields;
  DirectiveMap Directives;
  bool operator==(const Input&) const = default;
};
using InputMap = NamedMap<Input>;
using InputMapPair = InputMap::Pair;

struct EnumValue {
  std::string Name;
  DirectiveMap Directives;
  int Index = 0;
  bool operator==(const EnumValue&) const = default;
};
using EnumValueMap = NamedMap<EnumValue>;
using EnumValueMapPair = EnumValueMap::Pair;

struct Enum {
  std::string Name;
  EnumValueMap Values;
  DirectiveMap Directives;
  bool operator==(const Enum&) const = default;
};
using EnumMap = NamedMap<Enum>;
using EnumMapPair = EnumMap::Pair;

struct UnionValue {
  std::string Name;
  int Index = 0;
  bool operator==(const UnionValue&) const = default;
};
using UnionValueMap = NamedMap<UnionValue>;
using UnionValueMapPair = UnionValueMap::Pair;

struct Union {
  std::string Name;
  DirectiveMap Directives;
  UnionValueMap Values;
  bool operator==(const Union&) const = default;
};
using UnionMap = NamedMap<Union>;
using UnionMapPair = UnionMap::Pair;

struct DirectiveDefinition {
  std::string Name;
  ArgumentMap Args;
  std::vector<std::string> Locations;
  bool operator==(const DirectiveDefinition&) const = default;
};
using DirectiveDefinitionMap = NamedMap<DirectiveDefinition>;
using DirectiveDefinitionMapPair = DirectiveDefinitionMap::Pair;

// Operation type ("query", "mutation", "subscription") to root type name.
using OperationMap = NamedMap<std::string>;
using OperationMapPair = OperationMap::Pair;

struct SchemaDocument {
  DirectiveMap SchemaDirectives;
  OperationMap Operations;
  ScalarMap Scalars;
  TypeMap Types;
  InputMap Inputs;
  InterfaceMap Interfaces;
  DirectiveDefinitionMap DirectiveDefinitions;
  EnumMap Enums;
  UnionMap Unions;
  bool operator==(const SchemaDocument&) const = default;
};

// ---- JSON form ----
//
// Records are objects with their members in declaration order; maps are
// objects with sorted keys; values are strings, arrays and objects; no white
// space. Directives (and a field's Args, and a type reference's List) are left
// out when empty; other empty maps and lists of members are written as null
// where the model treats them as absent (a type's Implements, the Args of a
// directive definition or usage), and as {} for the member maps every element
// owns (Fields, Values). Strings use the standard escapes (< > & U+2028
// U+2029 escaped, invalid UTF-8 as U+FFFD), so equal documents give equal
// bytes: the schema hash depends on it.

// Which top-level maps to write as null, as if the document had none.
struct JSONAbsent {
  bool SchemaDirectives = false;
  bool DirectiveDefinitions = false;
  bool Unions = false;
};

void AppendJSON(std::string& out, const SchemaDocument& doc, const JSONAbsent& absent = {});
std::string MarshalJSON(const SchemaDocument& doc);

}  // namespace tarvo::schema
