// The printer against independent reference printers (graphql-core through
// tests/oracle/print_ast.py; graphql-js 16 through tests/oracle/print_ast.js;
// their answers recorded under tests/oracle/recorded/printer) over the
// fixtures, the handwritten cases next to this file and a few hundred
// generated documents;
// plus the properties every printed text must have whatever the reference
// says: printing is a fixed point of print -> parse -> print, and the
// separator spacing the schema builder asks for holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/printer/doc_generator.h"
#include "gql/toolkit/printer/printer.h"
#include "gql/toolkit/report.h"
#include "oracle/recorded.h"

namespace tarvo::gql {
namespace {

namespace fs = std::filesystem;

constexpr int kGeneratedDocuments = 300;
// Documents with characters only a UTF-16-counting reference agrees on.
constexpr int kWideDocuments = 150;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const kPython = "tests/oracle/print_ast.py";
const char* const kNode = "tests/oracle/print_ast.js";

struct OracleResult {
  bool ok = false;
  std::string text;  // the printed document, or the syntax error
};

// A reference printer's answers by file path, or why there are none.
struct Reference {
  ::testing::AssertionResult asked = ::testing::AssertionFailure();
  std::map<std::string, OracleResult> results;
};

// The name a file has in the question put to a reference: its folder and its own name
// ("graphql/shop-schema.graphql", "generated/generated-7.graphql"), the same on every machine.
std::string questionName(const fs::path& p) {
  return (p.parent_path().filename() / p.filename()).string();
}

// Asks a reference printer (tests/oracle/print_ast.{py,js}) to print every file.
Reference askReference(const std::string& recording, const char* program, const char* script,
                       const std::vector<std::string>& files, bool omitDescriptions) {
  testoracle::Question q{program, script, {}, {}};
  if (omitDescriptions) q.args.push_back("--omit-descriptions");
  q.args.push_back("--json");
  std::map<std::string, std::string> pathOf;
  for (const auto& f : files) {
    const std::string name = questionName(f);
    pathOf[name] = f;
    q.args.push_back(name);
    q.inputs.push_back({name, readFile(f)});
  }
  Reference ref;
  testoracle::Answer answer;
  ref.asked = testoracle::Ask("printer/" + recording, q, answer);
  if (!ref.asked) return ref;
  if (answer.status != 0) {
    ref.asked = ::testing::AssertionFailure()
                << script << " exited " << answer.status << ": " << answer.err;
    return ref;
  }
  for (const auto& r : nlohmann::json::parse(answer.out)) {
    OracleResult res;
    res.ok = r.contains("out");
    res.text = res.ok ? r["out"].get<std::string>() : r["error"].get<std::string>();
    ref.results[pathOf.at(r["file"].get<std::string>())] = res;
  }
  return ref;
}

// A short account of where two texts part, instead of both whole texts.
std::string firstDifference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  size_t lineStart = want.rfind('\n', i == 0 ? 0 : i - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  size_t line = static_cast<size_t>(std::count(want.begin(), want.begin() + lineStart, '\n')) + 1;
  auto excerpt = [&](const std::string& s) {
    return s.substr(lineStart, std::min<size_t>(s.size() - std::min(lineStart, s.size()), 160));
  };
  return "first difference at line " + std::to_string(line) + "\n--- want:\n" + excerpt(want) +
         "\n--- got:\n" + excerpt(got);
}

// A parsed document with the text its views point into.
struct Parsed {
  std::string source;
  ast::Document doc;
  bool ok = false;
  std::string errors;
};

void parseInto(std::string text, Parsed& p) {
  p.source = std::move(text);
  Report report;
  p.ok = ParseDocument(p.source, p.doc, report);
  p.errors = report.Text();
}

class PrinterDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handwritten_.clear();
    generated_.clear();
    wide_.clear();
    for (const char* dir :
         {TARVO_FIXTURES_DIR "/graphql", TARVO_SOURCE_DIR "/tests/gql/toolkit/printer/cases"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".graphql") handwritten_.push_back(e.path().string());
      }
    }
    std::sort(handwritten_.begin(), handwritten_.end());

    tmp_ = fs::temp_directory_path() / ("tarvo-printer-test-" + std::to_string(getpid()));
    fs::create_directories(tmp_ / "generated");
    fs::create_directories(tmp_ / "wide");
    for (int i = 0; i < kGeneratedDocuments; ++i) {
      fs::path p = tmp_ / "generated" / ("generated-" + std::to_string(i) + ".graphql");
      std::ofstream(p, std::ios::binary)
          << testgen::DocGenerator(static_cast<uint32_t>(i)).Document();
      generated_.push_back(p.string());
    }
    for (int i = 0; i < kWideDocuments; ++i) {
      fs::path p = tmp_ / "wide" / ("wide-" + std::to_string(i) + ".graphql");
      std::ofstream(p, std::ios::binary)
          << testgen::DocGenerator(static_cast<uint32_t>(100000 + i), true).Document();
      wide_.push_back(p.string());
    }
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Each reference is asked once per test program, and only for the tests that
  // need it (ctest runs every test in a process of its own).
  static const Reference& python() {
    static const Reference r =
        askReference("graphql-core", "python3", kPython, withoutWide(), false);
    return r;
  }
  static const Reference& pythonWithoutDescriptions() {
    static const Reference r =
        askReference("graphql-core-omit-descriptions", "python3", kPython, handwritten_, true);
    return r;
  }
  static const Reference& node() {
    static const Reference r = askReference("graphql-js", "node", kNode, allFiles(), false);
    return r;
  }
  static const Reference& nodeWithoutDescriptions() {
    static const Reference r =
        askReference("graphql-js-omit-descriptions", "node", kNode, handwritten_, true);
    return r;
  }

  static std::vector<std::string> withoutWide() {
    std::vector<std::string> all = handwritten_;
    all.insert(all.end(), generated_.begin(), generated_.end());
    return all;
  }

  static std::vector<std::string> allFiles() {
    std::vector<std::string> all = handwritten_;
    all.insert(all.end(), generated_.begin(), generated_.end());
    all.insert(all.end(), wide_.begin(), wide_.end());
    return all;
  }

  // Prints every file with `options` and compares with the reference.
  static void compare(const std::vector<std::string>& files, const Reference& reference,
                      const PrintOptions& options) {
    ASSERT_TRUE(reference.asked);
    const auto& oracle = reference.results;
    for (const auto& f : files) {
      SCOPED_TRACE(f);
      auto it = oracle.find(f);
      ASSERT_NE(it, oracle.end());
      Parsed p;
      parseInto(readFile(f), p);
      const std::string& source = p.source;
      ASSERT_EQ(p.ok, it->second.ok)
          << "ours: " << p.errors << "\nreference: " << it->second.text << "\nsource:\n"
          << source;
      if (!p.ok) continue;
      std::string got = Print(p.doc, options);
      EXPECT_TRUE(got == it->second.text) << firstDifference(it->second.text, got) << "\nsource:\n"
                                          << source.substr(0, 4000);
    }
  }

  static inline std::vector<std::string> handwritten_;
  static inline std::vector<std::string> generated_;
  static inline fs::path tmp_;
  static inline std::vector<std::string> wide_;
};

TEST_F(PrinterDifferential, FixturesAndHandwrittenCasesMatchTheReference) {
  ASSERT_GE(handwritten_.size(), 8u);
  compare(handwritten_, python(), {});
}

TEST_F(PrinterDifferential, GeneratedDocumentsMatchTheReference) {
  ASSERT_TRUE(python().asked);
  for (const auto& f : generated_) {
    EXPECT_TRUE(python().results.at(f).ok)
        << "the generator wrote an invalid document " << f << ": " << python().results.at(f).text;
  }
  compare(generated_, python(), {});
}

TEST_F(PrinterDifferential, WithoutDescriptionsMatchesTheReferenceWithDescriptionsRemoved) {
  compare(handwritten_, pythonWithoutDescriptions(), {.omitDescriptions = true});
}

TEST_F(PrinterDifferential, EverythingMatchesGraphqlJs) {
  ASSERT_TRUE(node().asked);
  for (const auto& f : wide_) {
    EXPECT_TRUE(node().results.at(f).ok)
        << "the generator wrote an invalid document " << f << ": " << node().results.at(f).text;
  }
  compare(allFiles(), node(), {});
  compare(handwritten_, nodeWithoutDescriptions(), {.omitDescriptions = true});
}

// Reading the printed text back and printing it again changes nothing, with
// and without descriptions.
TEST_F(PrinterDifferential, PrintParsePrintIsAFixedPoint) {
  for (const auto& f : allFiles()) {
    SCOPED_TRACE(f);
    Parsed first;
    parseInto(readFile(f), first);
    ASSERT_TRUE(first.ok) << first.errors << "\nsource:\n" << first.source;
    for (bool omit : {false, true}) {
      std::string once = Print(first.doc, {.omitDescriptions = omit});
      Parsed again;
      parseInto(once, again);
      ASSERT_TRUE(again.ok) << again.errors << "\nprinted:\n" << once;
      std::string twice = Print(again.doc, {.omitDescriptions = omit});
      EXPECT_TRUE(once == twice) << firstDifference(once, twice);
    }
  }
}

// Every "," and ":" outside string literals is followed by a space or a line
// break; string literals are skipped whole.
std::string separatorWithoutSpace(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\"\"\"") == 0) {
      for (i += 3; i < s.size() && s.compare(i, 3, "\"\"\"") != 0; ++i) {
        if (s.compare(i, 4, "\\\"\"\"") == 0) i += 3;
      }
      i += 2;
    } else if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
    } else if ((s[i] == ',' || s[i] == ':') &&
               (i + 1 >= s.size() || (s[i + 1] != ' ' && s[i + 1] != '\n'))) {
      return s.substr(i > 40 ? i - 40 : 0, 80);
    }
  }
  return {};
}

TEST_F(PrinterDifferential, SpacesAfterSeparatorsHoldAndKeepTheStandardLayout) {
  for (const auto& f : allFiles()) {
    SCOPED_TRACE(f);
    Parsed p;
    parseInto(readFile(f), p);
    ASSERT_TRUE(p.ok) << p.errors;
    for (bool omit : {false, true}) {
      std::string spaced = Print(p.doc, {.omitDescriptions = omit, .spacesAfterSeparators = true});
      EXPECT_EQ(separatorWithoutSpace(spaced), "");
      EXPECT_TRUE(spaced == Print(p.doc, {.omitDescriptions = omit}));
    }
  }
}

TEST(PrinterSeparatorScan, FindsASeparatorWithoutSpaceOutsideStrings) {
  EXPECT_EQ(separatorWithoutSpace("f(a: \"x,y:z\", b: \"\"\"p,q \\\"\"\" r:s\"\"\")"), "");
  EXPECT_NE(separatorWithoutSpace("f(a: [1,2])"), "");
  EXPECT_NE(separatorWithoutSpace("f(a:1)"), "");
}

}  // namespace
}  // namespace tarvo::gql
