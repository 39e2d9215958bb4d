#include "gql/analyze/internal.h"

#include <string_view>

namespace tarvo::gql::analyze::internal {

// The operation a document asks for, or null. With several operations and no
// name match nothing is returned: walking some other operation would measure
// a request the server is not going to run.
const ast::OperationDefinition* selectOperation(const ast::Document& doc,
                                                std::string_view operationName) {
  if (doc.operations.size() == 1) return &doc.operations.front();
  for (const ast::OperationDefinition& op : doc.operations) {
    if (op.name == operationName) return &op;
  }
  return nullptr;
}

std::string_view rootTypeName(ast::OperationType t) {
  switch (t) {
    case ast::OperationType::Query:
      return "Query";
    case ast::OperationType::Mutation:
      return "Mutation";
    case ast::OperationType::Subscription:
      return "Subscription";
    default:
      return {};
  }
}

// The name a selection set is walked with below an inline fragment; a fragment
// without a type condition stays on the enclosing type.
std::string_view fragmentTypeName(const ast::Document& doc, const ast::InlineFragment& f,
                                  std::string_view enclosing) {
  if (f.typeCondition == ast::kNone) return enclosing;
  return doc.types[f.typeCondition].name;
}

// The schema field a selection names. Object types hold their fields (and
// __typename); a field selected on an interface is looked up in the
// interface, and __typename is valid on every interface and union. Without
// this a valid query on an interface or union would fail analysis and so
// skip every limit that analysis feeds.
const schema::Field* findField(const schema::SchemaDocument& schema, std::string_view typeName,
                               const schema::Type* type, std::string_view fieldName) {
  if (type) return type->Fields.Find(fieldName);
  const schema::Interface* iface = schema.Interfaces.Find(typeName);
  if (iface) {
    if (const schema::Field* f = iface->Fields.Find(fieldName)) return f;
  }
  if (fieldName == "__typename" && (iface || schema.Unions.Find(typeName))) {
    static const schema::Field typenameField = [] {
      schema::Field f;
      f.Name = "__typename";
      f.Type.TypeName = "String";
      f.Type.Required = true;
      return f;
    }();
    return &typenameField;
  }
  return nullptr;
}

}  // namespace tarvo::gql::analyze::internal
