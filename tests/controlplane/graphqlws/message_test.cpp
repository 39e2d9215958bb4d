/*
 * Checks how protocol messages are written and read as text, how a payload is split into data and
 * errors, and which spellings of a UUID are accepted. Reading a frame takes two steps:
 * DecodeOperationMessage keeps the payload as raw JSON text, and DecodeDataPayload then takes that
 * text apart. Malformed input has to come back as a failed result at either step, even when it is
 * nested very deeply. The tests share no state.
 */
#include "controlplane/graphqlws/message.h"

#include <gtest/gtest.h>

#include <set>

#include "libs/json/small_stack.h"

namespace tarvo::controlplane::graphqlws {
namespace {

TEST(OperationMessage, WritesOnlyTheMembersItHas) {
  EXPECT_EQ((OperationMessage{"", "connection_init", ""}).String(),
            R"({"type":"connection_init"})");
  EXPECT_EQ((OperationMessage{"a<b", "start", R"({"query":"x"})"}).String(),
            R"({"id":"a\u003cb","type":"start","payload":{"query":"x"}})");
}

TEST(OperationMessage, DecodesHostileFramesWithoutHarm) {
  struct Case {
    std::string text;
    bool ok;
    std::string id, type, payload;
  };
  // Member names match in any case, and unknown members are ignored. A null id reads as an empty
  // one, but a null payload is kept as the text null. A member of the wrong type or text after the
  // object makes the whole frame invalid.
  const std::vector<Case> cases = {
      {R"({"id":"1","type":"data","payload":{"data":{"a":1}}})", true, "1", "data",
       R"({"data":{"a":1}})"},
      {R"({"ID":"x","Type":"ka"})", true, "x", "ka", ""},
      {R"({"type":"ka","payload":null,"id":null})", true, "", "ka", "null"},
      {R"({"type":"ka","extra":[1,2]})", true, "", "ka", ""},
      {"not json", false, "", "", ""},
      {"[1,2]", false, "", "", ""},
      {R"({"id":5,"type":"data"})", false, "", "", ""},
      {R"({"type":{"a":1}})", false, "", "", ""},
      {R"({"type":"data"} trailing)", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, so that no value from an earlier one can satisfy the checks.
    OperationMessage m;
    Status st = DecodeOperationMessage(c.text, m);
    ASSERT_EQ(st.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(ErrInvalidMessage)) << c.text;
      continue;
    }
    EXPECT_EQ(m.ID, c.id) << c.text;
    EXPECT_EQ(m.Type, c.type) << c.text;
    EXPECT_EQ(m.Payload, c.payload) << c.text;
  }
}

TEST(OperationMessage, DeepNestingIsRefusedOnASmallStack) {
  // On a small stack, a parser or copy that recursed once per bracket would crash here and not
  // pass by luck.
  tarvo::testing::RunOnSmallStack([] {
    const std::string deep =
        R"({"type":"data","payload":)" + tarvo::testing::Nested(200000, "[", "", "]") + "}";
    OperationMessage m;
    EXPECT_FALSE(DecodeOperationMessage(deep, m).ok());
    // Within the limit it is read, and its data handed on, without recursion.
    const std::string ok = tarvo::testing::Nested(5000, "[", "1", "]");
    ASSERT_TRUE(DecodeOperationMessage(R"({"type":"data","payload":{"data":)" + ok + "}}", m).ok());
    auto p = DecodeDataPayload(m.Payload);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Data, ok);
  });
}

TEST(DataPayload, SplitsDataAndErrors) {
  auto p = DecodeDataPayload(R"({"data":{"onSidecarUpdate":{"version":3}}})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Data, R"({"onSidecarUpdate":{"version":3}})");
  EXPECT_TRUE(p->Errs.empty());

  p = DecodeDataPayload(
      R"({"data":null,"errors":[{"message":"boom","locations":[{"line":1,"column":2},{"line":3,"column":4}],"extensions":{"code":"X"}},{"message":"two"}]})");
  ASSERT_TRUE(p.ok());
  // A null in the JSON is kept as the text null, unlike a missing "data", which leaves Data
  // without a value as below.
  EXPECT_EQ(p->Data, "null");
  ASSERT_EQ(p->Errs.size(), 2u);
  EXPECT_EQ(p->Errs[0].Extensions, nlohmann::json({{"code", "X"}}));
  // The texts of the errors are joined without a separator, and an error without locations prints
  // an empty list.
  EXPECT_EQ(p->Errs.Text(),
            "Message: boom, Locations: [{Line:1 Column:2} {Line:3 Column:4}]"
            "Message: two, Locations: []");

  p = DecodeDataPayload(R"({"errors":[]})");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Data.has_value());
  p = DecodeDataPayload("null");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->Data.has_value());

  // One value of the wrong type anywhere in the errors refuses the whole payload. A line number
  // has to be an integer that fits, so both 1.5 and 1e300 fail.
  for (const char* bad :
       {"", "5", R"("text")", R"({"errors":{}})", R"({"errors":[1]})",
        R"({"errors":[{"message":7}]})", R"({"errors":[{"locations":[{"line":1.5}]}]})",
        R"({"errors":[{"locations":{"line":1}}]})", R"({"errors":[{"extensions":[]}]})",
        R"({"errors":[{"locations":[{"line":1e300}]}]})"}) {
    EXPECT_FALSE(DecodeDataPayload(bad).ok()) << bad;
  }
}

TEST(UUID, NewIdsAreVersionFourCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 (8+1+4+1) starts the third group and holds the version.
    // Index 19 starts the fourth group, where the variant allows only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(CanonicalUUID(id), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, AcceptsTheUsualFormsOnly) {
  const std::string c = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Every accepted form leads to the same lower-case text with dashes, which is what lets ids be
  // compared as strings.
  for (const std::string& form :
       {c, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "{" + c + "}", "urn:uuid:" + c,
        std::string("URN:UUID:") + c, std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    EXPECT_EQ(CanonicalUUID(form), c) << form;
  }
  // Among these are a digit outside the hex range, a dash moved by one place at the right total
  // length, and 31 digits without dashes.
  for (const std::string& bad : {std::string(""), std::string("1"), c.substr(1),
                                 std::string("6ba7b810-9dad-11d1-80b4-00c04fd430cg"),
                                 std::string("6ba7b8109-dad-11d1-80b4-00c04fd430c8"), "(" + c + ")",
                                 "urn:uuix:" + c, std::string("6ba7b8109dad11d180b400c04fd430c")}) {
    EXPECT_EQ(CanonicalUUID(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tarvo::controlplane::graphqlws
