// tarvo shape: reduces a query to its shape, the form the agent stores and
// hashes to group requests that differ only in arguments, strings, comments
// or layout.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/sanitizer/prune_arguments.h"

namespace tarvo::cli {
namespace {

int runShape(const Args& args);

const Command kShape{
    "shape",
    "print the shape of a query (arguments, strings and comments removed)",
    "tarvo shape FILE   (FILE \"-\" reads standard input)",
    runShape,
};

int runShape(const Args& args) {
  if (args.empty()) return UsageError(kShape, "missing FILE");
  if (args.size() > 1) return UsageError(kShape, "more than one FILE");
  const std::string& a = args[0];
  if (a.size() > 1 && a[0] == '-') return UsageError(kShape, "unknown flag " + a);
  std::string text = ReadInput(a);
  gql::sanitizer::PruneResult r = gql::sanitizer::PruneArguments(text);
  if (!r.ok) {
    std::cerr << "shape: the brackets of the query do not balance\n";
    return 1;
  }
  std::cout << r.shape << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kShape);

}  // namespace tarvo::cli
