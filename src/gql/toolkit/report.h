// The report that the parser, walker, normaliser and introspection generator
// write their findings into. Internal errors are faults of the program or of
// its inputs that a client cannot act on; external errors are findings about
// the client's document, with a path and locations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gql/toolkit/ast.h"

namespace tarvo::gql {

struct ExternalError {
  std::string message;
  // Operation path: the operation word (or a fragment's type condition),
  // then the alias-or-name of each enclosing field.
  std::vector<std::string> path;
  std::vector<ast::Loc> locations;
};

struct Report {
  std::vector<std::string> internalErrors;
  std::vector<ExternalError> externalErrors;

  bool HasErrors() const { return !internalErrors.empty() || !externalErrors.empty(); }
  void Reset() {
    internalErrors.clear();
    externalErrors.clear();
  }
  void AddInternal(std::string message) { internalErrors.push_back(std::move(message)); }
  void AddExternal(ExternalError e) { externalErrors.push_back(std::move(e)); }

  // One line per error: internal ones as "internal: MESSAGE", external ones
  // as "external: MESSAGE, locations: [L:C, ...], path: [a, b]" (the
  // locations and path parts only when present).
  std::string Text() const;
};

}  // namespace tarvo::gql
