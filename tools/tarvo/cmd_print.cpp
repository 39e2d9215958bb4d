// tarvo print: parses a GraphQL document (executable or type system) and
// writes it back in the standard multi-line layout.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/printer/printer.h"
#include "gql/toolkit/report.h"

namespace tarvo::cli {
namespace {

// The forward declaration breaks a cycle: kPrint needs the function, and the function needs
// kPrint.
int runPrint(const Args& args);

const Command kPrint{
    "print",
    "print a GraphQL document in the standard multi-line layout",
    "tarvo print [--omit-descriptions] FILE   (FILE \"-\" reads standard input)",
    runPrint,
};

int runPrint(const Args& args) {
  gql::PrintOptions options;
  std::string path;
  bool havePath = false;
  for (const std::string& a : args) {
    // Tested before the general dash check, which would otherwise refuse it as unknown. The flag
    // may stand before or after FILE.
    if (a == "--omit-descriptions") {
      options.omitDescriptions = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kPrint, "unknown flag " + a);
    } else if (havePath) {
      return UsageError(kPrint, "more than one FILE");
    } else {
      path = a;
      havePath = true;
    }
  }
  if (!havePath) return UsageError(kPrint, "missing FILE");

  std::string source = ReadInput(path);
  gql::ast::Document doc;
  gql::Report report;
  if (!gql::ParseDocument(source, doc, report)) {
    // Internal errors have no position to show, so they get the path alone.
    for (const std::string& e : report.internalErrors) std::cerr << path << ": " << e << "\n";
    for (const gql::ExternalError& e : report.externalErrors) {
      std::cerr << path;
      // front() needs a non-empty list, so the position is left out when an error has none.
      if (!e.locations.empty()) {
        std::cerr << ':' << e.locations.front().line << ':' << e.locations.front().column;
      }
      std::cerr << ": " << e.message << "\n";
    }
    return 1;
  }
  // Reached only after a full parse, so a document with errors leaves standard output empty.
  std::cout << gql::Print(doc, options) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kPrint);

}  // namespace tarvo::cli
