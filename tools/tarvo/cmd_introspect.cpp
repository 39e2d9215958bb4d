// tarvo introspect: the introspection result the agent answers the standard
// introspection query with, from the schema built as the agent builds it
// (a schema definition and the standard scalars added); with --access,
// the result reduced to what the access texts (merged like one caller's
// roles) allow.
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/toolkit/introspection/introspection.h"

namespace tarvo::cli {
namespace {

int runIntrospect(const Args& args);

const Command kIntrospect{
    "introspect",
    "print the introspection result {\"data\":{\"__schema\":...}} of a schema",
    "tarvo introspect [--access ACCESS...] SCHEMA   (SCHEMA \"-\" reads standard input)",
    runIntrospect,
};

int runIntrospect(const Args& allArgs) {
  Args args;
  std::vector<access::Source> accessSources;
  for (size_t i = 0; i < allArgs.size(); ++i) {
    if (allArgs[i] != "--access") {
      args.push_back(allArgs[i]);
    } else if (i + 1 >= allArgs.size()) {
      return UsageError(kIntrospect, "--access needs a value");
    } else {
      const std::string& p = allArgs[++i];
      accessSources.push_back({std::filesystem::path(p).stem().string(), ReadInput(p)});
    }
  }
  if (args.empty()) return UsageError(kIntrospect, "missing SCHEMA");
  if (args.size() > 1) return UsageError(kIntrospect, "more than one SCHEMA");
  const std::string& path = args[0];
  if (path.size() > 1 && path[0] == '-') return UsageError(kIntrospect, "unknown flag " + path);

  auto built = schema::BuildSchemaFromString(ReadInput(path));
  if (!built) {
    std::cerr << path << ": " << built.error().Text() << "\n";
    return 1;
  }
  if (accessSources.empty()) {
    std::cout << built->IntrospectionStr << "\n";
    return 0;
  }
  gql::introspection::Data data = std::move(built->IntrospectionDoc);
  auto filtered = introspect::FilterWithAccessSources(data, accessSources);
  if (!filtered) {
    std::cerr << filtered.error().Text() << "\n";
    return 1;
  }
  data = std::move(*filtered);
  std::cout << gql::introspection::EncodeResponse(data) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kIntrospect);

}  // namespace tarvo::cli
