/*
 * Collects the deprecated fields an operation selects while a walker visits it. Check drives the
 * checker's own walker; in a shared walk the caller brackets the walk with Begin and End. Both
 * ways go through Begin, which sets the documents and the walker that EnterField reads. The list
 * stays readable after End, until the next Check or Begin empties it.
 */
#include "gql/observe/deprecated.h"

#include "gql/toolkit/walker/schema_lookup.h"

namespace tarvo::gql::observe {

DeprecatedFieldsChecker::DeprecatedFieldsChecker() { ownWalker_.RegisterEnterFieldVisitor(this); }

void DeprecatedFieldsChecker::Check(const ast::Document* definition_,
                                    const ast::Document* operation_) {
  // Cleared before the document tests, because a call that ends there never reaches Begin and
  // would still show the previous list.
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
  Begin(ownWalker_, definition_, operation_);
  ownWalker_.Walk(*operation, *definition, report_);
  End();
}

void DeprecatedFieldsChecker::Begin(Walker& walker, const ast::Document* definition_,
                                    const ast::Document* operation_) {
  deprecated.clear();
  report_.Reset();
  definition = definition_;
  operation = operation_;
  // The checker can be registered with several walkers, and EnterField must ask the one now
  // walking for its type and definition.
  walker_ = &walker;
  active_ = true;
}

void DeprecatedFieldsChecker::End() {
  active_ = false;
  walker_ = &ownWalker_;
}

bool DeprecatedFieldsChecker::IncludesDeprecated(std::string_view typeName,
                                                 std::string_view fieldName) const {
  for (const Deprecated& d : deprecated) {
    if (d.Type == typeName && d.Field == fieldName) return true;
  }
  return false;
}

void DeprecatedFieldsChecker::EnterField(ast::Ref ref) {
  if (!active_) return;
  ast::Node type = walker_->EnclosingTypeDefinition();
  if (type.kind != ast::NodeKind::TypeDefinition) return;
  std::string_view name = operation->fields[ref].name;
  // The walker has looked the field up on the enclosing type already.
  ast::Ref fieldDefinition = walker_->CurrentDefinition();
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
  // Copies both names, so the list does not depend on the documents' lifetime.
  deprecated.push_back(Deprecated{std::string(typeName), std::string(name)});
}

}  // namespace tarvo::gql::observe
