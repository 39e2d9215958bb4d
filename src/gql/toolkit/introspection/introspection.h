// The introspection record: the result of the standard full introspection
// query ("__schema" with every type, field, argument, enum value, input field,
// interface, possible type and directive), its JSON form, the generator that
// produces it from a schema document and the converter back to a document.
//
// Optional members are the ones the introspection schema declares nullable;
// an absent optional is written as JSON null. Lists are absent (null) where
// the member does not apply to the type's kind: `fields` only for objects and
// interfaces, `inputFields` only for input objects, and so on.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "libs/errors/errors.h"

namespace tarvo::gql::introspection {

enum class Kind : uint8_t { Scalar, Object, Interface, Union, Enum, InputObject, List, NonNull };

// "SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT", "LIST",
// "NON_NULL".
std::string_view KindName(Kind k);
// The kind of a name as above; false for any other text.
bool ParseKind(std::string_view name, Kind& out);

// A reference to a type: a named type (name set, no ofType) or a LIST /
// NON_NULL wrapper around ofType. Copies are deep.
struct TypeRef {
  Kind kind = Kind::Scalar;
  std::optional<std::string> name;
  std::unique_ptr<TypeRef> ofType;

  TypeRef() = default;
  TypeRef(Kind k, std::optional<std::string> n) : kind(k), name(std::move(n)) {}
  TypeRef(const TypeRef& o);
  TypeRef& operator=(const TypeRef& o);
  TypeRef(TypeRef&&) noexcept = default;
  TypeRef& operator=(TypeRef&&) noexcept = default;
  bool operator==(const TypeRef& o) const;

  // The innermost reference (the named type).
  const TypeRef& Named() const;
};

struct InputValue {
  std::string name;
  std::optional<std::string> description;
  TypeRef type;
  // The default value as GraphQL literal text ("10", "\"x\"", "[A, B]").
  std::optional<std::string> defaultValue;
  bool isDeprecated = false;
  std::optional<std::string> deprecationReason;
  bool operator==(const InputValue&) const = default;
};

struct Field {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> args;
  TypeRef type;
  bool isDeprecated = false;
  std::optional<std::string> deprecationReason;
  bool operator==(const Field&) const = default;
};

struct EnumValue {
  std::string name;
  std::optional<std::string> description;
  bool isDeprecated = false;
  std::optional<std::string> deprecationReason;
  bool operator==(const EnumValue&) const = default;
};

struct FullType {
  Kind kind = Kind::Scalar;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> specifiedByURL;
  std::optional<std::vector<Field>> fields;
  std::optional<std::vector<InputValue>> inputFields;
  std::optional<std::vector<TypeRef>> interfaces;
  std::optional<std::vector<EnumValue>> enumValues;
  std::optional<std::vector<TypeRef>> possibleTypes;
  bool operator==(const FullType&) const = default;
};

struct Directive {
  std::string name;
  std::optional<std::string> description;
  bool isRepeatable = false;
  std::vector<std::string> locations;
  std::vector<InputValue> args;
  bool operator==(const Directive&) const = default;
};

// A root operation type: only its name is selected.
struct RootType {
  std::string name;
  bool operator==(const RootType&) const = default;
};

struct Schema {
  std::optional<std::string> description;
  std::optional<RootType> queryType;
  std::optional<RootType> mutationType;
  std::optional<RootType> subscriptionType;
  std::vector<FullType> types;
  std::vector<Directive> directives;
  bool operator==(const Schema&) const = default;
};

// The data of the introspection response: {"__schema": ...}.
struct Data {
  Schema schema;
  bool operator==(const Data&) const = default;
};

// ---- JSON ----

// {"__schema":{...}} with the members in the order of the standard query.
// Type references are written as deep as that query selects them: ten
// levels, the tenth without its ofType member, as a server answering the
// query would (only references wrapped nine times or more are cut).
std::string EncodeData(const Data& data);
// {"data":{"__schema":{...}}}: the body of an introspection response.
std::string EncodeResponse(const Data& data);
void WriteData(std::string& out, const Data& data);

// Reads {"data":{"__schema":...}} or {"__schema":...}. Nullable members may be
// null or missing; a member of the wrong JSON type or an unknown kind is an
// error naming its place.
Result<Data> DecodeData(const nlohmann::json& json);
// The same from JSON text.
Result<Data> ParseData(std::string_view text);

// ---- generator ----

// The introspection result of a schema document (type-system definitions;
// extensions are merged into the types they extend). The standard scalars,
// directives and introspection types are added as a server built from the
// same text would have them; a standard scalar appears only when something
// refers to it (String and Boolean always do). Faults of the document
// (unknown or misplaced types, extensions of undefined types, bad
// @deprecated / @specifiedBy arguments) are added to `report`; the data is
// then incomplete. Repeated definitions of a type, field, argument, input
// field, enum value or directive are tolerated: the first one counts.
Data Generate(const ast::Document& doc, Report& report);

// ---- converter ----

// The schema document of an introspection result: type-system definitions
// with descriptions, @deprecated, @specifiedBy and default values, in the
// order of the result (directive definitions first). The standard scalars,
// directives and introspection types are left out; a schema definition is
// written when the root types are not named Query / Mutation / Subscription
// or the schema has a description. `doc` is reset first; its texts are owned
// by the document.
Status ToDocument(const Data& data, ast::Document& doc);

}  // namespace tarvo::gql::introspection
