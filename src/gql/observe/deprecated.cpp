#include "gql/observe/deprecated.h"

#include "gql/toolkit/walker/schema_lookup.h"

namespace tarvo::gql::observe {

DeprecatedFieldsChecker::DeprecatedFieldsChecker() { walker_.RegisterEnterFieldVisitor(this); }

void DeprecatedFieldsChecker::Check(const ast::Document* definition_,
                                    const ast::Document* operation_) {
  deprecated.clear();
  report_.Reset();
  if (!definition_) {
    report_.AddInternal("DeprecatedFieldsChecker: definition is nil. Aborting check");
    return;
  }
  if (!operation_) {
    report_.AddInternal("DeprecatedFieldsChecker: operation is nil. Aborting check");
    return;
  }
  definition = definition_;
  operation = operation_;
  walker_.Walk(*operation, *definition, report_);
}

bool DeprecatedFieldsChecker::IncludesDeprecated(std::string_view typeName,
                                                 std::string_view fieldName) const {
  for (const Deprecated& d : deprecated) {
    if (d.Type == typeName && d.Field == fieldName) return true;
  }
  return false;
}

void DeprecatedFieldsChecker::EnterField(ast::Ref ref) {
  ast::Node type = walker_.EnclosingTypeDefinition();
  if (type.kind != ast::NodeKind::TypeDefinition) return;
  std::string_view name = operation->fields[ref].name;
  ast::Ref fieldDefinition = LookupFieldDefinition(*definition, type, name);
  if (fieldDefinition == ast::kNone) return;
  const ast::RefList directives = definition->fieldDefinitions[fieldDefinition].directives;
  bool isDeprecated = false;
  for (const ast::Ref* d = definition->begin(directives); d != definition->end(directives); ++d) {
    if (definition->directives[*d].name == "deprecated") {
      isDeprecated = true;
      break;
    }
  }
  if (!isDeprecated) return;
  std::string_view typeName = TypeDefinitionName(*definition, type);
  if (IncludesDeprecated(typeName, name)) return;
  deprecated.push_back(Deprecated{std::string(typeName), std::string(name)});
}

}  // namespace tarvo::gql::observe
