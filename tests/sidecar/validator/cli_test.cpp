// `tarvo mask`, `tarvo shape` and every command's --help: output and exit
// codes. Runs the tarvo program of this build tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A child that does not exit normally, for example one ended by a signal, is reported with code
// -1, so it can match none of the expected exit codes.
struct Outcome {
  int code = -1;
  std::string out;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::string(TARVO_BINARY_DIR) + "/tools/tarvo/tarvo";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the path, which is free again because TearDown removes it.
    dir_ =
        std::filesystem::temp_directory_path() / ("tarvo-mask-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // If the assertion in SetUp fails, dir_ is still empty here, since TearDown runs even after a
    // failed SetUp.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs tarvo with exactly these arguments (no shell), stdin from `input`.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::string in = (dir_ / "in").string(), out = (dir_ / "out").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
      int fi = ::open(in.c_str(), O_RDONLY);
      // O_TRUNC matters because one test calls run several times on the same file: without it a
      // shorter output would be followed by the tail of an earlier one.
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Error text is dropped, so Outcome::out holds standard output alone and an expected ""
      // still passes when a message went to standard error.
      int fe = ::open("/dev/null", O_WRONLY);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      // execv wants a null-terminated array of mutable pointers. These point into program_ and
      // args, which must not be resized once their addresses are taken.
      std::vector<char*> argv{program_.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program_.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream o(out, std::ios::binary);
    // An exit code of 127 means that execv itself failed and the child fell through to _exit.
    return Outcome{
        WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        std::string(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>())};
  }

  std::string program_;
  std::filesystem::path dir_;
};

TEST_F(Commands, Mask) {
  const std::string body = R"({"cc":"4111-1111-1111-1111","n":4111111111111111,"s":"123-45-6789"})";
  const std::string file = (dir_ / "body.json").string();
  std::ofstream(file, std::ios::binary) << body;
  Outcome r = run({"mask", "--pii", "SSN,CreditCard", file});
  EXPECT_EQ(r.code, 0);
  // Dashes are masked along with the digits, giving 19 stars for the card and 11 for the SSN. The
  // bare 16-digit number gains quotes, because stars are not a JSON number.
  EXPECT_EQ(r.out, R"({"cc":"*******************","n":"****************","s":"***********"})"
                   "\n");

  r = run({"mask", "--pii", "SSN"}, body + "\n");  // standard input; its line feed is kept
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"cc":"4111-1111-1111-1111","n":4111111111111111,"s":"***********"})"
                   "\n");

  // Covers the --pii=KIND spelling, "-" as standard input and a body that is a single number. The
  // input has no line feed, yet the output ends with one.
  r = run({"mask", "--pii=CreditCard", "-"}, "4111111111111111");
  EXPECT_EQ(r.out, "\"****************\"\n");

  // A file that cannot be read is an error, not a body.
  r = run({"mask", "--pii", "SSN", (dir_ / "missing.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");

  // Command-line mistakes give 2, unlike the 1 for an unreadable file: no --pii, --pii without a
  // value, an unknown kind, two bodies, an unknown flag.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"mask", "{}"},
                                                               {"mask", "--pii"},
                                                               {"mask", "--pii", "Phone", "{}"},
                                                               {"mask", "--pii", "SSN", "{}", "{}"},
                                                               {"mask", "--x", "{}"}}) {
    EXPECT_EQ(run(bad).code, 2) << bad.size();
  }
}

TEST_F(Commands, Shape) {
  const std::string file = (dir_ / "query.graphql").string();
  std::ofstream(file, std::ios::binary)
      << "query Q($id: ID!) { user(id: $id) { name # x\nemail } }";
  Outcome r = run({"shape", file});
  EXPECT_EQ(r.code, 0);
  // Variable definitions, arguments and the comment are gone, and the line feed that ended the
  // comment has become a single space.
  EXPECT_EQ(r.out, "query Q { user { name email } }\n");

  // The "})" sits inside a string argument, so a scan that merely counted brackets would end the
  // argument list too early.
  r = run({"shape", "-"}, "{ a(s: \"})\") }");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{ a }\n");

  r = run({"shape", "-"}, "{ a(x: 1 }");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");

  // The query text itself is a file name like any other.
  r = run({"shape", "{ a }"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(run({"shape"}).code, 2);
  EXPECT_EQ(run({"shape", file, file}).code, 2);
}

// Every command listed by `tarvo --help` answers --help and -h with its own usage on standard
// output and exit code 0, whatever else is on the command line.
TEST_F(Commands, EveryCommandPrintsItsUsageOnHelp) {
  Outcome list = run({"--help"});
  ASSERT_EQ(list.code, 0);
  std::vector<std::string> names;
  // The leading line feed and two spaces limit matches to the indented command lines, so "tarvo"
  // in the middle of a description is not taken for a command.
  const std::string marker = "\n  tarvo ";
  for (size_t at = list.out.find(marker); at != std::string::npos;
       at = list.out.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    names.push_back(list.out.substr(start, list.out.find_first_of(" \n", start) - start));
  }
  // Guards the loop below, which would pass without checking anything if the listing changed its
  // layout and no names were found.
  ASSERT_GE(names.size(), 15u) << list.out;
  for (const std::string& name : names) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {name, "--help"}, {name, "-h"}, {name, "--bogus", "x", "--help"}}) {
      Outcome r = run(args);
      EXPECT_EQ(r.code, 0) << name;
      // rfind with position 0 can match only at the start, so this is a prefix test: the usage
      // line has to be the very first output.
      EXPECT_EQ(r.out.rfind("usage: tarvo " + name, 0), 0u) << name << ": " << r.out;
    }
  }
}

}  // namespace
