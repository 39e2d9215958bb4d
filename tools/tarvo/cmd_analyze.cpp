// tarvo analyze: measures an operation the way the agent does before its
// security checks — parse, normalise against the schema, analyse — and prints
// every counter of the analysis as one JSON object (map keys sorted).
#include <iostream>
#include <string>

#include "command.h"
#include "gql/analyze/analyze.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"
#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::cli {
namespace {

// Declared ahead because kAnalyze stores a pointer to this function, while the function passes
// kAnalyze to UsageError.
int runAnalyze(const Args& args);

const Command kAnalyze{
    "analyze",
    "measure a GraphQL operation: depth, height, directives, aliases, root fields, paths, types",
    "tarvo analyze --schema SCHEMA [--operation-name NAME] QUERY   (SCHEMA or QUERY \"-\" reads "
    "standard input)",
    runAnalyze,
};

int runAnalyze(const Args& args) {
  std::string schemaPath, queryPath, operationName;
  // The flags record that an argument was seen even if its value was empty, so a repeated --schema
  // is caught either way. An empty schema or query path is then rejected as missing after the
  // loop.
  bool haveSchema = false, haveQuery = false, haveName = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--schema") {
      if (i + 1 >= args.size()) return UsageError(kAnalyze, "--schema needs a value");
      if (haveSchema) return UsageError(kAnalyze, "more than one --schema");
      // The increment consumes the value, so the loop never examines it as an argument of its own.
      // That lets "--schema -" through.
      schemaPath = args[++i];
      haveSchema = true;
    } else if (a == "--operation-name") {
      if (i + 1 >= args.size()) return UsageError(kAnalyze, "--operation-name needs a value");
      if (haveName) return UsageError(kAnalyze, "more than one --operation-name");
      operationName = args[++i];
      haveName = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kAnalyze, "unknown flag " + a);
    } else if (haveQuery) {
      return UsageError(kAnalyze, "more than one QUERY");
    } else {
      // A lone "-" also arrives here, since the flag test above requires more than one character.
      queryPath = a;
      haveQuery = true;
    }
  }
  if (!haveSchema || schemaPath.empty()) return UsageError(kAnalyze, "missing --schema");
  if (!haveQuery || queryPath.empty()) return UsageError(kAnalyze, "missing QUERY");
  // There is only one standard input, and it cannot supply two separate documents.
  if (schemaPath == "-" && queryPath == "-") {
    return UsageError(kAnalyze, "SCHEMA and QUERY cannot both read standard input");
  }

  // Standard output carries the JSON result alone; log lines go to standard error.
  log::SetOutput(&std::cerr, &std::cerr);
  auto built = schema::BuildSchemaFromString(ReadInput(schemaPath));
  if (!built) {
    std::cerr << schemaPath << ": " << built.error().Text() << "\n";
    return 1;
  }
  const std::string source = ReadInput(queryPath);
  gql::ast::Document doc;
  gql::Report report;
  // From here on the steps depend on each other: normalising needs a parsed document, and the
  // analysis needs a normalised one. Each step stops the command with code 1 on errors.
  if (!gql::ParseDocument(source, doc, report)) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }
  gql::Normalizer normalizer;
  normalizer.Normalize(doc, built->Def, report);
  // Normalize reports problems only through the report. The same report goes on to the analysis,
  // so it has to be free of errors here or old faults would be taken for new ones.
  if (report.HasErrors()) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }
  // operationName is empty when --operation-name was not given. Note that the analysis takes the
  // schema's Doc, whereas the normaliser took its Def.
  gql::analyze::RequestVisitorOutput output =
      gql::analyze::AnalyzeRequest(operationName, doc, built->Doc, &report);
  if (report.HasErrors()) {
    std::cerr << queryPath << ": " << report.Text() << "\n";
    return 1;
  }
  // The JSON is collected in a string and printed only after the last error check, so a failed run
  // writes no partial result.
  std::string out;
  json::Writer w(out);
  gql::analyze::AppendJSON(w, output);
  std::cout << out << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kAnalyze);

}  // namespace tarvo::cli
