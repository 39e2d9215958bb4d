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
void setAgentExtensions(RequestData& data, const std::vector<std::string>& reduct) {
  auto& q = data.QueryData;
  data.appendExtensions.Set("trace_id", json::Quote(q.TraceId));
  data.appendExtensions.Set("status", json::Quote(q.Status));
  reductExtensions(data.appendExtensions, reduct);
}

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

// Any body: every step looks its member up afresh, and a body the look-ups
// cannot read goes to the inserter, which reports it.
Status appendGeneral(RequestData& data, std::string& buffer, bool extensionsOn,
                     const std::vector<std::string>* reduct) {
  auto& q = data.QueryData;
  // The server's body is changed only once every insertion is known to fit.
  std::optional<std::string> edited;
  auto document = [&]() -> std::string_view { return edited ? *edited : buffer; };
  std::map<std::string, std::string> insertions;
  if (q.Errors && !q.Errors->Errors.empty()) {
    if (prepareMember(document(), edited, "errors", jsonw::ValueType::Array, "[]", q.TraceId)) {
      insertions["errors.[*]"] = q.Errors->Serialize();
    }
  } else if (q.Status == kStatusNone) {
    q.Status = std::string(kStatusPassed);
  }

  if (extensionsOn) {
    setAgentExtensions(data, *reduct);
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
  return {};
}

// One replacement of the body's bytes [at, at + removed) by the parts.
struct Splice {
  size_t at = 0;
  size_t removed = 0;
  std::string_view parts[6];
};

void warnCannotTake(std::string_view key, std::string_view traceId) {
  log::Warn()
      .TraceId(traceId)
      .Str("member", key)
      .Msg("appendDataToResponse: member cannot take the agent's data");
}

// Where a fragment goes in an existing list or object: before its closing
// bracket when it is empty, otherwise right after its last member with a
// comma. White space before the closing bracket stays after the fragment.
Splice intoContainer(std::string_view body, const jsonw::Found& f, std::string_view fragment) {
  const size_t close = f.end - 1;
  size_t last = close;
  while (last > f.start && scan::isSpace(body[last - 1])) --last;
  Splice s;
  if (last - 1 == f.start) {
    s.at = close;
    s.parts[0] = fragment;
  } else {
    s.at = last;
    s.parts[0] = ",";
    s.parts[1] = fragment;
  }
  return s;
}

// The texts inserted into a body are made anew for every response: they are
// written into buffers the thread keeps, given back after an unusually large one.
class ScratchText {
 public:
  explicit ScratchText(std::string& text) : text_(text) { text_.clear(); }
  ~ScratchText() {
    if (text_.capacity() > kKept) std::string().swap(text_);
  }
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  std::string& operator*() { return text_; }

 private:
  static constexpr size_t kKept = 64 * 1024;
  std::string& text_;
};
thread_local std::string tErrorsText;
thread_local std::string tExtensionsText;

// A body that is one well-formed object: its members are found in one pass,
// and the insertions are made in place with the same bytes the general path
// would write. Returns false, having changed nothing, for any other body,
// which the general path then takes.
bool appendToObject(RequestData& data, std::string& buffer, bool extensionsOn,
                    const std::vector<std::string>* reduct) {
  static constexpr std::string_view kNames[] = {"errors", "extensions"};
  jsonw::Found found[2];
  auto obj = jsonw::scanObjectMembers(buffer, kNames, found);
  if (!obj.ok()) return false;
  const jsonw::Found& errs = found[0];
  const jsonw::Found& exts = found[1];
  auto& q = data.QueryData;
  const std::string_view body = buffer;

  // At most one splice per member, one at the closing brace and one for a
  // trailing line feed, which is left out whenever something is inserted.
  Splice splices[4];
  size_t count = 0;
  ScratchText errorsScratch(tErrorsText);
  ScratchText extensionsScratch(tExtensionsText);
  std::string& errorsText = *errorsScratch;
  std::string& extensionsText = *extensionsScratch;
  bool errorsCreated = false;
  bool inserted = false;
  if (q.Errors && !q.Errors->Errors.empty()) {
    switch (errs.type) {
      case jsonw::ValueType::NotExist:
        q.Errors->AppendSerialized(errorsText);
        errorsCreated = true;
        inserted = true;
        break;
      case jsonw::ValueType::Array:
        q.Errors->AppendSerialized(errorsText);
        splices[count++] = intoContainer(body, errs, errorsText);
        inserted = true;
        break;
      case jsonw::ValueType::Null:
        q.Errors->AppendSerialized(errorsText);
        splices[count++] = Splice{errs.start, errs.end - errs.start, {"[", errorsText, "]"}};
        inserted = true;
        break;
      default:
        warnCannotTake("errors", q.TraceId);
        break;
    }
  } else if (q.Status == kStatusNone) {
    q.Status = std::string(kStatusPassed);
  }

  // The last byte before the closing brace that is not white space.
  size_t beforeClose = obj->close;
  while (beforeClose > obj->open && scan::isSpace(body[beforeClose - 1])) --beforeClose;
  const bool closeAfterMember = body[beforeClose - 1] != '{';
  bool rewriteTail = false;
  if (extensionsOn) {
    setAgentExtensions(data, *reduct);
    switch (exts.type) {
      case jsonw::ValueType::NotExist:
        data.appendExtensions.AppendSerialized(extensionsText);
        rewriteTail = true;
        inserted = true;
        break;
      case jsonw::ValueType::Object:
        data.appendExtensions.AppendSerialized(extensionsText);
        splices[count++] = intoContainer(body, exts, extensionsText);
        inserted = true;
        break;
      case jsonw::ValueType::Null:
        data.appendExtensions.AppendSerialized(extensionsText);
        splices[count++] = Splice{exts.start, exts.end - exts.start, {"{", extensionsText, "}"}};
        inserted = true;
        break;
      default:
        warnCannotTake("extensions", q.TraceId);
        break;
    }
  }
  if (!inserted) return true;

  if (rewriteTail) {
    // The new "extensions" member ends the object, a created "errors" after
    // it; white space after the object goes.
    Splice s{obj->close, body.size() - obj->close, {}};
    size_t k = 0;
    if (closeAfterMember) s.parts[k++] = ",";
    s.parts[k++] = "\"extensions\":{";
    s.parts[k++] = extensionsText;
    if (errorsCreated) {
      s.parts[k++] = "},\"errors\":[";
      s.parts[k++] = errorsText;
      s.parts[k++] = "]}";
    } else {
      s.parts[k++] = "}}";
    }
    splices[count++] = s;
  } else {
    if (errorsCreated) {
      // After another member the new one needs a comma.
      splices[count++] = Splice{
          obj->close,
          0,
          {closeAfterMember ? std::string_view(",\"errors\":[") : std::string_view("\"errors\":["),
           errorsText, "]"}};
    }
    if (body.back() == '\n') splices[count++] = Splice{body.size() - 1, 1, {}};
  }

  // Applied from the end, so that earlier offsets stay valid and each
  // replacement moves only the bytes behind it.
  size_t grow = 0;
  for (size_t i = 0; i < count; ++i) {
    for (std::string_view part : splices[i].parts) grow += part.size();
  }
  buffer.reserve(buffer.size() + grow);
  std::sort(splices, splices + count, [](const Splice& a, const Splice& b) { return a.at > b.at; });
  for (size_t i = 0; i < count; ++i) {
    const Splice& s = splices[i];
    size_t at = s.at;
    size_t removed = s.removed;
    for (std::string_view part : s.parts) {
      if (part.empty()) continue;
      buffer.replace(at, removed, part);
      at += part.size();
      removed = 0;
    }
    if (removed != 0) buffer.erase(at, removed);
  }
  return true;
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
  if (q.Errors && !q.Errors->Errors.empty()) {
    log::Debug()
        .TraceId(q.TraceId)
        .Int("error_count", static_cast<int64_t>(q.Errors->Errors.size()))
        .Msg("processResponse");
  }
  const bool extensionsOn =
      currentConfig && currentConfig->Service && currentConfig->Service->EnableExtensionsOutput;
  const std::vector<std::string>* reduct =
      extensionsOn ? &currentConfig->Service->ReductExtensionOutput : nullptr;
  if (!appendToObject(data, buffer, extensionsOn, reduct)) {
    if (Status st = appendGeneral(data, buffer, extensionsOn, reduct); !st.ok()) return st;
  }

  if (response) {
    if (response->Header) response->Header->Set("Content-Length", std::to_string(buffer.size()));
    if (&response->Body == &buffer) {
      response->ContentLength = static_cast<int64_t>(buffer.size());
    } else {
      response->SetBody(buffer);
    }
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
