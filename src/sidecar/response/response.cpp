#include "sidecar/response/response.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "libs/json/json.h"
#include "libs/jsonw/insert.h"
#include "libs/jsonw/walk.h"
#include "libs/log/log.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/response/scan.h"
#include "sidecar/service/service.h"
#include "sidecar/validator/pii.h"

namespace tarvo::sidecar {
namespace {

const controlplane::SecurityProfile* securityOf(const RequestData& data) {
  return data.profile ? data.profile->Security.get() : nullptr;
}

// The body with an empty top-level "extensions" member added, so that the
// agent's member has an object to go into. Empty when the body is not an
// object: there is nowhere to put the member.
std::string withEmptyExtensions(std::string_view body) {
  size_t first = scan::skipSpace(body, 0);
  size_t last = body.size();
  while (last > first && scan::isSpace(body[last - 1])) --last;
  if (first >= last || body[first] != '{' || body[last - 1] != '}' || last - first < 2) return {};
  std::string out(body.substr(0, last - 1));
  size_t end = out.size();
  while (end > first && scan::isSpace(out[end - 1])) --end;
  out += out[end - 1] == '{' ? "\"extensions\":{}}" : ",\"extensions\":{}}";
  return out;
}

bool hasTopLevelExtensions(std::string_view body) {
  bool found = false;
  jsonw::Walk(body, [&](std::string_view, std::span<const std::string_view> keys) {
    if (keys.size() == 1 && keys[0] == "extensions") found = true;
  });
  return found;
}

}  // namespace

void checkPII(RequestData& data, std::string& buffer) {
  const auto* sec = securityOf(data);
  if (!sec || sec->Pii.empty()) return;
  if (validator::MaskPIIWithPatternMatcher(buffer, sec->Pii)) {
    recordGQLError(data, PiiViolationError);
  }
}

std::optional<gql::Error> checkSizeConstraints(const RequestData& data, std::string_view buffer) {
  const auto* sec = securityOf(data);
  if (!sec || !sec->MaxResponseSizeBytes) return std::nullopt;
  const int32_t limit = *sec->MaxResponseSizeBytes;
  // A body of 2 GiB or more must not wrap around and slip under the limit.
  const int32_t size =
      static_cast<int32_t>(std::min<size_t>(buffer.size(), std::numeric_limits<int32_t>::max()));
  if (size > limit) return MaxResponseSizeExceededError(size, limit);
  return std::nullopt;
}

void reductExtensions(Extensions& extensions, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (extensions.Erase(key)) log::Debug().Str("key", key).Msg("remove extension");
  }
}

Status appendDataToResponse(RequestData& data, std::string& buffer, httpmsg::Response* response,
                            const controlplane::Config* currentConfig) {
  auto& q = data.QueryData;
  std::map<std::string, std::string> insertions;
  if (q.Errors && !q.Errors->Errors.empty()) {
    log::Debug()
        .TraceId(q.TraceId)
        .Int("error_count", static_cast<int64_t>(q.Errors->Errors.size()))
        .Msg("processResponse");
    insertions["errors.[*]"] = q.Errors->Serialize();
  } else if (q.Status == kStatusNone) {
    q.Status = std::string(kStatusPassed);
  }

  std::string_view document = buffer;
  std::string prepared;
  if (currentConfig && currentConfig->Service && currentConfig->Service->EnableExtensionsOutput) {
    data.appendExtensions.Set("trace_id", json::Quote(q.TraceId));
    data.appendExtensions.Set("status", json::Quote(q.Status));
    reductExtensions(data.appendExtensions, currentConfig->Service->ReductExtensionOutput);
    insertions["extensions"] = data.appendExtensions.Serialize();
    if (!hasTopLevelExtensions(buffer)) {
      prepared = withEmptyExtensions(buffer);
      // Not an object: the inserter refuses it below, and the body stays as it is.
      if (!prepared.empty()) document = prepared;
    }
  }

  if (!insertions.empty()) {
    auto r = jsonw::GetAppendReaderMap(document, insertions);
    if (!r.ok()) {
      log::Error().TraceId(q.TraceId).Err(r.error()).Msg("appendDataToResponse");
      return r.error();
    }
    std::string out;
    out.reserve(r->length);
    r->reader.ReadAll(out);
    buffer = std::move(out);
  }

  if (response) {
    if (response->Header) response->Header->Set("Content-Length", std::to_string(buffer.size()));
    response->SetBody(buffer);
  }
  return {};
}

httpmsg::Response makeErrorResponse(RequestData& data, const controlplane::Config* currentConfig) {
  httpmsg::Response resp;
  resp.StatusCode = 200;
  resp.Status = "OK";
  resp.Proto = "HTTP/1.1";
  resp.ProtoMajor = 1;
  resp.ProtoMinor = 1;
  resp.Header.emplace();
  resp.Req = nullptr;
  std::string body = R"({"data":null,"extensions":{}})";
  if (auto st = appendDataToResponse(data, body, &resp, currentConfig); !st.ok()) {
    throw std::runtime_error("makeErrorResponse: " + st.error().Text());
  }
  return resp;
}

void processErrors(RequestData& data) {
  auto& q = data.QueryData;
  controlplane::ErrorReasonsMap reasons;
  if (q.Errors) {
    const auto& list = q.Errors->Errors;
    for (size_t i = 0; i < list.size(); ++i) {
      std::string reason = list[i].GetReason();
      if (!reason.empty()) reasons.Map[reason].push_back(static_cast<int32_t>(i));
    }
  }
  if (q.InternalReason != "NONE") reasons.Map[q.InternalReason] = {-1};
  if (!reasons.Map.empty()) {
    q.HasErrors = true;
    q.ErrorReasonsMap = std::move(reasons);
  }
  if (q.Status == kStatusNone) {
    q.Status = std::string(kStatusPassed);
    log::Info().TraceId(q.TraceId).Msg("No errors found.");
  }
}

}  // namespace tarvo::sidecar
