// tarvo filter: runs the access filter on a query the way the agent does —
// parse, sanitise and normalise against the schema, then filter by the merged
// access documents — and prints one JSON object:
//   {"query": compact text of what is left, "variables": the variables after
//    filtering, "removed": {"<type> <name>": [[path...], ...]},
//    "rejected": ["field (argument)", ...]}
// --access may be given several times; the documents are merged like the
// roles of one caller.

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.h"
#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/astprinter/printer.h"
#include "gql/sanitizer/operation_sanitizer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"
#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::cli {
namespace {

int runFilter(const Args& args);

const Command kFilter{
    "filter",
    "filter a GraphQL operation by access documents and show what was removed",
    "tarvo filter --schema SCHEMA --access ACCESS [--access ACCESS...] [--variables VARS.json] "
    "[--operation-name NAME] QUERY",
    runFilter,
};

// Like the agent, remove the fields the schema does not define between
// parsing and normalising.
bool sanitizeOperation(gql::ast::Document& operation, const gql::ast::Document& schema,
                       gql::Report& report) {
  gql::sanitizer::OperationSanitizer sanitizer;
  sanitizer.Run(&schema, &operation, &report);
  return !report.HasErrors();
}

std::string kindName(gql::OperationKind k) {
  switch (k) {
    case gql::OperationKind::Mutation:
      return "mutation";
    case gql::OperationKind::Subscription:
      return "subscription";
    default:
      return "query";
  }
}

int runFilter(const Args& args) {
  std::string schemaPath, queryPath, variablesPath, operationName;
  std::vector<std::string> accessPaths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--schema") {
      if (!value(schemaPath)) return UsageError(kFilter, "--schema needs a value");
    } else if (a == "--access") {
      std::string p;
      if (!value(p)) return UsageError(kFilter, "--access needs a value");
      accessPaths.push_back(p);
    } else if (a == "--variables") {
      if (!value(variablesPath)) return UsageError(kFilter, "--variables needs a value");
    } else if (a == "--operation-name") {
      if (!value(operationName)) return UsageError(kFilter, "--operation-name needs a value");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kFilter, "unknown flag " + a);
    } else if (!queryPath.empty()) {
      return UsageError(kFilter, "more than one QUERY");
    } else {
      queryPath = a;
    }
  }
  if (schemaPath.empty()) return UsageError(kFilter, "missing --schema");
  if (accessPaths.empty()) return UsageError(kFilter, "missing --access");
  if (queryPath.empty()) return UsageError(kFilter, "missing QUERY");

  // Standard output carries the JSON result alone; log lines go to standard error.
  log::SetOutput(&std::cerr, nullptr);
  const std::string schemaSource = ReadInput(schemaPath);
  const std::string querySource = ReadInput(queryPath);
  gql::ast::Document schema;
  gql::Report report;
  if (!gql::ParseDocument(schemaSource, schema, report)) {
    std::cerr << schemaPath << ": " << report.Text() << "\n";
    return 1;
  }
  gql::ast::Document doc;
  if (!gql::ParseDocument(querySource, doc, report)) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }
  if (!sanitizeOperation(doc, schema, report) || report.HasErrors()) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }
  gql::Normalizer normalizer;
  normalizer.Normalize(doc, schema, report);
  if (report.HasErrors()) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }

  std::vector<access::Source> sources;
  for (const std::string& p : accessPaths) {
    sources.push_back({std::filesystem::path(p).stem().string(), ReadInput(p)});
  }
  access::ParseResult access = access::Parse(sources);
  if (access.Error) {
    std::cerr << access.Error->Text() << "\n";
    return 1;
  }

  nlohmann::json variables;  // null: the request carries none
  if (!variablesPath.empty()) {
    variables = nlohmann::json::parse(ReadInput(variablesPath), nullptr, false);
    if (variables.is_discarded() || !(variables.is_object() || variables.is_null())) {
      std::cerr << variablesPath << ": the variables must be a JSON object\n";
      return 1;
    }
  }

  access::FilterResult result = access::Filter(*access.Document, doc, variables);
  auto printed = gql::astprinter::PrintString(doc);
  if (printed.error) {
    std::cerr << printed.error.Text() << "\n";
    return 1;
  }

  // Keys in byte order, like any map the agent encodes.
  std::map<std::string, const std::vector<gql::Path>*> removed;
  for (const auto& [key, paths] : result.Removed) {
    removed[kindName(key.Kind) + " " + key.Name] = &paths;
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("query").String(printed.text);
  w.Key("variables").Value(variables);
  w.Key("removed").BeginObject();
  for (const auto& [key, paths] : removed) {
    w.Key(key).BeginArray();
    for (const gql::Path& path : *paths) {
      w.BeginArray();
      for (const gql::PathElement& e : path) {
        if (const auto* s = std::get_if<std::string>(&e)) {
          w.String(*s);
        } else {
          w.Int(std::get<int64_t>(e));
        }
      }
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("rejected").BeginArray();
  for (const std::string& r : result.Rejected) w.String(r);
  w.EndArray();
  w.EndObject();
  std::cout << out << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kFilter);

}  // namespace tarvo::cli
