/*
 * Type references form a chain: each list node owns its inner node through List, and the chain
 * ends at a named type. Copying, comparing and printing all walk that chain.
 */
#include "gql/schema/schema_ast/document.h"

namespace tarvo::schema {

TypeDefinition::TypeDefinition(const TypeDefinition& o)
    : TypeName(o.TypeName),
      List(o.List ? std::make_unique<TypeDefinition>(*o.List) : nullptr),
      Required(o.Required) {}

TypeDefinition& TypeDefinition::operator=(const TypeDefinition& o) {
  if (this != &o) {
    // Copies first, so assigning a reference its own inner List works.
    TypeDefinition copy(o);
    *this = std::move(copy);
  }
  return *this;
}

bool TypeDefinition::operator==(const TypeDefinition& o) const {
  if (TypeName != o.TypeName || Required != o.Required) return false;
  if (!List || !o.List) return !List && !o.List;
  return *List == *o.List;
}

const std::string& TypeDefinition::Name() const {
  const TypeDefinition* t = this;
  while (t->List) t = t->List.get();
  return t->TypeName;
}

namespace {
void appendType(std::string& out, const TypeDefinition& t) {
  if (t.List) {
    out += '[';
    appendType(out, *t.List);
    out += ']';
  } else {
    out += t.TypeName;
  }
  // Added after the brackets: [Int!] has the mark on the inner node only.
  if (t.Required) out += '!';
}
}  // namespace

std::string TypeDefinition::String() const {
  std::string out;
  appendType(out, *this);
  return out;
}

}  // namespace tarvo::schema
