#include "gql/schema/schema_ast/document.h"

namespace tarvo::schema {

TypeDefinition::TypeDefinition(const TypeDefinition& o)
    : TypeName(o.TypeName),
      List(o.List ? std::make_unique<TypeDefinition>(*o.List) : nullptr),
      Required(o.Required) {}

TypeDefinition& TypeDefinition::operator=(const TypeDefinition& o) {
  if (this != &o) {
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

std::string TypeDefinition::String() const {
  std::string out;
  if (List) {
    out = "[" + List->String() + "]";
  } else {
    out = TypeName;
  }
  if (Required) out += '!';
  return out;
}

}  // namespace tarvo::schema
