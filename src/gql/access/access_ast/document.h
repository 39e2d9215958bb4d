// The access document: what one role (or the merge of several roles) may use
// of the GraphQL schema. Per operation type it holds a tree of allowed fields;
// a selection set may instead be a wildcard that allows every field down to a
// depth. Named type entries hold field sets that fields refer to by name
// (`TypeName`), named input entries restrict the input objects an argument may
// carry (`ArgumentDefinition::InputType`).
//
// Immutability. A document is built once (by the access parser, by
// UnmarshalGQL, by merging or by mapping a query) and then only read: role
// documents are shared by every concurrent request. Nodes are therefore held
// through shared pointers to const, and merging builds new nodes only where
// both sides contribute while sharing every untouched subtree with its
// inputs. Code that builds a document creates nodes with std::make_shared<T>,
// fills them, and only then stores them.
//
// All maps are ordered by name (byte order), which is also the order in
// which the text forms list fields, types and inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gql/lexcore/source.h"
#include "libs/errors/errors.h"

namespace tarvo::access {

// An access text and its name (the role name, or a file's base name). The
// name is put into syntax errors as the file.
using Source = lexcore::Source;

// Where a token stands (see lexcore::BasicPosition); it shares ownership of
// its source.
using Position = lexcore::BasicPosition<std::shared_ptr<const Source>>;

// Depth of a wildcard written without one.
inline constexpr int kUnlimitedDepth = 999;

// The kind of an access rule. The access language has no syntax for rules;
// documents built in code or read from JSON may carry them.
using AccessDefinitionType = std::string;
// True for "or", "and", "jwt", "var", "equal", "query" and "anything".
bool IsValid(std::string_view type);

struct AccessDefinition;
using AccessPathDefinition = std::vector<std::string>;
using AccessDefinitionList = std::vector<std::shared_ptr<const AccessDefinition>>;

struct AccessDefinition {
  AccessDefinitionType Type;
  std::string Value;
  AccessPathDefinition Path;  // empty means absent
  AccessDefinitionList Args;  // empty means absent
};

using ArgumentError = std::string;
using FieldError = std::string;
using InputError = std::string;
using OperationError = std::string;

// An argument a field may receive. InputType names an entry of the
// document's Inputs that restricts the argument's input object; any other
// word (a scalar name, say) leaves the value unchecked.
struct ArgumentDefinition {
  std::string Name;
  std::string InputType;
  ArgumentError Error;
};

struct SelectionSet;
struct Field;
using SelectionSetRef = std::shared_ptr<const SelectionSet>;
using FieldRef = std::shared_ptr<const Field>;
using FieldMap = std::map<std::string, FieldRef, std::less<>>;

struct Field {
  std::string Name;
  std::shared_ptr<const AccessDefinition> Access;  // may be null
  // The arguments the field may receive, in the order written; empty means
  // none were written, and then every argument is allowed.
  std::vector<ArgumentDefinition> Arguments;
  // The allowed sub-fields; null when the field has no block.
  SelectionSetRef SelectionSet;
  // The entry of Types that supplies the sub-fields when SelectionSet is null.
  std::optional<std::string> TypeName;
  FieldError Error;
};

struct SelectionSet {
  FieldMap Fields;
  // Present when the set is a wildcard: every field is allowed down to this
  // depth (kUnlimitedDepth when none was written). Fields listed beside a
  // wildcard (after merging) are kept but not consulted below it.
  std::optional<int> FullSelection;

  bool IsWildcard() const { return FullSelection.has_value(); }
  // The field of that name, or null.
  const Field* FindField(std::string_view name) const {
    auto it = Fields.find(name);
    return it == Fields.end() ? nullptr : it->second.get();
  }
};

struct OperationDefinition {
  std::string Operation;  // "query", "mutation" or "subscription"
  SelectionSetRef SelectionSet;
  std::shared_ptr<const access::Position> Position;  // null from the parser
  OperationError Error;
};

struct TypeDefinition {
  std::string Name;
  SelectionSetRef SelectionSet;
  std::string Error;
};

struct InputDefinition {
  std::string Name;
  SelectionSetRef SelectionSet;
  InputError Error;
};

using OperationMap = std::map<std::string, std::shared_ptr<const OperationDefinition>, std::less<>>;
using TypeMap = std::map<std::string, std::shared_ptr<const TypeDefinition>, std::less<>>;
using InputMap = std::map<std::string, std::shared_ptr<const InputDefinition>, std::less<>>;

struct AccessDocument {
  // Absent maps are written as null in the JSON form; an absent Types or
  // Inputs map and an empty one behave alike everywhere else.
  std::optional<OperationMap> Operations;
  std::optional<TypeMap> Types;
  std::optional<InputMap> Inputs;
  bool HasFullSelection = false;

  // Look-ups; null when the map or the entry is absent.
  const OperationDefinition* FindOperation(std::string_view operation) const;
  const TypeDefinition* FindType(std::string_view name) const;
  const InputDefinition* FindInput(std::string_view name) const;

  // The compact one-line text form, e.g. "query { a b { c } }". Query hashing
  // digests exactly this text, so it must never change for a given document.
  std::string String() const;
  // The indented text form (tabs, one field per line); with showErrors the
  // elements' Error texts are shown as " (* error)".
  std::string FullString(bool showErrors) const;

  // Writes the document as JSON, keys equal to the field names in
  // declaration order, then a line break.
  void MarshalGQL(std::ostream& out) const;
  // The same JSON without the line break.
  std::string MarshalJSON() const;
  // Fills the document from a decoded JSON object, matching keys to field
  // names without regard to case. Unknown keys are ignored; a value of the
  // wrong kind, or nesting deeper than kMaxUnmarshalDepth, is an error and
  // leaves the document unchanged.
  Status UnmarshalGQL(const nlohmann::json& value);
};

// Deepest nesting of selection sets UnmarshalGQL accepts.
inline constexpr int kMaxUnmarshalDepth = 512;

// The text form behind String (full = false, showErrors = false) and
// FullString (full = true).
std::string Stringify(const AccessDocument& doc, bool full, bool showErrors);

}  // namespace tarvo::access
