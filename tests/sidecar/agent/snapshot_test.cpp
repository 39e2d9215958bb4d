// One service snapshot per request: a configuration or schema update that
// lands while a request is under way changes nothing the rest of that request
// sees, in the request flow, in response processing or in post-processing.
#include <gtest/gtest.h>

#include <atomic>

#include "agent_fixture.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Hands out snapshot `first` once, and from then on `later`, as if an update
// landed right after the request took its snapshot. Every other question
// about configuration or schema is answered from `later` too.
class UpdatedManager : public service::ServiceManager {
 public:
  UpdatedManager(service::ServiceInfoPtr first, service::ServiceInfoPtr later)
      : first_(std::move(first)), later_(std::move(later)) {}

  service::ServiceInfoPtr ServiceInfo() const override {
    return reads.fetch_add(1) == 0 ? first_ : later_;
  }
  std::shared_ptr<const schema::Schema> ServiceInfoSchema() const override {
    reads.fetch_add(1);
    return later_->Schema;
  }
  std::shared_ptr<const gql::introspection::Data> GetIntrospectionDoc() const override {
    reads.fetch_add(1);
    if (!later_->Schema) return nullptr;
    return {later_->Schema, &later_->Schema->IntrospectionDoc};
  }
  std::string GetIntrospectionStr() const override {
    reads.fetch_add(1);
    return later_->Schema ? later_->Schema->IntrospectionStr : std::string();
  }
  void IncrStat(std::string_view) override {}
  service::RequestStats Stats() const override { return {}; }

  mutable std::atomic<int> reads{0};

 private:
  service::ServiceInfoPtr first_;
  service::ServiceInfoPtr later_;
};

service::ServiceInfoPtr Snapshot(const std::string& schema, const nlohmann::json& cfg) {
  Result<std::unique_ptr<service::LocalManager>> m = service::LocalManager::New(schema, cfg.dump());
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? m.value()->ServiceInfo() : nullptr;
}

struct Outcome {
  RequestOutcome outcome = OutcomeForward;
  std::string response;
  querydata::QueryDataInput record;
};

// Drives one request the way a host does.
Outcome Drive(Sidecar& agent, offline::MemorySink& sink, const offline::CheckInput& in) {
  Outcome out;
  httpmsg::Request req = offline::BuildRequest(in);
  std::shared_ptr<RequestData> data = agent.NewRequestData(req);
  const std::string id = data->QueryData.Id;
  data->TimerStart();
  out.outcome = agent.ProcessRequest(req, *data);
  data->TimerStop();
  if (out.outcome == OutcomeIntrospection) {
    out.response = agent.SubstituteIntrospection(req, *data).Body;
    agent.FinishRequestProcessing(*data);
  } else if (out.outcome == OutcomeBlock) {
    out.response = agent.makeErrorResponse(*data).Body;
    agent.FinishRequestProcessing(*data);
  } else {
    httpmsg::Response resp;
    resp.Header = http::Header{};
    resp.Req = &req;
    resp.SetBody(in.Response.value_or("{}"));
    (void)agent.ProcessResponse(data, resp);
    out.response = resp.Body;
  }
  data.reset();
  EXPECT_TRUE(agent.Drain(std::chrono::seconds(30))) << "post-processing did not finish in 30 s";
  std::optional<querydata::QueryDataInput> rec = sink.WaitFor(id, std::chrono::milliseconds(0));
  if (rec) {
    out.record = std::move(*rec);
  } else {
    ADD_FAILURE() << "no record for the request";
  }
  return out;
}

TEST(Snapshot, AnUpdateDuringARequestChangesNothingItSees) {
  // The snapshot the request takes: access control, a depth limit, the
  // agent's extension in responses.
  nlohmann::json before = BaseConfig();
  AddAccess(before);
  SecurityProfile(before, "anonymous")["maxDepth"] = 2;
  // The update: no schema, no access control, no limits, no extension.
  nlohmann::json after = BaseConfig();
  after["service"]["enableExtensionsOutput"] = false;
  after["security"]["profiles"] = nlohmann::json::array();

  struct Case {
    const char* name;
    offline::CheckInput in;
    RequestOutcome outcome;
    std::function<void(const Outcome&, const nlohmann::json& response)> check;
  };
  const Case cases[] = {
      {"forwarded and post-processed",
       {.Query = "{ user(id: 1) { id email } }", .Response = R"({"data":{"user":{"id":"1"}}})"},
       OutcomeForward,
       [](const Outcome& r, const nlohmann::json& resp) {
         EXPECT_EQ(r.record.Status, "PASSED");
         EXPECT_EQ(r.record.Profile.value_or(""), "anonymous");
         // Filtered by the access control of the snapshot, and the null
         // filled in against its schema.
         EXPECT_EQ(Messages(r.record), std::vector<std::string>{"invalid access"});
         ASSERT_TRUE(resp.contains(nlohmann::json::json_pointer("/data/user/email")))
             << resp.dump();
         EXPECT_EQ(resp["extensions"]["tarvo"]["status"], "PASSED") << resp.dump();
         // Post-processing analysed the response against the snapshot's schema.
         EXPECT_TRUE(r.record.Metrics);
       }},
      {"blocked",
       {.Query = "{ user(id: 1) { friends { friends { id } } } }"},
       OutcomeBlock,
       [](const Outcome& r, const nlohmann::json& resp) {
         EXPECT_EQ(r.record.Status, "BLOCKED");
         EXPECT_EQ(resp["extensions"]["tarvo"]["status"], "BLOCKED") << resp.dump();
       }},
      {"introspection",
       {.Query = "{ __schema { queryType { name } } }"},
       OutcomeIntrospection,
       [](const Outcome&, const nlohmann::json& resp) {
         EXPECT_EQ(resp["data"]["__schema"]["queryType"]["name"], "Query") << resp.dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatedManager manager(Snapshot(kSchema, before), Snapshot("", after));
    offline::MemorySink sink;
    std::unique_ptr<Sidecar> agent =
        Sidecar::NewSidecar(SidecarConfig{}, nullptr, nullptr, nullptr, &sink, &manager);
    agent->IsMiddleware = true;
    agent->Run();

    Outcome r = Drive(*agent, sink, c.in);
    EXPECT_EQ(r.outcome, c.outcome) << r.record.InternalReason;
    nlohmann::json resp = nlohmann::json::parse(r.response, nullptr, false);
    ASSERT_TRUE(resp.is_object()) << r.response;
    c.check(r, resp);
    // The request took one snapshot and asked the manager nothing more.
    EXPECT_EQ(manager.reads.load(), 1);
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
