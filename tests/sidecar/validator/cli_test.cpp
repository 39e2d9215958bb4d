// `tarvo mask` and `tarvo shape`: output and exit codes. Runs the tarvo program
// of this build tree when it has been built.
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

struct Outcome {
  int code = -1;
  std::string out;
};

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::string(TARVO_BINARY_DIR) + "/tools/tarvo/tarvo";
    if (!std::filesystem::exists(program_)) GTEST_SKIP() << "tarvo not built";
    dir_ =
        std::filesystem::temp_directory_path() / ("tarvo-mask-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs tarvo with exactly these arguments (no shell), stdin from `input`.
  Outcome run(std::vector<std::string> args, const std::string& input = "") {
    std::string in = (dir_ / "in").string(), out = (dir_ / "out").string();
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
      int fi = ::open(in.c_str(), O_RDONLY);
      int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = ::open("/dev/null", O_WRONLY);
      ::dup2(fi, 0);
      ::dup2(fo, 1);
      ::dup2(fe, 2);
      std::vector<char*> argv{program_.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program_.c_str(), argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream o(out, std::ios::binary);
    return Outcome{
        WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        std::string(std::istreambuf_iterator<char>(o), std::istreambuf_iterator<char>())};
  }

  std::string program_;
  std::filesystem::path dir_;
};

TEST_F(Commands, Mask) {
  const std::string body = R"({"cc":"4111-1111-1111-1111","n":4111111111111111,"s":"123-45-6789"})";
  Outcome r = run({"mask", "--pii", "SSN,CreditCard", body});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"cc":"*******************","n":"****************","s":"***********"})"
                   "\n");

  r = run({"mask", "--pii", "SSN"}, body + "\n");  // standard input; its line feed is kept
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"cc":"4111-1111-1111-1111","n":4111111111111111,"s":"***********"})"
                   "\n");

  r = run({"mask", "--pii=CreditCard", "-"}, "4111111111111111");
  EXPECT_EQ(r.out, "\"****************\"\n");

  for (const auto& bad : std::vector<std::vector<std::string>>{{"mask", "{}"},
                                                               {"mask", "--pii"},
                                                               {"mask", "--pii", "Phone", "{}"},
                                                               {"mask", "--pii", "SSN", "{}", "{}"},
                                                               {"mask", "--x", "{}"}}) {
    EXPECT_EQ(run(bad).code, 2) << bad.size();
  }
}

TEST_F(Commands, Shape) {
  Outcome r = run({"shape", "query Q($id: ID!) { user(id: $id) { name # x\nemail } }"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "query Q { user { name email } }\n");

  r = run({"shape", "-"}, "{ a(s: \"})\") }");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{ a }\n");

  r = run({"shape", "{ a(x: 1 }"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");

  EXPECT_EQ(run({"shape"}).code, 2);
  EXPECT_EQ(run({"shape", "{ a }", "{ b }"}).code, 2);
}

}  // namespace
