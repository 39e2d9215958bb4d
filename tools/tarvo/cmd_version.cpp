/*
 * Prints the build's version string and returns 0; any argument that reaches it gives a usage
 * error and 2.
 */
#include <iostream>

#include "command.h"
#include "config/version.h"

namespace tarvo::cli {
namespace {

int runVersion(const Args& args) {
  if (!args.empty()) {
    // Serves only UsageError, which never calls run.
    static const Command self{"version", "", "tarvo version", nullptr};
    return UsageError(self, "takes no arguments");
  }
  std::cout << config::BuildVersion().String() << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND("version", "print the version, load date and commit of this build", "tarvo version",
              runVersion);

}  // namespace tarvo::cli
