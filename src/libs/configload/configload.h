// Layered loading of configuration records. A record describes its fields
// once, in a static table: name, tag text, kind and accessor. Sources then
// fill the record in turn (field defaults, a map of dotted paths, the
// environment); a later source overwrites what an earlier one set.
//
//   struct Limits {
//     int64_t MaxCount = 0;
//     tarvo::Duration MaxTime;
//     static const configload::Record& ConfigFields() {
//       static const configload::Field fields[] = {
//           configload::MakeField<&Limits::MaxCount>("MaxCount",
//                                                    R"(default:"30" env:"MAX_COUNT")"),
//           configload::MakeField<&Limits::MaxTime>("MaxTime", R"(default:"30s" env:"MAX_TIME")"),
//       };
//       static const configload::Record record{"Limits", fields};
//       return record;
//     }
//   };
//   Limits limits;
//   Status s = configload::LoadSources(&limits, {configload::DefaultSource(),
//                                                configload::EnvSource("APP")});
//
// Tag text: items separated by single spaces, each key:"value". Keys read
// here: `default` (default source), `env` (environment name after the
// prefix) and, on a nested record, `envPrefix` (added to the prefix for the
// record's fields).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "libs/duration/duration.h"
#include "libs/errors/errors.h"

namespace tarvo::configload {

// What a field holds. Int is a 64-bit signed integer (int64_t). Other marks
// a field of any other type: it is only an error when a source has a value
// for it.
enum class Kind { String, Bool, Int, Duration, Record, Other };

struct Record;

struct Field {
  std::string_view name;
  std::string_view tag;
  Kind kind;
  // How error messages name the field's type.
  std::string (*typeName)();
  // The field inside a record object of the owning type.
  void* (*access)(void* record);
  // The nested record's table (Kind::Record only).
  const Record& (*nested)();
};

struct Record {
  std::string_view typeName;
  std::span<const Field> fields;
};

// The parsed tag: split at each single space, each piece split at the first
// ':' (pieces without one are skipped), double quotes stripped from both ends
// of the value. A repeated key keeps its last value.
using Tags = std::map<std::string, std::string, std::less<>>;
Tags ParseTag(std::string_view tag);

// A source fills the fields it has values for, or fails.
using Source = std::function<Status(const Record& record, void* object)>;

// Sets every field that has a `default` tag from it.
Source DefaultSource();

// Values of the local map, keyed by the dotted path of the field
// ("QueryDataBatch.MaxCount"). Only string, bool and int fields take values,
// and only of their own type.
using Value = std::variant<std::string, bool, int64_t>;
using ValueMap = std::map<std::string, Value, std::less<>>;
Source MapSource(ValueMap values);

// Environment variables named prefix + "_" + the `env` tag (prefixes of
// enclosing records' `envPrefix` tags go between). An unset or empty variable
// leaves the field; an empty prefix adds no underscore.
Source EnvSource(std::string prefix);

// Runs the sources in order on the object described by record. A null object
// fails with "config must be of type struct pointer", an empty list with "no
// sources passed in"; the first failing source ends loading with its error.
// A field is written only once its value converted, so a failure never leaves
// a field half-set (fields set before the failure keep their new values).
Status LoadSources(const Record& record, void* object, const std::vector<Source>& sources);

template <typename T>
concept Configurable = requires {
  { T::ConfigFields() } -> std::same_as<const Record&>;
};

template <Configurable T>
Status LoadSources(T* config, const std::vector<Source>& sources) {
  return LoadSources(T::ConfigFields(), config, sources);
}

// Text conversions with the error texts operators know from other tools:
//   strconv.ParseBool: parsing "yes": invalid syntax
//   strconv.Atoi: parsing "x": invalid syntax
//   strconv.Atoi: parsing "99999999999999999999": value out of range
Result<bool> ParseBool(std::string_view text);
Result<int64_t> Atoi(std::string_view text);
// Double-quoted with backslash escapes for quotes, control characters,
// invalid UTF-8 and characters that do not print.
std::string Quote(std::string_view text);

// The readable name of a C++ type ("std::string", "int64_t", "double", ...).
std::string DemangledName(const std::type_info& type);

namespace detail {

template <typename M>
struct MemberTraits;
template <typename C, typename F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Type = F;
};

template <typename F>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<F, std::string>) {
    return Kind::String;
  } else if constexpr (std::is_same_v<F, bool>) {
    return Kind::Bool;
  } else if constexpr (std::is_same_v<F, int64_t>) {
    return Kind::Int;
  } else if constexpr (std::is_same_v<F, Duration>) {
    return Kind::Duration;
  } else if constexpr (Configurable<F>) {
    return Kind::Record;
  } else {
    return Kind::Other;
  }
}

template <typename F>
std::string TypeName() {
  if constexpr (std::is_same_v<F, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<F, int64_t>) {
    return "int64_t";
  } else if constexpr (std::is_same_v<F, Duration>) {
    return "tarvo::Duration";
  } else if constexpr (Configurable<F>) {
    return std::string(F::ConfigFields().typeName);
  } else {
    return DemangledName(typeid(F));
  }
}

const Record& NoRecord();

}  // namespace detail

// The descriptor of the data member Member, e.g. MakeField<&Limits::MaxCount>.
template <auto Member>
Field MakeField(std::string_view name, std::string_view tag) {
  using Traits = detail::MemberTraits<decltype(Member)>;
  using C = typename Traits::Class;
  using F = typename Traits::Type;
  const Record& (*nested)() = &detail::NoRecord;
  if constexpr (detail::KindOf<F>() == Kind::Record) nested = &F::ConfigFields;
  return Field{name,
               tag,
               detail::KindOf<F>(),
               &detail::TypeName<F>,
               [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); },
               nested};
}

}  // namespace tarvo::configload
