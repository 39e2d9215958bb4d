// The GraphQL request and error records shared by every subsystem that reads
// requests or produces GraphQL errors, with their JSON forms.
//
// An Error's compact JSON form carries only "message" and "path": locations and
// extensions (where the reason code lives) stay inside the agent, so a client
// never sees why the agent rejected a field beyond the message.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/errors/errors.h"
#include "libs/json/json.h"

namespace tarvo::gql {

// A GraphQL request as a client sends it.
struct Request {
  std::string OperationName;
  // An object when present; absent is written as null. Copies of it do not
  // recurse, however deep the client nested it.
  json::OptionalValue Variables;
  std::string Query;

  // {"operationName":…,"variables":…,"query":…} in that order; "query" is left
  // out when empty. No trailing newline.
  std::string MarshalJSON() const;
  void AppendJSON(std::string& out) const;

  bool operator==(const Request&) const = default;
};

// Reads a request body the way the standard decoder reads one JSON value into
// the record (see json::Read for strings, numbers and nesting): the first
// value of the text is read and whatever follows it is left alone; null reads
// as an empty request; any other value must be an object. Its members match
// "operationName", "variables" and "query" exactly or without regard to case,
// and are taken in document order, so the last matching member counts; null
// leaves a text unchanged and clears the variables, an object is merged into
// the variables read so far. A text member that is not a string or null, or
// variables that are not an object or null, fail. Other members are only
// checked to be JSON.
Result<Request> DecodeRequest(std::string_view text);
// The same through the general reader only. DecodeRequest takes a faster way
// for common documents; both give the same result for any text.
Result<Request> DecodeRequestGeneral(std::string_view text);

// A position in an operation text; 0 means unknown.
struct Location {
  int Line = 0;
  int Column = 0;

  // {"line":…,"column":…}, each member left out when 0.
  void AppendJSON(std::string& out) const;
  bool operator==(const Location&) const = default;
};

// A field name or alias, or a list index.
using PathElement = std::variant<std::string, int64_t>;

// Where an error applies, in an operation or in a response.
class Path {
 public:
  Path() = default;
  Path(std::initializer_list<PathElement> elements) : elements_(elements) {}
  explicit Path(std::vector<PathElement> elements) : elements_(std::move(elements)) {}

  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }
  const PathElement& operator[](size_t i) const { return elements_[i]; }
  std::vector<PathElement>::const_iterator begin() const { return elements_.begin(); }
  std::vector<PathElement>::const_iterator end() const { return elements_.end(); }
  const std::vector<PathElement>& Elements() const { return elements_; }
  void Push(PathElement e) { elements_.push_back(std::move(e)); }

  // The path with `name` appended; this path is left as it is.
  Path AddFieldName(std::string_view name) const&;
  Path AddFieldName(std::string_view name) &&;
  // The path without its last element. An empty path stays empty.
  Path Pop() const;
  // Names as they are, indices in decimal.
  std::vector<std::string> Items() const;
  // The items joined with ".".
  std::string String() const;

  bool operator==(const Path&) const = default;

 private:
  std::vector<PathElement> elements_;
};

// Splits at every "."; each piece becomes a name. The empty text gives a path
// with one empty name.
Path MakePath(std::string_view text);

// One GraphQL error. The text form is Text() (a member cannot share the
// record's name in C++).
struct Error {
  std::string Message;
  gql::Path Path;
  std::vector<Location> Locations;
  // An object when present; "reason" holds the error's reason code. It may
  // come from a server, so copies of it do not recurse.
  json::OptionalValue Extensions;
  // Machine-readable code for the agent's own decisions; never serialized.
  std::string code;
  // Where the value of the field at Path sits in the response when an alias
  // on the way makes that differ (response keys, not field names); empty
  // otherwise. Never serialized.
  gql::Path ResponsePath;

  // {"message":…} plus ,"path":[…] when the path is not empty.
  std::string Serialize() const;
  void AppendSerialized(std::string& out) const;
  // The same bytes as Serialize: this is the record's JSON form everywhere.
  std::string MarshalJSON() const { return Serialize(); }

  // One line: the "file" extension (or "input" when it is empty), ":" and the
  // first location's line, ": " and the path followed by a space, then the
  // message; each part only when present.
  std::string Text() const;

  // The "reason" extension when it is a string, else empty. A present
  // Extensions without a string "reason" is logged at error level.
  std::string GetReason() const;
  // Creates Extensions when absent and sets "reason".
  void SetReason(std::string_view reason);
  const std::string& GetCode() const { return code; }

  bool operator==(const Error&) const = default;
};

// The text of a possibly absent error; absent gives "".
inline std::string Text(const Error* e) { return e ? e->Text() : std::string(); }

// A list of GraphQL errors, travelling as the value of a custom scalar.
struct Errors {
  std::vector<Error> Errors;

  // The compact forms joined by commas, without brackets; "" for no errors.
  std::string Serialize() const;
  void AppendSerialized(std::string& out) const;
  // {"errors":[…]}.
  std::string MarshalJSON() const;
  // Writes {"errors":[…]} and a newline; logs the value at trace level.
  void MarshalGQL(std::ostream& w) const;
  // Appends the errors of a decoded {"errors":[{"message":…,"path":[…],
  // "extensions":{…}},…]} object; "locations" is not read. A value of another
  // shape fails and leaves the list unchanged.
  Status UnmarshalGQL(const nlohmann::json& value);
};

// Error with Path made from the dotted operation path, Extensions
// {"reason": reason} and the given locations.
Error FromExternalError(std::string_view reason, std::string_view message,
                        std::string_view operationPath, const std::vector<Location>& locations);

// The same for the location records of a parser (any range of values with
// integer `line` and `column` members).
template <typename Range>
requires requires(const Range& r) {
  r.begin()->line;
  r.begin()->column;
}
Error FromExternalError(std::string_view reason, std::string_view message,
                        std::string_view operationPath, const Range& locations) {
  std::vector<Location> locs;
  for (const auto& l : locations) {
    locs.push_back({static_cast<int>(l.line), static_cast<int>(l.column)});
  }
  return FromExternalError(reason, message, operationPath, locs);
}

// The type of an operation: query 0, mutation 1, subscription 2.
enum class OperationKind : int { Query = 0, Mutation = 1, Subscription = 2 };

// Identifies one operation of a document; compared and hashed as a whole.
struct OperationKey {
  OperationKind Kind = OperationKind::Query;
  // Empty for an anonymous operation.
  std::string Name;

  auto operator<=>(const OperationKey&) const = default;
  bool operator==(const OperationKey&) const = default;
};

struct OperationKeyHash {
  size_t operator()(const OperationKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.Name);
    return h ^ (static_cast<size_t>(k.Kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace tarvo::gql

template <>
struct std::hash<tarvo::gql::OperationKey> : tarvo::gql::OperationKeyHash {};
