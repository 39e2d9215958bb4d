// tarvo normalize: parses an operation document and a schema, normalises the
// operation against the schema (fragments inlined, fragment definitions
// removed) and writes the result in the compact one-line form.
#include <iostream>
#include <string>

#include "command.h"
#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"

namespace tarvo::cli {
namespace {

// Declared first because kNormalize refers to it, and its body in turn needs kNormalize for usage
// errors.
int runNormalize(const Args& args);

const Command kNormalize{
    "normalize",
    "inline the fragments of a GraphQL operation against a schema and print it compactly",
    "tarvo normalize --schema SCHEMA FILE   (SCHEMA or FILE \"-\" reads standard input)",
    runNormalize,
};

int runNormalize(const Args& args) {
  std::string schemaPath;
  std::string path;
  bool haveSchema = false;
  bool havePath = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--schema") {
      if (i + 1 >= args.size()) return UsageError(kNormalize, "--schema needs a value");
      // haveSchema is shared by both spellings, so "--schema A --schema=B" is refused as well.
      if (haveSchema) return UsageError(kNormalize, "more than one --schema");
      schemaPath = args[++i];
      haveSchema = true;
    } else if (a.rfind("--schema=", 0) == 0) {
      if (haveSchema) return UsageError(kNormalize, "more than one --schema");
      // 9 is the length of "--schema=", so the rest of the argument is the path, which may be
      // empty and is then caught after the loop.
      schemaPath = a.substr(9);
      haveSchema = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kNormalize, "unknown flag " + a);
    } else if (havePath) {
      return UsageError(kNormalize, "more than one FILE");
    } else {
      path = a;
      havePath = true;
    }
  }
  if (!haveSchema || schemaPath.empty()) return UsageError(kNormalize, "missing --schema");
  if (!havePath) return UsageError(kNormalize, "missing FILE");
  // Standard input can be read to its end only once, so the second document would have nothing
  // left to read.
  if (schemaPath == "-" && path == "-") {
    return UsageError(kNormalize, "SCHEMA and FILE cannot both read standard input");
  }

  std::string schemaSource = ReadInput(schemaPath);
  std::string source = ReadInput(path);
  gql::ast::Document schema;
  gql::Report report;
  // One report serves both parses and the normaliser. Each step returns on failure, so an error
  // found later belongs to the step just run.
  if (!gql::ParseDocument(schemaSource, schema, report)) {
    std::cerr << schemaPath << ": " << report.Text() << "\n";
    return 1;
  }
  gql::ast::Document doc;
  if (!gql::ParseDocument(source, doc, report)) {
    std::cerr << report.Text() << "\n";
    return 1;
  }
  gql::Normalizer normalizer;
  // Normalize changes doc in place and returns nothing used here, so success is judged by the
  // report, and doc must not be printed before that check.
  normalizer.Normalize(doc, schema, report);
  if (report.HasErrors()) {
    std::cerr << report.Text() << "\n";
    return 1;
  }
  // What is printed is the rewritten doc, not the source text, and the printer reports its own
  // errors apart from report.
  auto printed = gql::astprinter::PrintString(doc);
  if (printed.error) {
    std::cerr << printed.error.Text() << "\n";
    return 1;
  }
  std::cout << printed.text << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kNormalize);

}  // namespace tarvo::cli
