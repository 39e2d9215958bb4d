#include <iostream>

#include "command.h"
#include "libs/json/json.h"
#include "sidecar/config/sidecar_config.h"

namespace tarvo::cli {
namespace {

// Shows the configuration the library would start with: defaults, the
// built-in endpoints and the TARVO_ environment. Secrets are never shown.
int runConfig(const Args& args) {
  if (!args.empty()) {
    static const Command self{"config", "", "tarvo config", nullptr};
    return UsageError(self, "takes no arguments");
  }
  auto config = sidecar::LoadSidecarConfig();
  if (!config) {
    std::cerr << "error, " << config.error().Text() << "\n";
    return 1;
  }
  std::string encoded;
  config->AppendJSON(encoded);
  json::PrefixPrettyWriter(std::cout, "config", std::string_view(encoded));
  return 0;
}

}  // namespace

TARVO_COMMAND("config", "print the configuration loaded from defaults and TARVO_ variables",
              "tarvo config", runConfig);

}  // namespace tarvo::cli
