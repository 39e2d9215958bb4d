// tarvo introspect: the introspection result a server built from a schema
// text would answer the standard introspection query with; with --access,
// the result reduced to what the access texts (merged like one caller's
// roles) allow.
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::cli {
namespace {

int runIntrospect(const Args& args);

const Command kIntrospect{
    "introspect",
    "print the introspection result {\"data\":{\"__schema\":...}} of a schema",
    "tarvo introspect [--access ACCESS...] SCHEMA   (SCHEMA \"-\" reads standard input)",
    runIntrospect,
};

void printErrors(const std::string& path, const gql::Report& report) {
  for (const std::string& e : report.internalErrors) std::cerr << path << ": " << e << "\n";
  for (const gql::ExternalError& e : report.externalErrors) {
    std::cerr << path;
    if (!e.locations.empty()) {
      std::cerr << ':' << e.locations.front().line << ':' << e.locations.front().column;
    }
    std::cerr << ": " << e.message << "\n";
  }
}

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

  std::string source = ReadInput(path);
  gql::ast::Document doc;
  gql::Report report;
  if (!gql::ParseDocument(source, doc, report)) {
    printErrors(path, report);
    return 1;
  }
  gql::introspection::Data data = gql::introspection::Generate(doc, report);
  if (report.HasErrors()) {
    printErrors(path, report);
    return 1;
  }
  if (!accessSources.empty()) {
    auto filtered = introspect::FilterWithAccessSources(data, accessSources);
    if (!filtered) {
      std::cerr << filtered.error().Text() << "\n";
      return 1;
    }
    data = std::move(*filtered);
  }
  std::cout << gql::introspection::EncodeResponse(data) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kIntrospect);

}  // namespace tarvo::cli
