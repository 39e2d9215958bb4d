/*
 * Finds schema definitions by name, going through the document's name index first and scanning
 * only when a node of another kind holds that name. Misses come back as an Unknown node, kNone or
 * an empty view, which the lookups taking a type node accept in turn, so calls can be chained
 * without checks in between.
 */
#include "gql/toolkit/walker/schema_lookup.h"

namespace tarvo::gql {

using ast::Node;
using ast::NodeKind;

Node LookupTypeDefinition(const ast::Document& schema, std::string_view name) {
  Node n = schema.FirstByName(name);
  if (n.kind == NodeKind::TypeDefinition) return n;
  if (n.kind != NodeKind::Unknown) {
    // The index holds the first node of any kind by name; a directive or an
    // operation of the same name shadows the type there.
    for (const Node& r : schema.rootNodes) {
      // Extensions are passed over so that a full definition later in the document wins; they are
      // tried only after this scan.
      if (r.kind == NodeKind::TypeDefinition && !schema.typeDefinitions[r.ref].extension &&
          schema.typeDefinitions[r.ref].name == name) {
        return r;
      }
    }
  }
  const auto& extensions = schema.ExtensionsByName(name);
  if (!extensions.empty()) return Node{NodeKind::TypeDefinition, extensions.front()};
  return Node{};
}

ast::Ref LookupDirectiveDefinition(const ast::Document& schema, std::string_view name) {
  Node n = schema.FirstByName(name);
  if (n.kind == NodeKind::DirectiveDefinition) return n.ref;
  if (n.kind == NodeKind::Unknown) return ast::kNone;
  // Reached only when something else owns the name in the index, such as a type declared before a
  // directive of the same name.
  for (ast::Ref r = 0; r < schema.directiveDefinitions.size(); ++r) {
    if (schema.directiveDefinitions[r].name == name) return r;
  }
  return ast::kNone;
}

ast::Ref LookupFieldDefinition(const ast::Document& schema, Node type, std::string_view name) {
  if (type.kind != NodeKind::TypeDefinition) return ast::kNone;
  return schema.FieldDefinitionByName(type.ref, name);
}

ast::Ref LookupInputValue(const ast::Document& schema, ast::RefList list, std::string_view name) {
  for (const ast::Ref* r = schema.begin(list); r != schema.end(list); ++r) {
    if (schema.inputValueDefinitions[*r].name == name) return *r;
  }
  return ast::kNone;
}

std::string_view TypeDefinitionName(const ast::Document& schema, Node type) {
  return type.kind == NodeKind::TypeDefinition ? schema.typeDefinitions[type.ref].name
                                               : std::string_view{};
}

}  // namespace tarvo::gql
