// tarvo access: parses access texts (one source per file, named after the
// file's base name without its extension), merges them as the agent merges a
// caller's roles, and prints the compact text form (or, with --full, the
// indented form with element errors).
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "gql/access/access_parser/parser.h"

namespace tarvo::cli {
namespace {

int runAccess(const Args& args);

const Command kAccess{
    "access",
    "parse and merge access documents and print their text form",
    "tarvo access [--full] FILE...   (FILE \"-\" reads standard input)",
    runAccess,
};

std::string sourceName(const std::string& path) {
  if (path == "-") return "stdin";
  return std::filesystem::path(path).stem().string();
}

int runAccess(const Args& args) {
  bool full = false;
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (a == "--full") {
      full = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError(kAccess, "unknown flag " + a);
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return UsageError(kAccess, "missing FILE");
  std::vector<access::Source> sources;
  for (const std::string& p : paths) sources.push_back({sourceName(p), ReadInput(p)});
  // The parser echoes a fault on standard output; the program keeps that
  // for the JSON form and states the fault on standard error.
  access::ParseResult r = access::Parse(sources);
  if (r.Error) {
    std::cerr << r.Error->Text() << "\n";
    return 1;
  }
  std::cout << (full ? r.Document->FullString(true) : r.Document->String()) << "\n";
  return 0;
}

}  // namespace

TARVO_COMMAND(kAccess);

}  // namespace tarvo::cli
