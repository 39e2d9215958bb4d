// tarvo compact: parses an executable GraphQL document and writes it back in
// the compact one-line form the agent forwards.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::cli {
namespace {

// Declared ahead of kCompact because the command names this function while the function's body
// passes kCompact to UsageError.
int runCompact(const Args& args);

const Command kCompact{
    "compact",
    "print a GraphQL operation document in the compact one-line form",
    "tarvo compact FILE   (FILE \"-\" reads standard input)",
    runCompact,
};

int runCompact(const Args& args) {
  std::string path;
  bool havePath = false;
  for (const std::string& a : args) {
    // The size test lets a lone "-" through as FILE, while "-x" is refused as a flag.
    if (a.size() > 1 && a[0] == '-') return UsageError(kCompact, "unknown flag " + a);
    if (havePath) return UsageError(kCompact, "more than one FILE");
    // havePath, not the text of path, records that a FILE was given, so even an empty argument
    // counts and a second one is refused.
    path = a;
    havePath = true;
  }
  if (!havePath) return UsageError(kCompact, "missing FILE");

  std::string source = ReadInput(path);
  gql::ast::Document doc;
  gql::Report report;
  if (!gql::ParseDocument(source, doc, report)) {
    std::cerr << report.Text() << "\n";
    return 1;
  }
  // Printing can fail after a good parse, so the text goes to standard output only once
  // printed.error has been checked.
  auto printed = gql::astprinter::PrintString(doc);
  if (printed.error) {
    std::cerr << printed.error.Text() << "\n";
    return 1;
  }
  std::cout << printed.text << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kCompact);

}  // namespace tarvo::cli
