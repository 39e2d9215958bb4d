// tarvo sdl: the schema text of an introspection result, as a client would
// rebuild it from the result.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/printer/printer.h"

namespace tarvo::cli {
namespace {

// Declared ahead of its body because kSdl stores its address, while the body in turn needs kSdl
// for its usage errors.
int runSdl(const Args& args);

const Command kSdl{
    "sdl",
    "print the schema of an introspection result ({\"data\":{\"__schema\":...}} or "
    "{\"__schema\":...})",
    "tarvo sdl INTROSPECTION.json   (\"-\" reads standard input)",
    runSdl,
};

int runSdl(const Args& args) {
  if (args.empty()) return UsageError(kSdl, "missing INTROSPECTION.json");
  if (args.size() > 1) return UsageError(kSdl, "more than one INTROSPECTION.json");
  const std::string& path = args[0];
  // A lone "-" has size 1 and passes, so ReadInput can take it as standard input; "-x" is refused,
  // and a file of that name has to be given as "./-x".
  if (path.size() > 1 && path[0] == '-') return UsageError(kSdl, "unknown flag " + path);

  // An unreadable file throws out of ReadInput and is reported by main; only a failed parse
  // reaches the branch below.
  auto data = gql::introspection::ParseData(ReadInput(path));
  if (!data) {
    std::cerr << path << ": " << data.error().Text() << "\n";
    return 1;
  }
  gql::ast::Document doc;
  if (auto st = gql::introspection::ToDocument(*data, doc); !st) {
    std::cerr << path << ": " << st.error().Text() << "\n";
    return 1;
  }
  std::cout << gql::Print(doc) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kSdl);

}  // namespace tarvo::cli
