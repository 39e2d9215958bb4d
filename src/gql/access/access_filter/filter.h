// The operation access filter: enforces an access document (normally the
// merge of the caller's role documents) on a parsed and normalised operation
// document, in place.
//
// It removes every field the document does not allow (reporting its path of
// field names, not aliases, under its operation's key, and for a field reached
// through an alias also its path of response keys), every argument the
// field's access entry does not list and every input-object member the
// argument's input entry does not list (reporting "field (argument)" or
// "field (argument.member)", "field ($variable.member)", "field (arg[2].x)"),
// drops variable definitions no kept selection uses any more and deletes
// their values, and removes operations that keep nothing or that the
// document has no entry for. `__typename` is always allowed. Below a wildcard
// every field and argument is allowed down to the wildcard's depth.
//
// Kept selections keep their order. Fragment spreads (a normalised document
// has none) are dropped: what they would select cannot be checked.
//
// The access document is only read; the operation document and the variables
// belong to the one request being filtered.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/access/access_ast/document.h"
#include "gql/gqltypes/gqltypes.h"
#include "gql/toolkit/ast.h"

namespace tarvo::access {

struct FilterResult {
  // One entry per operation that lost fields, and one (with no paths) per
  // operation the access document has no entry for.
  std::map<gql::OperationKey, std::vector<gql::Path>> Removed;
  // For the removed fields reached through an alias: the path of response
  // keys (the alias where one is written), by the position of the field's
  // path in its operation's Removed list.
  std::map<gql::OperationKey, std::map<size_t, gql::Path>> Aliased;
  // One text per removed argument or input value, in the order met.
  std::vector<std::string> Rejected;
};

// A reusable filter: its scratch space keeps its capacity between calls.
class OperationFilter {
 public:
  // `variables` is the request's variables object (anything else counts as
  // no variables).
  FilterResult Filter(const AccessDocument& access, gql::ast::Document& doc,
                      nlohmann::json& variables);

 private:
  using Depth = std::optional<int>;

  uint32_t filterSet(gql::ast::Ref set, const SelectionSet* accessSet, Depth depth);
  void recordAll(gql::ast::Ref set);
  void recordPath(std::string_view last, std::string_view lastKey);
  void recordCurrentPath();
  void recordAliased(std::string_view lastKey, bool withLast);
  void filterArguments(gql::ast::Field& field, const Field& accessField);
  void filterValue(gql::ast::Ref value, const SelectionSet* set, std::string_view fieldName);
  void filterJSON(nlohmann::json& value, const SelectionSet* set, std::string_view variable,
                  std::string_view fieldName);
  const std::string& jsonPathText();
  void reject(std::string_view fieldName, std::string_view path, std::string_view member);
  static void appendPosition(std::string& path, size_t position);
  void useValue(gql::ast::Ref value);
  void useDirectives(gql::ast::RefList directives);
  void use(std::string_view name);

  const AccessDocument* access_ = nullptr;
  gql::ast::Document* doc_ = nullptr;
  nlohmann::json* variables_ = nullptr;
  std::vector<gql::Path>* paths_ = nullptr;
  std::map<size_t, gql::Path> aliased_;  // the operation's Aliased entry
  std::vector<std::string>* rejected_ = nullptr;

  std::vector<std::string_view> path_;
  // The response keys of path_, and how many of them are aliases.
  std::vector<std::string_view> keys_;
  size_t aliases_ = 0;
  std::vector<std::string_view> opUsed_;
  std::vector<std::string_view> allUsed_;
  std::vector<std::string_view> unused_;
  std::vector<gql::ast::Ref> dropOps_;

  // The path of the argument value being filtered ("input.address[2]").
  std::string pathText_;
  // The variable walk: one frame per open object or list, and the text of
  // the path down to the top frame, built only when a removal needs it.
  struct jsonFrame {
    nlohmann::json* value;
    const SelectionSet* set;
    const std::string* key;                     // the member that leads here; null for a position
    size_t position;                            // the list position that leads here
    nlohmann::json::object_t::iterator member;  // next member of an object
    size_t next;                                // next position of a list
    size_t textEnd;                             // jsonPath_ up to here, once built
  };
  std::vector<jsonFrame> jsonFrames_;
  std::string jsonRoot_;  // "$variable"
  std::string jsonPath_;
  size_t jsonBuilt_ = 0;  // frames whose part of the path is in jsonPath_
};

// Filters with a filter kept per thread.
FilterResult Filter(const AccessDocument& access, gql::ast::Document& doc,
                    nlohmann::json& variables);

}  // namespace tarvo::access
