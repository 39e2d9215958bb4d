/*
 * Keeps the built-in GraphQL definitions as one SDL text and serves it either as it stands or as a
 * document parsed on first use and then kept. Three name tests tell whether a scalar, a type or a
 * directive belongs to these definitions. The tests compare against their own lists and read
 * neither the text nor the parsed document, so they need no parse. Text and lists have to change
 * together: a definition added to the text alone would be part of the built-in schema while the
 * tests still took its name for a user's.
 */
#include "gql/toolkit/introspection/builtins.h"

#include <array>
#include <stdexcept>
#include <string>

#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::gql::introspection {

namespace {
// The sdl delimiter lets the text hold quotes and parentheses unescaped, as only a closing
// parenthesis followed by sdl and a quote ends it. The view points into a string literal and so
// stays valid for the whole program. Two parts are repeated elsewhere and must be kept equal: the
// values of __DirectiveLocation are those of kDirectiveLocations in the same order, and the
// default reason of @deprecated is the one the converter leaves out.
constexpr std::string_view kText = R"sdl("""
The `String` scalar type represents textual data, represented as UTF-8 character sequences. The String type is most often used by GraphQL to represent free-form human-readable text.
"""
scalar String

"""
The `Int` scalar type represents non-fractional signed whole numeric values. Int can represent values between -(2^31) and 2^31 - 1.
"""
scalar Int

"""
The `Float` scalar type represents signed double-precision fractional values as specified by [IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point).
"""
scalar Float

"""The `Boolean` scalar type represents `true` or `false`."""
scalar Boolean

"""
The `ID` scalar type represents a unique identifier, often used to refetch an object or as key for a cache. The ID type appears in a JSON response as a String; however, it is not intended to be human-readable. When expected as an input type, any string (such as `"4"`) or integer (such as `4`) input value will be accepted as an ID.
"""
scalar ID

"""
Directs the executor to include this field or fragment only when the `if` argument is true.
"""
directive @include(
  """Included when true."""
  if: Boolean!
) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"""
Directs the executor to skip this field or fragment when the `if` argument is true.
"""
directive @skip(
  """Skipped when true."""
  if: Boolean!
) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"""Marks an element of a GraphQL schema as no longer supported."""
directive @deprecated(
  """
  Explains why this element was deprecated, usually also including a suggestion for how to access supported similar data. Formatted using the Markdown syntax, as specified by [CommonMark](https://commonmark.org/).
  """
  reason: String = "No longer supported"
) on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE

"""Exposes a URL that specifies the behavior of this scalar."""
directive @specifiedBy(
  """The URL that specifies the behavior of this scalar."""
  url: String!
) on SCALAR

"""
A GraphQL Schema defines the capabilities of a GraphQL server. It exposes all available types and directives on the server, as well as the entry points for query, mutation, and subscription operations.
"""
type __Schema {
  description: String

  """A list of all types supported by this server."""
  types: [__Type!]!

  """The type that query operations will be rooted at."""
  queryType: __Type!

  """
  If this server supports mutation, the type that mutation operations will be rooted at.
  """
  mutationType: __Type

  """
  If this server supports subscription, the type that subscription operations will be rooted at.
  """
  subscriptionType: __Type

  """A list of all directives supported by this server."""
  directives: [__Directive!]!
}

"""
The fundamental unit of any GraphQL Schema is the type. There are many kinds of types in GraphQL as represented by the `__TypeKind` enum.

Depending on the kind of a type, certain fields describe information about that type. Scalar types provide no information beyond a name, description and optional `specifiedByURL`, while Enum types provide their values. Object and Interface types provide the fields they describe. Abstract types, Union and Interface, provide the Object types possible at runtime. List and NonNull types compose other types.
"""
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
}

"""An enum describing what kind of type a given `__Type` is."""
enum __TypeKind {
  """Indicates this type is a scalar."""
  SCALAR

  """
  Indicates this type is an object. `fields` and `interfaces` are valid fields.
  """
  OBJECT

  """
  Indicates this type is an interface. `fields`, `interfaces`, and `possibleTypes` are valid fields.
  """
  INTERFACE

  """Indicates this type is a union. `possibleTypes` is a valid field."""
  UNION

  """Indicates this type is an enum. `enumValues` is a valid field."""
  ENUM

  """
  Indicates this type is an input object. `inputFields` is a valid field.
  """
  INPUT_OBJECT

  """Indicates this type is a list. `ofType` is a valid field."""
  LIST

  """Indicates this type is a non-null. `ofType` is a valid field."""
  NON_NULL
}

"""
Object and Interface types are described by a list of Fields, each of which has a name, potentially a list of arguments, and a return type.
"""
type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
Arguments provided to Fields or Directives and the input fields of an InputObject are represented as Input Values which describe their type and optionally a default value.
"""
type __InputValue {
  name: String!
  description: String
  type: __Type!

  """
  A GraphQL-formatted string representing the default value for this input value.
  """
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
One possible value for a given Enum. Enum values are unique values, not a placeholder for a string or numeric value. However an Enum value is returned in a JSON response as a string.
"""
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
A Directive provides a way to describe alternate runtime execution and type validation behavior in a GraphQL document.

In some cases, you need to provide options to alter GraphQL's execution behavior in ways field arguments will not suffice, such as conditionally including or skipping a field. Directives provide this by describing additional information to the executor.
"""
type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
}

"""
A Directive can be adjacent to many parts of the GraphQL language, a __DirectiveLocation describes one such possible adjacencies.
"""
enum __DirectiveLocation {
  """Location adjacent to a query operation."""
  QUERY

  """Location adjacent to a mutation operation."""
  MUTATION

  """Location adjacent to a subscription operation."""
  SUBSCRIPTION

  """Location adjacent to a field."""
  FIELD

  """Location adjacent to a fragment definition."""
  FRAGMENT_DEFINITION

  """Location adjacent to a fragment spread."""
  FRAGMENT_SPREAD

  """Location adjacent to an inline fragment."""
  INLINE_FRAGMENT

  """Location adjacent to a variable definition."""
  VARIABLE_DEFINITION

  """Location adjacent to a schema definition."""
  SCHEMA

  """Location adjacent to a scalar definition."""
  SCALAR

  """Location adjacent to an object type definition."""
  OBJECT

  """Location adjacent to a field definition."""
  FIELD_DEFINITION

  """Location adjacent to an argument definition."""
  ARGUMENT_DEFINITION

  """Location adjacent to an interface definition."""
  INTERFACE

  """Location adjacent to a union definition."""
  UNION

  """Location adjacent to an enum definition."""
  ENUM

  """Location adjacent to an enum value definition."""
  ENUM_VALUE

  """Location adjacent to an input object type definition."""
  INPUT_OBJECT

  """Location adjacent to an input object field definition."""
  INPUT_FIELD_DEFINITION
}
)sdl";
}  // namespace

// Returns a view of static storage, so the caller has nothing to free and may keep it. Nothing is
// parsed here, so this works even where BuiltinSchema would throw.
std::string_view BuiltinSchemaText() { return kText; }

// The first call pays for the parse and later calls return the same object. The reference is const
// and lasts until static objects are destroyed at program exit; a caller that wants to change the
// document has to copy it.
const ast::Document& BuiltinSchema() {
  // The language initializes a function-local static once even when several threads arrive
  // together: one runs the lambda while the others wait. If the lambda throws, the static stays
  // uninitialized and the next call parses again.
  static const ast::Document doc = [] {
    ast::Document d;
    Report report;
    Parser parser;
    // Problems in the text are collected in report, so d may be used only after HasErrors has been
    // asked.
    parser.Parse(kText, d, report);
    // The text is part of the program: failing to read it is a fault of the
    // build, never of any input.
    if (report.HasErrors()) throw std::logic_error("built-in schema: " + report.Text());
    // Parser and report end with the lambda and only d survives in the static. kText outlives it,
    // so a view into the text could not dangle.
    return d;
  }();
  return doc;
}

// The comparison is exact and case-sensitive: Int matches, int and an empty name do not. The
// converter drops the types this accepts, so a custom scalar such as DateTime must give false or
// its definition would be lost.
bool IsStandardScalar(std::string_view name) {
  return name == "String" || name == "Int" || name == "Float" || name == "Boolean" || name == "ID";
}

// Compares whole names and not just the two leading underscores: __Type gives true, while __Custom
// gives false and is converted like an ordinary type.
bool IsIntrospectionType(std::string_view name) {
  // The length is part of the type. A ninth name does not compile until the 8 is raised, but
  // taking a name out without lowering it leaves an empty view at the end, and an empty argument
  // would then match.
  static constexpr std::array<std::string_view, 8> kNames = {
      "__Schema",     "__Type",      "__TypeKind",  "__Field",
      "__InputValue", "__EnumValue", "__Directive", "__DirectiveLocation"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Expects the bare name without the at sign: skip matches, @skip does not. The converter passes
// over a directive accepted here together with the arguments and locations reported for it.
bool IsStandardDirective(std::string_view name) {
  return name == "include" || name == "skip" || name == "deprecated" || name == "specifiedBy";
}

}  // namespace tarvo::gql::introspection
