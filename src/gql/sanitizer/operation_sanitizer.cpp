/*
 * Prunes fields unknown to the schema from an operation, in place, during a single walk. Run sets
 * up the documents and starts the walker, which calls back into EnterField and LeaveField.
 * EnterField removes an undefined field and records its response path; LeaveField then removes
 * parents that were emptied. Only field selections are removed, so an operation's root set can end
 * up empty.
 */
#include "gql/sanitizer/operation_sanitizer.h"

#include "gql/astprinter/printer.h"
#include "libs/log/log.h"

namespace tarvo::gql::sanitizer {

namespace {

// The kinds of type definition whose fields a selection may select.
bool hasFields(ast::TypeDefinitionKind k) {
  return k == ast::TypeDefinitionKind::Object || k == ast::TypeDefinitionKind::Interface ||
         k == ast::TypeDefinitionKind::Union;
}

}  // namespace

OperationSanitizer::OperationSanitizer() {
  walker_.RegisterEnterFieldVisitor(this);
  walker_.RegisterLeaveFieldVisitor(this);
}

const std::vector<Path>& OperationSanitizer::Run(const ast::Document* definition_,
                                                 ast::Document* operation_, Report* report) {
  // Cleared before the checks, so a failed run returns an empty list rather than the previous
  // run's paths.
  pruned.clear();
  if (!report) {
    ownReport_.Reset();
    report = &ownReport_;
  }
  if (!definition_) {
    report->AddInternal("definition is nil. Aborting sanitation");
    return pruned;
  }
  if (!operation_) {
    report->AddInternal("operation is nil. Aborting sanitation");
    return pruned;
  }
  definition = definition_;
  operation = operation_;
  walker_.Walk(*operation, *definition, *report);
  return pruned;
}

void OperationSanitizer::EnterField(ast::Ref ref) {
  const ast::Field& field = operation->fields[ref];
  const std::string_view name = field.name;
  // A meta field that GraphQL offers on composite types without the schema declaring it, so a
  // lookup would not count as evidence against it.
  if (name == "__typename") return;

  // Extensions of the type count too: a field an extension adds is defined.
  // The walker has looked the field up on the enclosing type already.
  ast::Node type = walker_.EnclosingTypeDefinition();
  if (type.kind == ast::NodeKind::TypeDefinition &&
      hasFields(definition->typeDefinitions[type.ref].kind) &&
      walker_.CurrentDefinition() != ast::kNone) {
    return;
  }

  const auto& ancestors = walker_.Ancestors();
  if (ancestors.empty()) {
    if (auto e = log::Error(); e.Enabled()) {
      astprinter::PrintedText printed = astprinter::PrintString(*operation);
      e.Str("request", printed.text).Str("current field", name);
      if (printed.error) e.Str("printer error", printed.error.Text());
      e.Msg("ancestors are empty.");
    }
    walker_.report().AddInternal("s.Ancestors slice is empty, though ancestors are expected");
    walker_.Stop();
    return;
  }
  // The ref of the last ancestor is used below as an index into selectionSets, which is valid only
  // for this kind of node.
  if (ancestors.back().kind != ast::NodeKind::SelectionSet) {
    walker_.report().AddInternal(
        "last ancestor type does not match the expected: ast.NodeKindSelectionSet");
    walker_.Stop();
    return;
  }
  removeField(ancestors.back().ref, ref);

  // The response path: without the operation word, since responses do not
  // carry it; inside a fragment definition the type condition stays first.
  const auto& path = walker_.Path();
  // For `query { user { f: foo } }` with foo undefined, the operation element is skipped and the
  // alias appended, giving user, f. The std::min below keeps the unsigned subtraction from
  // wrapping when the path is empty.
  size_t first = ancestors.front().kind == ast::NodeKind::OperationDefinition ? 1 : 0;
  std::vector<PathElement> elements;
  elements.reserve(path.size() - std::min(first, path.size()) + 1);
  for (size_t i = first; i < path.size(); ++i) elements.emplace_back(std::string(path[i]));
  elements.emplace_back(std::string(field.aliasOrName()));
  pruned.emplace_back(std::move(elements));

  walker_.SkipNode();
}

// Runs after the children are done, so emptiness spreads upwards: in `a { b { bad } }`, bad goes
// on entry, then b and a on leaving. A leaf has kNone as its set and is kept, unlike a field whose
// set exists but is empty. An emptied inline fragment still counts as a selection and keeps its
// parent.
void OperationSanitizer::LeaveField(ast::Ref ref) {
  ast::Ref set = operation->fields[ref].selectionSet;
  if (set == ast::kNone || !operation->selectionSets[set].selections.empty()) return;
  const auto& ancestors = walker_.Ancestors();
  if (ancestors.empty() || ancestors.back().kind != ast::NodeKind::SelectionSet) return;
  removeField(ancestors.back().ref, ref);
}

bool OperationSanitizer::removeField(ast::Ref selectionSet, ast::Ref field) {
  // A reference, so that the removal acts on the stored set, whose emptiness LeaveField tests
  // later.
  ast::RefList& list = operation->selectionSets[selectionSet].selections;
  for (uint32_t i = 0; i < list.count; ++i) {
    const ast::Selection& s = operation->selections[operation->at(list, i)];
    // The kind must match as well, because refs of different selection kinds index different
    // tables and may be equal numbers. Comparing refs rather than names leaves other selections of
    // the same field alone.
    if (s.kind == ast::SelectionKind::Field && s.ref == field) {
      operation->RemoveFromList(list, i);
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::gql::sanitizer
