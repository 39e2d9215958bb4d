// What request analysis, response analysis and tracing share.
#pragma once

#include <string_view>

#include "gql/analyze/analyze.h"

namespace tarvo::gql::analyze::internal {

// The operation a document asks for, or null. With several operations and no
// name match nothing is returned: walking some other operation would measure
// a request the server is not going to run.
const ast::OperationDefinition* selectOperation(const ast::Document& doc,
                                                std::string_view operationName);

std::string_view rootTypeName(ast::OperationType t);

// The name a selection set is walked with below an inline fragment; a fragment
// without a type condition stays on the enclosing type.
std::string_view fragmentTypeName(const ast::Document& doc, const ast::InlineFragment& f,
                                  std::string_view enclosing);

inline bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The schema field a selection names. Object types hold their fields (and
// __typename); a field selected on an interface is looked up in the
// interface, and __typename is valid on every interface and union. Without
// this a valid query on an interface or union would fail analysis and so
// skip every limit that analysis feeds.
const schema::Field* findField(const schema::SchemaDocument& schema, std::string_view typeName,
                               const schema::Type* type, std::string_view fieldName);

template <class M>
void putMap(json::Writer& w, std::string_view key, const M& m) {
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

}  // namespace tarvo::gql::analyze::internal
