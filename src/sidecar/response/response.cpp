#include "sidecar/response/response.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "libs/json/json.h"
#include "libs/jsonw/insert.h"
#include "libs/jsonw/lookup.h"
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

// What the top-level member `key` of the body can take.
enum class Member { Absent, Container, Null, Other };

Member topLevel(std::string_view body, std::string_view key, jsonw::ValueType container) {
  const std::string_view keys[] = {key};
  auto f = jsonw::get(body, keys);
  if (!f.ok()) {
    // A body the look-up cannot read goes to the inserter, which reports it.
    return f.error().Is(jsonw::ErrKeyPathNotFound) ? Member::Absent : Member::Container;
  }
  if (f->type == container) return Member::Container;
  return f->type == jsonw::ValueType::Null ? Member::Null : Member::Other;
}

// Makes a top-level null member an empty container, so that there is
// something to insert into. Returns false (and logs) when the member holds a
// value that cannot take the insertion: inserting into it would break the
// body, so that insertion is left out.
bool prepareMember(std::string_view body, std::optional<std::string>& edited, std::string_view key,
                   jsonw::ValueType container, std::string_view empty, std::string_view traceId) {
  switch (topLevel(body, key, container)) {
    case Member::Absent:
    case Member::Container:
      return true;
    case Member::Null: {
      auto set = SetRawAtPath(body, key, empty);
      if (set.ok()) {
        edited = std::move(*set);
        return true;
      }
      break;
    }
    case Member::Other:
      break;
  }
  log::Warn()
      .TraceId(traceId)
      .Str("member", key)
      .Msg("appendDataToResponse: member cannot take the agent's data");
  return false;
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
  // The server's body is changed only once every insertion is known to fit.
  std::optional<std::string> edited;
  auto document = [&]() -> std::string_view { return edited ? *edited : buffer; };
  std::map<std::string, std::string> insertions;
  if (q.Errors && !q.Errors->Errors.empty()) {
    log::Debug()
        .TraceId(q.TraceId)
        .Int("error_count", static_cast<int64_t>(q.Errors->Errors.size()))
        .Msg("processResponse");
    if (prepareMember(document(), edited, "errors", jsonw::ValueType::Array, "[]", q.TraceId)) {
      insertions["errors.[*]"] = q.Errors->Serialize();
    }
  } else if (q.Status == kStatusNone) {
    q.Status = std::string(kStatusPassed);
  }

  if (currentConfig && currentConfig->Service && currentConfig->Service->EnableExtensionsOutput) {
    data.appendExtensions.Set("trace_id", json::Quote(q.TraceId));
    data.appendExtensions.Set("status", json::Quote(q.Status));
    reductExtensions(data.appendExtensions, currentConfig->Service->ReductExtensionOutput);
    if (topLevel(document(), "extensions", jsonw::ValueType::Object) == Member::Absent) {
      // Not an object: the inserter refuses it below, and the body stays as it is.
      if (std::string with = withEmptyExtensions(document()); !with.empty()) {
        edited = std::move(with);
      }
      insertions["extensions"] = data.appendExtensions.Serialize();
    } else if (prepareMember(document(), edited, "extensions", jsonw::ValueType::Object, "{}",
                             q.TraceId)) {
      insertions["extensions"] = data.appendExtensions.Serialize();
    }
  }

  if (!insertions.empty()) {
    auto r = jsonw::GetAppendReaderMap(document(), insertions);
    if (!r.ok()) {
      log::Error().TraceId(q.TraceId).Err(r.error()).Msg("appendDataToResponse");
      return r.error();
    }
    std::string out;
    out.reserve(r->length);
    r->reader.ReadAll(out);
    buffer = std::move(out);
  } else if (edited) {
    buffer = std::move(*edited);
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
