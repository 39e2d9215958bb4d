// tarvo schema-hash: the hash the agent gives a schema; two schemas with the
// same hash are the same to request checking.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/schema/schema_builder/builder.h"

namespace tarvo::cli {
namespace {

int runSchemaHash(const Args& args);

const Command kSchemaHash{
    "schema-hash",
    "print the agent's hash of a schema (32 hexadecimal digits)",
    "tarvo schema-hash SCHEMA   (SCHEMA \"-\" reads standard input)",
    runSchemaHash,
};

int runSchemaHash(const Args& args) {
  if (args.empty()) return UsageError(kSchemaHash, "missing SCHEMA");
  if (args.size() > 1) return UsageError(kSchemaHash, "more than one SCHEMA");
  const std::string& path = args[0];
  if (path.size() > 1 && path[0] == '-') return UsageError(kSchemaHash, "unknown flag " + path);

  auto built = schema::BuildSchemaFromString(ReadInput(path));
  if (!built) {
    std::cerr << path << ": " << built.error().Text() << "\n";
    return 1;
  }
  std::cout << built->Hash << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kSchemaHash);

}  // namespace tarvo::cli
