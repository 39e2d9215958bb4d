/*
 * Checks the syntax of one GraphQL document and prints nothing when it is valid, so the exit code
 * carries the result. runParse lets the parser fill a report, then writes its internal and
 * external errors to standard error and returns 1.
 */
#include <iostream>

#include "command.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::cli {
namespace {

const Command& parseCommand();

int runParse(const Args& args) {
  if (args.size() != 1) return UsageError(parseCommand(), "expected exactly one FILE");
  if (args[0].size() > 1 && args[0][0] == '-') {
    return UsageError(parseCommand(), "unknown option " + args[0]);
  }
  const std::string& path = args[0];
  std::string text = ReadInput(path);
  gql::ast::Document doc;
  gql::Report report;
  gql::Parser parser;
  parser.Parse(text, doc, report);
  if (!report.HasErrors()) return 0;
  for (const auto& e : report.internalErrors) std::cerr << path << ": " << e << "\n";
  for (const auto& e : report.externalErrors) {
    std::cerr << path;
    // An error may carry no location, and then only path and message are printed; otherwise the
    // first location gives "path:line:column: message".
    if (!e.locations.empty()) {
      std::cerr << ':' << e.locations[0].line << ':' << e.locations[0].column;
    }
    std::cerr << ": " << e.message << "\n";
  }
  return 1;
}

const Command& parseCommand() {
  static const Command c{"parse",
                         "check a GraphQL document (executable or type system) for syntax errors",
                         "tarvo parse FILE", runParse};
  return c;
}

TARVO_COMMAND(parseCommand());

}  // namespace
}  // namespace tarvo::cli
