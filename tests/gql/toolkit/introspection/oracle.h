// Asks the graphql-core introspection oracle (tests/oracle/introspect.py, answers
// recorded under tests/oracle/recorded/introspection) and does the toolkit side of each
// comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/printer/printer.h"
#include "oracle/recorded.h"

namespace tarvo::gql::introspection::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// graphql-core's answer (tests/oracle/introspect.py COMMAND FILE) for one input file, from the
// recording `introspection/<recording>` (see oracle/recorded.h).
inline ::testing::AssertionResult AskReference(const std::string& recording,
                                               const std::string& command,
                                               const std::string& fileName, const std::string& text,
                                               testoracle::Answer& answer) {
  testoracle::Question q{
      "python3", "tests/oracle/introspect.py", {command, fileName}, {{fileName, text}}};
  return testoracle::Ask("introspection/" + recording, q, answer);
}

// Parses and introspects a schema text with the toolkit; failures are test
// failures.
inline Data Introspect(const std::string& sdl) {
  ast::Document doc;
  Report report;
  EXPECT_TRUE(ParseDocument(sdl, doc, report)) << report.Text();
  Data data = Generate(doc, report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
  return data;
}

// The schema text of an introspection result, printed with descriptions.
inline std::string ToSdl(const Data& data) {
  ast::Document doc;
  Status st = ToDocument(data, doc);
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return Print(doc);
}

// Types sorted by name, as the oracle writes them. The oracle's server only
// lists the standard scalars ID, Int and Float when something refers to
// them; when it leaves one out, ours is left out too.
inline nlohmann::json Comparable(const Data& data, const nlohmann::json& oracle) {
  nlohmann::json ours = nlohmann::json::parse(EncodeData(data));
  auto& types = ours["__schema"]["types"];
  std::set<std::string> theirs;
  for (const auto& t : oracle["__schema"]["types"]) theirs.insert(t["name"].get<std::string>());
  nlohmann::json kept = nlohmann::json::array();
  for (auto& t : types) {
    std::string name = t["name"];
    if ((name == "ID" || name == "Int" || name == "Float") && !theirs.count(name)) continue;
    kept.push_back(t);
  }
  std::sort(kept.begin(), kept.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  types = kept;
  return ours;
}

// A short account of where two JSON documents differ.
inline std::string Differences(const nlohmann::json& ours, const nlohmann::json& theirs) {
  nlohmann::json patch = nlohmann::json::diff(ours, theirs);
  std::ostringstream out;
  size_t shown = 0;
  for (const auto& op : patch) {
    if (++shown > 10) {
      out << "... " << patch.size() - 10 << " more\n";
      break;
    }
    std::string path = op["path"];
    out << op["op"].get<std::string>() << " " << path;
    if (op.contains("value")) out << " theirs=" << op["value"].dump().substr(0, 300);
    try {
      out << " ours=" << ours.at(nlohmann::json::json_pointer(path)).dump().substr(0, 300);
    } catch (...) {
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace tarvo::gql::introspection::testing
