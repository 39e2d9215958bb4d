// tarvo schema-doc: the agent's own document of a schema, in its JSON form,
// as the agent builds it from the schema text.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/schema/schema_ast/document.h"
#include "gql/schema/schema_builder/builder.h"

namespace tarvo::cli {
namespace {

int runSchemaDoc(const Args& args);

const Command kSchemaDoc{
    "schema-doc",
    "print the agent's schema document of a schema as JSON",
    "tarvo schema-doc SCHEMA   (SCHEMA \"-\" reads standard input)",
    runSchemaDoc,
};

int runSchemaDoc(const Args& args) {
  if (args.empty()) return UsageError(kSchemaDoc, "missing SCHEMA");
  if (args.size() > 1) return UsageError(kSchemaDoc, "more than one SCHEMA");
  const std::string& path = args[0];
  if (path.size() > 1 && path[0] == '-') return UsageError(kSchemaDoc, "unknown flag " + path);

  auto built = schema::BuildSchemaFromString(ReadInput(path));
  if (!built) {
    std::cerr << path << ": " << built.error().Text() << "\n";
    return 1;
  }
  std::cout << schema::MarshalJSON(built->Doc) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kSchemaDoc);

}  // namespace tarvo::cli
