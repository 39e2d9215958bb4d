/*
 * Checks how a version record is rendered as a display string and as JSON, first with made-up
 * values and then for the record built into the program, whose client string must follow the same
 * layout.
 */
#include "config/version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "libs/json/json.h"

namespace tarvo::config {
namespace {

TEST(Version, StringShowsVersionDateAndShortCommit) {
  struct Case {
    Version v;
    std::string want;
  };
  // The commit is cut to its first 8 characters; a shorter one such as "abc" is kept whole, and
  // empty fields still leave their separators.
  const Case cases[] = {
      {{"1.2.3", "0123456789abcdef0123456789abcdef01234567", "2024-05-01 08:03:09"},
       "1.2.3 : 2024-05-01 08:03:09 : 01234567"},
      {{"1.2.3", "abc", "2024-05-01 08:03:09"}, "1.2.3 : 2024-05-01 08:03:09 : abc"},
      {{"v", "12345678", "d"}, "v : d : 12345678"},
      {{"", "", ""}, " :  : "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want);
}

TEST(Version, JsonKeepsFieldNamesAndEscapes) {
  Version v{"1.0", "abc", "2024-05-01 08:03:09"};
  std::string out;
  v.AppendJSON(out);
  EXPECT_EQ(out, R"({"Version":"1.0","Commit":"abc","Date":"2024-05-01 08:03:09"})");
  // The appended text keeps the order Version, Commit, Date, while the JSON object sorts its keys,
  // so the two texts differ.
  EXPECT_EQ(json::Marshal(v.ToJSON()),
            R"({"Commit":"abc","Date":"2024-05-01 08:03:09","Version":"1.0"})");
  out.clear();
  Version{"<1>", "a\"b", ""}.AppendJSON(out);
  EXPECT_EQ(out, R"({"Version":"\u003c1\u003e","Commit":"a\"b","Date":""})");
}

TEST(BuildVersion, IdentityOfThisBuild) {
  const Version& v = BuildVersion();
  EXPECT_EQ(&v, &BuildVersion());  // fixed for the life of the process
  EXPECT_TRUE(std::regex_match(v.Version, std::regex(R"(\d+\.\d+\.\d+)"))) << v.Version;
  EXPECT_TRUE(std::regex_match(v.Commit, std::regex("[0-9a-f]{40}"))) << v.Commit;
  EXPECT_TRUE(std::regex_match(v.Date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << v.Date;
  EXPECT_EQ(ClientVersion(), v.Version + " : " + v.Date + " : " + v.Commit.substr(0, 8));
}

}  // namespace
}  // namespace tarvo::config
