/*
 * Walks an operation alongside its schema and reports selection sets that lack fields configured
 * for their enclosing type. Check drives a walk of its own, whereas a shared walk is bracketed by
 * the caller with Begin and End; both lead to EnterSelectionSet, which does the comparison. Begin
 * stores pointers and views, not copies, so its arguments must stay alive until End.
 */
#include "gql/required/required_fields.h"

#include "gql/toolkit/walker/schema_lookup.h"
#include "libs/log/log.h"

namespace tarvo::gql::required {

RequiredFieldsChecker::RequiredFieldsChecker() {
  ownWalker_.RegisterEnterSelectionSetVisitor(this);
}

void RequiredFieldsChecker::Check(std::string_view operationName_, const ast::Document* definition_,
                                  const ast::Document* operation_,
                                  const controlplane::RequireFieldsConfig& required_) {
  // A pooled checker must never hand a previous request's findings to the next.
  report_.Reset();
  // Tested before the documents, so an empty configuration with absent documents leaves no error.
  if (required_.empty()) {
    log::Info().Msg("RequiredFieldsChecker: nothing to check against");
    return;
  }
  if (!definition_) {
    report_.AddInternal("RequiredFieldsChecker: definition is nil. Aborting check");
    return;
  }
  if (!operation_) {
    report_.AddInternal("RequiredFieldsChecker: operation is nil. Aborting check");
    return;
  }
  Begin(ownWalker_, operationName_, definition_, operation_, required_);
  ownWalker_.Walk(*operation, *definition, report_);
  End();
}

void RequiredFieldsChecker::Begin(Walker& walker, std::string_view operationName_,
                                  const ast::Document* definition_, const ast::Document* operation_,
                                  const controlplane::RequireFieldsConfig& required_) {
  report_.Reset();
  operationName = operationName_;
  definition = definition_;
  operation = operation_;
  required = &required_;
  walker_ = &walker;
  active_ = true;
}

// The stored document pointers are not cleared; active_ alone keeps later callbacks from using
// them.
void RequiredFieldsChecker::End() {
  active_ = false;
  walker_ = &ownWalker_;
}

void RequiredFieldsChecker::EnterSelectionSet(ast::Ref ref) {
  if (!active_) return;
  const auto& ancestors = walker_->Ancestors();
  if (ancestors.empty()) return;
  const ast::Node root = ancestors.front();
  // Fragments are checked where they are used, once inlined.
  if (root.kind == ast::NodeKind::FragmentDefinition) return;
  if (!operationName.empty() && (root.kind != ast::NodeKind::OperationDefinition ||
                                 operation->operations[root.ref].name != operationName)) {
    return;
  }
  ast::Node type = walker_->EnclosingTypeDefinition();
  // Without a resolved enclosing type there is no name to look up, so the set is passed over.
  if (type.kind != ast::NodeKind::TypeDefinition) return;
  std::string_view typeName = TypeDefinitionName(*definition, type);
  auto entry = required->find(typeName);
  if (entry == required->end()) return;

  const ast::RefList selections = operation->selectionSets[ref].selections;
  // Looks at direct fields only and compares names, not aliases: `key: id` satisfies a required
  // id, while `id: name` or an id inside an inline fragment does not.
  auto selected = [&](std::string_view name) {
    for (const ast::Ref* s = operation->begin(selections); s != operation->end(selections); ++s) {
      const ast::Selection& sel = operation->selections[*s];
      if (sel.kind == ast::SelectionKind::Field && operation->fields[sel.ref].name == name) {
        return true;
      }
    }
    return false;
  };
  missing_.clear();
  // Keeps the configured order: with id, email and phone required, `{ id }` yields "email,phone".
  for (const std::string& name : entry->second) {
    if (selected(name)) continue;
    if (!missing_.empty()) missing_ += ',';
    missing_ += name;
  }
  if (missing_.empty()) return;
  ExternalError e;
  e.message.reserve(typeName.size() + missing_.size() + 60);
  e.message.append("selection set of the '")
      .append(typeName)
      .append("' type is missing following required fields [")
      .append(missing_)
      .append("]");
  e.path = walker_->PathStrings();
  report_.AddExternal(std::move(e));
}

}  // namespace tarvo::gql::required
