// `tarvo parse`: exit codes and the FILE:LINE:COLUMN: MESSAGE line. Runs the
// tarvo program of this build tree when it has been built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs the built program through the shell and compares its exit code and both output streams with
// what is expected. For each run the fixture writes the standard input to a file, redirects the
// output streams to files in a temporary directory, and reads them back into this struct once the
// command has ended.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory name holds the process id, so test processes running at the same time do not
// overwrite each other's files.
class ParseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::string(TARVO_BINARY_DIR) + "/tools/tarvo/tarvo";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    dir_ =
        std::filesystem::temp_directory_path() / ("tarvo-parse-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The path is still empty when SetUp stopped at the missing program, as TearDown runs even
    // then.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a command reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // args are passed through the shell; the tests only use plain paths.
  Outcome run(const std::string& args, const std::string& stdinText = "") {
    // Standard input always comes from a file, empty by default, so the program cannot wait on a
    // terminal.
    std::string in = write("stdin", stdinText);
    std::string out = (dir_ / "out").string();
    std::string err = (dir_ / "err").string();
    std::string cmd = program_ + " parse " + args + " <" + in + " >" + out + " 2>" + err;
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked. If the shell
    // did not exit normally the code is -1, which no test expects.
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  std::string program_;
  std::filesystem::path dir_;
};

TEST_F(ParseCommand, ValidDocumentsExitZeroSilently) {
  for (const char* text : {"{ a }", "type T { f: Int }\nquery Q { a }"}) {
    Outcome r = run(write("ok.graphql", text));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // Q is defined nowhere, yet the exit code is 0: the command checks syntax, not whether names
  // resolve.
  Outcome r = run("-", "schema { query: Q }");
  EXPECT_EQ(r.code, 0);
}

TEST_F(ParseCommand, SyntaxErrorPrintsLocatedMessage) {
  // In the second line the digit is at column 8, the point at 9 and the parenthesis at 10, which
  // is where the message points.
  std::string file = write("bad.graphql", "{\n  a(x: 1.)\n}\n");
  Outcome r = run(file);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, file + ":2:10: Syntax Error: Invalid number, expected digit but got: \")\".\n");
  // The text has three characters, so its end is reported at column 4, with - in place of a file
  // name.
  r = run("-", "{ a");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "-:1:4: Syntax Error: Expected Name, found <EOF>.\n");
}

TEST_F(ParseCommand, BadArgumentsExitTwo) {
  for (const std::string args : {"", "a.graphql b.graphql", "--frobnicate"}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.err.find("usage: tarvo parse FILE"), std::string::npos) << args;
  }
  // A missing file counts as a failed run with code 1, not as wrong usage with code 2.
  Outcome r = run((dir_ / "missing.graphql").string());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing.graphql"), std::string::npos);
}

}  // namespace
