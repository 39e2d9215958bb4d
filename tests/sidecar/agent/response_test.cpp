// Response processing: what the client gets back and what the record keeps.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "sidecar/reqdata/catalogue.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Sends requests with prepared server bodies through the agent, then compares the client's reply,
// the reported errors and the finished record. Most tests use Harness::Run, those on raw bodies
// and size errors use RunRaw, and the exception test calls the agent step by step to see when the
// record is finished. The table tests build a new Harness for each row, so no records or settings
// carry over. Records can be finished after the reply is ready, so SettledCount drains the agent
// before it counts. RateLimit supplies a configuration section for the extension rows.
nlohmann::json RateLimit() {
  return {
      {"profiles", nlohmann::json::array({{
                       {"name", "anonymous"},
                       {"extensionOutput", true},
                       {"calls", {{{"path", "query.user"}, {"allowance", 100}, {"period", "1m"}}}},
                       {"credits", {{{"allowance", 1000}, {"period", "1h"}}}},
                       {"headerOutput", false},
                   }})}};
}

// The number of finished records once post-processing has finished every
// queued request: nothing can add a record after that.
size_t SettledCount(Harness& h) {
  EXPECT_TRUE(h.agent().Drain(std::chrono::seconds(30)))
      << "post-processing did not finish its queue within 30 s";
  return h.sink().Count();
}

// An exception request is answered with its errors, but its response is
// neither checked nor post-processed, and it is finished on the spot.
TEST(Response, ExceptionRequestIsAnsweredWithoutChecks) {
  nlohmann::json cfg = BaseConfig();
  // Either setting would change the outcome if it were applied: the body holds an SSN and its 37
  // bytes exceed the limit of 10. That the number comes back unmasked and without a size error
  // shows that both checks were skipped.
  SecurityProfile(cfg, "anonymous").update({{"pii", {"SSN"}}, {"maxResponseSizeBytes", 10}});
  Harness h(cfg, {}, "");  // no schema: MISSING_SCHEMA
  ASSERT_TRUE(h.ok());
  httpmsg::Request req = offline::BuildRequest({.Query = "{ me { ssn } }"});
  std::shared_ptr<RequestData> data = h.agent().NewRequestData(req);
  data->TimerStart();
  ASSERT_EQ(h.agent().ProcessRequest(req, *data), OutcomeForward);
  data->TimerStop();
  ASSERT_EQ(data->QueryData.Status, "EXCEPTION");
  // Added by hand so that the reply has an error to carry. It is expected below as the first entry
  // of the client's errors.
  recordGQLError(*data, RequestCanceledError);

  const std::string server = R"({"data":{"me":{"ssn":"123-45-6789"}}})";
  httpmsg::Response resp;
  resp.Header = http::Header{};
  resp.Req = &req;
  resp.SetBody(server);
  // Counted right before the call and compared right after it, with no drain in between, so a
  // record that was merely queued could be missed and fail the check.
  const size_t before = h.sink().Count();
  std::optional<gql::Error> sizeError = h.agent().ProcessResponse(data, resp);
  EXPECT_FALSE(sizeError);
  EXPECT_EQ(h.sink().Count(), before + 1);  // finished directly, not queued

  nlohmann::json body = nlohmann::json::parse(resp.Body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << resp.Body;
  EXPECT_EQ(body["data"]["me"]["ssn"], "123-45-6789");
  ASSERT_TRUE(body["errors"].is_array());
  EXPECT_EQ(body["errors"][0]["message"], "request canceled");
  EXPECT_EQ(body["extensions"]["tarvo"]["status"], "EXCEPTION");
  // The body has grown by the errors and the extensions, so the length field and the header must
  // both follow the new text and not the server's.
  EXPECT_EQ(resp.ContentLength, static_cast<int64_t>(resp.Body.size()));
  EXPECT_EQ(resp.Header->Get("Content-Length"), std::to_string(resp.Body.size()));

  std::optional<querydata::QueryDataInput> rec =
      h.sink().WaitFor(data->QueryData.Id, std::chrono::milliseconds(1000));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "EXCEPTION");
  EXPECT_EQ(rec->InternalReason, "MISSING_SCHEMA");
  // Zero and no metrics, although the server sent a body: these values come from the processing
  // that an exception request skips.
  EXPECT_EQ(rec->ResponseSize, 0);
  EXPECT_FALSE(rec->Metrics);
  // Counted again after draining, to show that no second record arrives later from the queue.
  EXPECT_EQ(SettledCount(h), before + 1);
}

// The check receives the reply as const, so looking up a member cannot insert it into the reply
// under test.
struct ExtCase {
  const char* name;
  std::function<void(nlohmann::json&)> configure;
  std::string server;
  std::function<void(const nlohmann::json& resp)> check;
};

TEST(Response, AgentExtensionMember) {
  auto none = [](nlohmann::json&) {};
  const ExtCase cases[] = {
      {"no extensions member", none, R"({"data":{"user":{"id":"1"}}})",
       [](const nlohmann::json& r) {
         EXPECT_EQ(r["data"]["user"]["id"], "1");
         EXPECT_EQ(r["extensions"]["tarvo"]["status"], "PASSED");
         EXPECT_TRUE(r["extensions"]["tarvo"]["trace_id"].is_string());
       }},
      {"existing extensions member", none,
       R"({"data":{"user":{"id":"1"}},"extensions":{"cost":3}})",
       [](const nlohmann::json& r) {
         EXPECT_EQ(r["extensions"]["cost"], 3);
         EXPECT_EQ(r["extensions"]["tarvo"]["status"], "PASSED");
       }},
      {"empty object", none, "{}",
       [](const nlohmann::json& r) {
         // One member in total: the agent adds its extensions to an empty object but invents
         // neither data nor errors.
         EXPECT_EQ(r.size(), 1u);
         EXPECT_EQ(r["extensions"]["tarvo"]["status"], "PASSED");
       }},
      {"extensions output off",
       [](nlohmann::json& c) { c["service"]["enableExtensionsOutput"] = false; },
       R"({"data":{"user":{"id":"1"}}})",
       [](const nlohmann::json& r) { EXPECT_FALSE(r.contains("extensions")); }},
      {"deprecated fields",
       [](nlohmann::json& c) {
         c["observe"] = {{"profiles", nlohmann::json::array({{{"name", "anonymous"},
                                                              {"deprecatedExtension", true}}})}};
       },
       R"({"data":{"user":{"id":"1"}}})",
       [](const nlohmann::json& r) {
         // The deprecated field is found from the query, which selects product.title. The server's
         // reply in this row has no product at all.
         EXPECT_EQ(r["extensions"]["tarvo"]["observe"],
                   nlohmann::json::parse(
                       R"([{"field":"title","message":"field is deprecated","type":"Product"}])"))
             << r.dump();
       }},
      {"rate limiter extension", [](nlohmann::json& c) { c["rateLimit"] = RateLimit(); },
       R"({"data":{"user":{"id":"1"}}})",
       [](const nlohmann::json& r) {
         EXPECT_TRUE(r["extensions"]["tarvo"].contains("rate_limiter")) << r.dump();
       }},
      {"rate limiter extension removed by configuration",
       [](nlohmann::json& c) {
         c["rateLimit"] = RateLimit();
         // The second name matches no member of the extension. It must be passed over, with the
         // first one still removed and the status kept.
         c["service"]["reductExtensionOutput"] = {"rate_limiter", "not_there"};
       },
       R"({"data":{"user":{"id":"1"}}})",
       [](const nlohmann::json& r) {
         EXPECT_FALSE(r["extensions"]["tarvo"].contains("rate_limiter")) << r.dump();
         EXPECT_EQ(r["extensions"]["tarvo"]["status"], "PASSED");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    c.configure(cfg);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    // One query serves all rows. The product part is there for the deprecated-field row.
    offline::CheckOutput out =
        h.Run({.Query = "{ user(id: 1) { id } product(id: 2) { title } }", .Response = c.server});
    EXPECT_EQ(out.Outcome, "forward");
    nlohmann::json resp = ParseJSON(out.Response);
    ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
    c.check(resp);
  }
}

TEST(Response, SizeLimitBoundary) {
  const std::string fits = R"({"data":{"user":{"id":"1"}}})";
  // The limit is the exact length of the body, 28 bytes, so the first run sits on the boundary and
  // must pass: a response is refused when it is larger than the limit, not when it is equal.
  const auto limit = static_cast<int32_t>(fits.size());
  nlohmann::json cfg = BaseConfig();
  SecurityProfile(cfg, "anonymous")["maxResponseSizeBytes"] = limit;
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  httpmsg::Request req = offline::BuildRequest({.Query = "{ user(id: 1) { id } }"});

  Harness::Raw ok = h.RunRaw(req, fits);
  EXPECT_FALSE(ok.responseError);
  EXPECT_EQ(ok.record.Status, "PASSED");
  EXPECT_EQ(ok.record.ResponseSize, limit);

  // The trailing space keeps the JSON valid and its content the same, so the size of 29 against 28
  // is the one difference between the two runs.
  Harness::Raw over = h.RunRaw(req, fits + " ");
  ASSERT_TRUE(over.responseError);
  const std::string msg = "response has size " + std::to_string(limit + 1) +
                          " which is greater than configured max size " + std::to_string(limit);
  EXPECT_EQ(over.responseError->Message, msg);
  EXPECT_EQ(over.responseError->GetReason(), "MAX_RESPONSE_SIZE");
  EXPECT_EQ(over.record.Status, "BLOCKED");
  // The same message must reach both the caller, as the returned error, and the record.
  EXPECT_EQ(Messages(over.record), std::vector<std::string>{msg});
}

TEST(Response, PersonalDataIsMaskedAndRecorded) {
  nlohmann::json cfg = BaseConfig();
  SecurityProfile(cfg, "anonymous")["pii"] = {"SSN"};
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckOutput out =
      h.Run({.Query = "{ user(id: 1) { id ssn } }",
             .Response = R"({"data":{"user":{"id":"1","ssn":"123-45-6789"}}})"});
  ASSERT_TRUE(out.Response);
  // The whole reply text is searched, not just the ssn member, so a copy of the number in an error
  // message or an extension would fail too.
  EXPECT_EQ(out.Response->find("123-45-6789"), std::string::npos) << *out.Response;
  EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"pii violation"});
  // Masking reports an error but does not block: the request still counts as passed.
  EXPECT_EQ(out.Record.Status, "PASSED");
  nlohmann::json resp = ParseJSON(out.Response);
  ASSERT_TRUE(resp.is_object());
  EXPECT_EQ(resp["errors"][0]["message"], "pii violation");

  // Without the setting nothing is touched.
  Harness plain(BaseConfig());
  out = plain.Run({.Query = "{ user(id: 1) { id ssn } }",
                   .Response = R"({"data":{"user":{"id":"1","ssn":"123-45-6789"}}})"});
  EXPECT_NE(out.Response->find("123-45-6789"), std::string::npos);
  EXPECT_TRUE(out.Errors.Errors.empty());
}

// Whatever else goes wrong with a response, personal data never leaves
// unmasked: not when the body cannot take the agent's errors (not an
// object), and not when the size limit trips after masking.
TEST(Response, MaskingHoldsWhenTheResponseCannotBeCompleted) {
  struct Case {
    const char* name;
    const char* body;
    int32_t maxSize;  // 0: no limit
  };
  const Case cases[] = {
      {"body is a list", R"([{"ssn":"123-45-6789"}])", 0},
      {"body is a string", R"("123-45-6789")", 0},
      {"size limit trips", R"({"data":{"user":{"id":"1","ssn":"123-45-6789"}}})", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    SecurityProfile(cfg, "anonymous")["pii"] = {"SSN"};
    // A limit of 0 leaves the setting out of the profile. In the last row the body is 48 bytes
    // long against a limit of 20, so the size check trips on a response that also needs masking.
    if (c.maxSize) SecurityProfile(cfg, "anonymous")["maxResponseSizeBytes"] = c.maxSize;
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    httpmsg::Request req = offline::BuildRequest({.Query = "{ user(id: 1) { id ssn } }"});
    Harness::Raw out = h.RunRaw(req, std::string(c.body));
    ASSERT_TRUE(out.response);
    // Compared as text because two of the bodies are not objects and offer no member to look up.
    EXPECT_EQ(out.response->find("123-45-6789"), std::string::npos) << *out.response;
  }
}

// Nullable fields that access control removed come back as null; required
// ones stay absent.
TEST(Response, RemovedNullableFieldsAreFilledWithNull) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  // The customer role may read id, name and email. The response is written as a server would
  // answer the filtered query, without ssn and friends.
  offline::CheckOutput out = h.Run({
      .Query = "{ user(id: 1) { id name email ssn friends { id } } }",
      .Token = Token({{"user_roles", {"customer"}}}),
      .Response = R"({"data":{"user":{"id":"1","name":"A","email":"a@example.com"}}})",
  });
  EXPECT_EQ(out.Outcome, "forward");
  nlohmann::json resp = ParseJSON(out.Response);
  ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
  const nlohmann::json& user = resp["data"]["user"];
  EXPECT_EQ(user["email"], "a@example.com");
  ASSERT_TRUE(user.contains("ssn")) << user.dump();
  EXPECT_TRUE(user["ssn"].is_null());
  // friends is a required field, so a null there would contradict the schema. It is left out and
  // shows up just as an error.
  EXPECT_FALSE(user.contains("friends")) << user.dump();
  // One error for ssn and one for friends: whether a null could be filled in makes no difference
  // to the reporting.
  EXPECT_EQ(resp["errors"].size(), 2u);

  // The anonymous role may not read email: user.email comes back null.
  out = h.Run(
      {.Query = "{ user(id: 1) { id email } }", .Response = R"({"data":{"user":{"id":"1"}}})"});
  resp = ParseJSON(out.Response);
  ASSERT_TRUE(resp.is_object());
  ASSERT_TRUE(resp["data"]["user"].contains("email")) << resp.dump();
  EXPECT_TRUE(resp["data"]["user"]["email"].is_null());
}

TEST(Response, ServerErrorsAreRecordedAsPassed) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  offline::CheckOutput out = h.Run({
      .Query = "{ user(id: 1) { id } }",
      .Response =
          R"({"data":{"user":null},"errors":[{"message":"a"},{"message":"b","path":["user"]}]})",
  });
  EXPECT_EQ(out.Outcome, "forward");
  EXPECT_EQ(out.Record.Status, "PASSED");
  EXPECT_EQ(Messages(out.Errors), (std::vector<std::string>{"a", "b"}));
  for (const auto& e : out.Errors.Errors) EXPECT_EQ(e.GetReason(), "SERVER_ERROR");
  ASSERT_TRUE(out.Record.ErrorReasonsMap);
  // The map goes from a reason to positions in the error list: "a" is at 0 and "b" at 1, both
  // under SERVER_ERROR.
  EXPECT_EQ(out.Record.ErrorReasonsMap->Map.at("SERVER_ERROR"), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(out.Record.HasErrors);
  EXPECT_TRUE(out.Record.Metrics);
  // The client's copy is the server's: its errors are not repeated.
  nlohmann::json resp = ParseJSON(out.Response);
  EXPECT_EQ(resp["errors"].size(), 2u);

  // A null user by itself is not an error, so the flag stays false and the map is not set at all.
  out = h.Run({.Query = "{ user(id: 1) { id } }", .Response = R"({"data":{"user":null}})"});
  EXPECT_EQ(out.Record.Status, "PASSED");
  EXPECT_FALSE(out.Record.HasErrors);
  EXPECT_FALSE(out.Record.ErrorReasonsMap);
}

// The outcome says what happened to the request, the status what the record says. They can differ,
// as in the last row, which is forwarded but recorded as an exception.
struct OnceCase {
  const char* name;
  offline::CheckInput in;
  std::string outcome;
  std::string status;
};

TEST(Response, EveryRequestIsFinishedExactlyOnce) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg, "block");
  // Set for the blocked row, whose query nests user, friends, friends and id, four levels against
  // a limit of 3. The other queries on user stop at two levels and pass. The block mode set above
  // is what the introspection row needs.
  SecurityProfile(cfg, "anonymous")["maxDepth"] = 3;
  const OnceCase cases[] = {
      {"forward with response",
       {.Query = "{ user(id: 1) { id } }", .Response = R"({"data":{"user":null}})"},
       "forward",
       "PASSED"},
      {"forward without response", {.Query = "{ user(id: 1) { id } }"}, "forward", "PASSED"},
      {"blocked",
       {.Query = "{ user(id: 1) { friends { friends { id } } } }", .Response = R"({"data":null})"},
       "block",
       "BLOCKED"},
      {"introspection blocked",
       {.Query = "{ __schema { types { name } } }"},
       "introspection",
       "BLOCKED"},
      {"server errors",
       {.Query = "{ user(id: 1) { id } }",
        .Response = R"({"data":null,"errors":[{"message":"x"}]})"},
       "forward",
       "PASSED"},
      // The agent cannot insert into a body that is not JSON: it goes out
      // unchanged and the request is finished without post-processing.
      {"server body not JSON",
       {.Query = "{ user(id: 1) { id } }", .Response = "<html>bad gateway</html>"},
       "forward",
       "PASSED"},
      {"server errors of the wrong shape",
       {.Query = "{ user(id: 1) { id } }", .Response = R"({"data":null,"errors":"nope"})"},
       "forward",
       "EXCEPTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent starts with no records, so the count below can be compared with exactly 1.
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckOutput out = h.Run(c.in);
    EXPECT_EQ(out.Outcome, c.outcome);
    EXPECT_EQ(out.Record.Status, c.status) << out.ToJSON();
    // Draining first matters here: a second record still waiting in the queue would otherwise be
    // missed.
    EXPECT_EQ(SettledCount(h), 1u);
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest

namespace tarvo::sidecar::agenttest {
namespace {

// The access errors carry schema field names ("user.email"); the null goes
// under the response keys the client chose.
TEST(Response, RemovedNullableFieldUnderAnAliasIsFilledWithNull) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  // The nulls are pointers into the client's reply and so use aliases. The absent member is where
  // a null would land if the fill used the schema's names or the wrong parent.
  struct Case {
    const char* name;
    const char* query;
    const char* response;
    std::vector<nlohmann::json::json_pointer> nulls;
    const char* absent;  // a member the fill must not create
  };
  using P = nlohmann::json::json_pointer;
  const Case cases[] = {
      {"aliased parent and field",
       "{ u: user(id: 1) { id mail: email } }",
       R"({"data":{"u":{"id":"1"}}})",
       {P("/data/u/mail")},
       "/data/user"},
      {"aliased field only",
       "{ user(id: 1) { id mail: email } }",
       R"({"data":{"user":{"id":"1"}}})",
       {P("/data/user/mail")},
       "/data/user/email"},
      {"one field under two aliases",
       "{ a: user(id: 1) { id email } b: user(id: 2) { id email } }",
       R"({"data":{"a":{"id":"1"},"b":{"id":"2"}}})",
       {P("/data/a/email"), P("/data/b/email")},
       "/data/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckOutput out = h.Run({.Query = c.query, .Response = c.response});
    nlohmann::json resp = ParseJSON(out.Response);
    ASSERT_TRUE(resp.is_object());
    for (const auto& at : c.nulls) {
      // Presence must be asserted before the value is read. On a non-const value, operator[] with
      // a pointer creates a missing member as null, so the next check would pass without the agent
      // having filled anything.
      ASSERT_TRUE(resp.contains(at)) << at.to_string() << " in " << resp.dump();
      EXPECT_TRUE(resp[at].is_null()) << resp.dump();
    }
    // For example, filling along the error path "user.email" in the first row would create
    // /data/user beside the aliased "u".
    EXPECT_FALSE(resp.contains(P(c.absent))) << resp.dump();
    // The reported paths stay the schema's field names.
    ASSERT_EQ(out.Errors.Errors.size(), c.nulls.size()) << out.ToJSON();
    // Both aliases of one field report the same path. In the last row, a and b therefore give two
    // errors that read "user.email", and the count above keeps them from being merged into one.
    for (const auto& e : out.Errors.Errors) EXPECT_EQ(e.Path.String(), "user.email");
  }
}

// Access control filters every operation of the document, and the fields
// removed from each of them are reported. Only the operation the server runs
// has data in the response: nulls are filled for its removed fields alone,
// following the paths from its own root type.
TEST(Response, AccessErrorsOfEveryOperationNullsOnlyForTheOneThatRuns) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  using P = nlohmann::json::json_pointer;
  // Reported paths and filled nulls are listed apart because they follow different rules: the
  // paths cover the whole document, the nulls just the operation that runs.
  struct Case {
    const char* name;
    offline::CheckInput in;
    std::vector<std::string> paths;  // the access errors, in order
    std::vector<P> nulls;            // filled in
    std::vector<P> absent;           // not filled in
    std::string status;
  };
  // The anonymous role may read neither `me` nor `user.email`. Filtering therefore empties A,
  // while B keeps user.id and loses one field.
  const std::string ab = "query A { me { id } } query B { user(id: 1) { id email } }";
  // What the server would answer had it run B.
  const std::string bData = R"({"data":{"user":{"id":"1"}}})";
  // The first two rows differ in the operation name alone. Both report me and user.email, but
  // /data/user/email is filled with null just when B is named. When A is named, the same response
  // must be left without it.
  const Case cases[] = {
      // A loses everything and leaves the document; B is not what runs.
      {"A named, nothing of A readable",
       {.Query = ab, .OperationName = "A", .Response = bData},
       {"me", "user.email"},
       {},
       {P("/data/user/email"), P("/data/me")},
       "PASSED"},
      {"B named",
       {.Query = ab, .OperationName = "B", .Response = bData},
       {"me", "user.email"},
       {P("/data/user/email")},
       {P("/data/me")},
       "PASSED"},
      {"single anonymous operation",
       {.Query = "{ user(id: 1) { id email } }", .Response = bData},
       {"user.email"},
       {P("/data/user/email")},
       {},
       "PASSED"},
      {"single operation named",
       {.Query = "query Q { user(id: 1) { id email } }", .OperationName = "Q", .Response = bData},
       {"user.email"},
       {P("/data/user/email")},
       {},
       "PASSED"},
      // Nothing runs (the analysis cannot pick an operation either).
      {"unknown operation name",
       {.Query = ab, .OperationName = "C", .Response = bData},
       {"me", "user.email"},
       {},
       {P("/data/user/email")},
       "EXCEPTION"},
      {"several operations and no name",
       {.Query = ab, .Response = bData},
       {"me", "user.email"},
       {},
       {P("/data/user/email")},
       "EXCEPTION"},
      // The path starts at the mutation's root type, not at Query's.
      {"mutation",
       {.Query = "mutation M { updateUser(id: 1) { id ssn } }",
        .OperationName = "M",
        .Token = Token({{"user_roles", {"customer"}}}),
        .Response = R"({"data":{"updateUser":{"id":"1"}}})"},
       {"updateUser.ssn"},
       {P("/data/updateUser/ssn")},
       {},
       "PASSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckOutput out = h.Run(c.in);
    EXPECT_EQ(out.Outcome, "forward");
    EXPECT_EQ(out.Record.Status, c.status) << out.ToJSON();
    std::vector<std::string> paths;
    for (const auto& e : out.Errors.Errors) {
      // Errors with other reasons are passed over, so the comparison below covers the access
      // errors and their order, which is that of the operations in the document.
      if (e.GetReason() != "INVALID_ACCESS") continue;
      EXPECT_EQ(e.Message, "invalid access");
      paths.push_back(e.Path.String());
    }
    EXPECT_EQ(paths, c.paths) << out.ToJSON();
    nlohmann::json resp = ParseJSON(out.Response);
    ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
    // The client is told of every removed field.
    EXPECT_EQ(resp["errors"].size(), c.paths.size()) << resp.dump();
    for (const auto& at : c.nulls) {
      ASSERT_TRUE(resp.contains(at)) << at.to_string() << " in " << resp.dump();
      EXPECT_TRUE(resp[at].is_null()) << resp.dump();
    }
    // Checked against the same reply after the nulls: removed fields of an operation that does not
    // run must not appear, not even as null.
    for (const auto& at : c.absent) EXPECT_FALSE(resp.contains(at)) << resp.dump();
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
