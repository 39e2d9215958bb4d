// The whole request flow on arbitrary query text and response bodies, with the
// example shop policy: nothing may crash, every request ends in exactly one of
// the three outcomes, and a forwarded body is always a JSON request.
//
// Input: the query text, optionally followed by a NUL byte and a response body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "libs/log/log.h"
#include "sidecar/offline/offline.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tarvo::sidecar::offline::LocalAgent& agent() {
  static std::unique_ptr<tarvo::sidecar::offline::LocalAgent> a = [] {
    tarvo::log::SetLevel(tarvo::log::Level::Disabled);
    const std::string dir = std::string(TARVO_SOURCE_DIR) + "/examples/agent/";
    tarvo::sidecar::SidecarConfig cfg;
    cfg.PostProcess.QueueBuffer = 16;
    cfg.PostProcess.WorkerCount = 1;
    auto r = tarvo::sidecar::offline::LocalAgent::New(readFile(dir + "schema.graphql"),
                                                      readFile(dir + "config.json"), cfg);
    if (!r) std::abort();
    r.value()->sink.SetLimit(0);
    r.value()->agent->IsMiddleware = false;
    return std::move(r).value();
  }();
  return *a;
}

const std::string& customerToken() {
  static const std::string t =
      readFile(std::string(TARVO_SOURCE_DIR) + "/examples/agent/customer.jwt");
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace off = tarvo::sidecar::offline;
  using namespace tarvo::sidecar;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  off::CheckInput in;
  in.Query = input.substr(0, nul);
  in.Token = customerToken();
  off::LocalAgent& a = agent();
  httpmsg::Request req = off::BuildRequest(in);
  std::shared_ptr<RequestData> d = a.agent->NewRequestData(req);
  d->TimerStart();
  RequestOutcome o = a.agent->ProcessRequest(req, *d);
  d->TimerStop();
  switch (o) {
    case OutcomeForward: {
      if (nlohmann::json::parse(req.Body, nullptr, false).is_discarded()) std::abort();
      if (nul != std::string::npos) {
        httpmsg::Response resp;
        resp.Header = tarvo::http::Header();
        resp.SetBody(input.substr(nul + 1));
        (void)a.agent->ProcessResponse(d, resp);
        if (!d->willBePostProcessed) a.agent->FinishRequestProcessing(*d);
      } else {
        a.agent->FinishRequestProcessing(*d);
      }
      break;
    }
    case OutcomeBlock:
      (void)a.agent->makeErrorResponse(*d);
      a.agent->FinishRequestProcessing(*d);
      break;
    case OutcomeIntrospection:
      (void)a.agent->SubstituteIntrospection(req, *d);
      a.agent->FinishRequestProcessing(*d);
      break;
    default:
      std::abort();
  }
  return 0;
}
