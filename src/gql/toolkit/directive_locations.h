// The directive locations of the GraphQL language, as a directive definition
// names them. Every front end that reads definitions checks against this one
// list.
#pragma once

#include <array>
#include <string_view>

namespace tarvo::gql {

inline constexpr std::array<std::string_view, 19> kDirectiveLocations = {
    "QUERY",
    "MUTATION",
    "SUBSCRIPTION",
    "FIELD",
    "FRAGMENT_DEFINITION",
    "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT",
    "VARIABLE_DEFINITION",
    "SCHEMA",
    "SCALAR",
    "OBJECT",
    "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION",
    "INTERFACE",
    "UNION",
    "ENUM",
    "ENUM_VALUE",
    "INPUT_OBJECT",
    "INPUT_FIELD_DEFINITION",
};

constexpr bool IsDirectiveLocation(std::string_view name) {
  for (std::string_view l : kDirectiveLocations) {
    if (l == name) return true;
  }
  return false;
}

}  // namespace tarvo::gql
