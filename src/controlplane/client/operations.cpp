/*
 * Sends the control plane's agent and storage operations and decodes their results into typed
 * records. Each client method pairs a document with its variables and hands both to call(), which
 * runs the request through GQLClient::Do and applies the method's decoder to the returned data.
 * Subscription notices arrive as raw text and take a separate entry, DecodeOnSidecarUpdate, but
 * share the version-record decoder with the SidecarUpdate mutation. Absent or null results leave
 * the record's field at its default and are not errors.
 */
#include "controlplane/client/operations.h"

#include "libs/json/json.h"

namespace tarvo::controlplane {

using gqlclient::GQLRequest;
using gqlclient::Member;
using gqlclient::MemberInt;
using gqlclient::MemberString;

namespace documents {
// The names after the dollar signs are a contract with the methods below: each key put in
// req.Variables must match one exactly, and OperationName must match the name after the operation
// keyword. Renaming one side alone breaks the request.
const char* const kSidecarUpdate = R"(
mutation SidecarUpdate ($version: Int64!, $instance_uuid: UUID!, $stats: ServiceInstanceRequestsStats) {
	sidecarUpdate(version: $version, instanceUUID: $instance_uuid, stats: $stats) {
		version
		instanceId
	}
}
)";
const char* const kSidecarAddSchema = R"(
mutation SidecarAddSchema ($schemaStr: String!) {
	sidecarAddSchema(schemaStr: $schemaStr) {
		id
		hash
		version
	}
}
)";
const char* const kSidecarInstanceReportError = R"(
mutation SidecarInstanceReportError ($instance_uuid: UUID!, $instance_report: ServiceInstanceReport!) {
	sidecarInstanceReportError(instanceUUID: $instance_uuid, report: $instance_report)
}
)";
// Selects the same two fields as the SidecarUpdate mutation, which lets decodeVersionPair read
// both results.
const char* const kOnSidecarUpdate = R"(
subscription OnSidecarUpdate {
	onSidecarUpdate {
		version
		instanceId
	}
}
)";
const char* const kConfigURL = R"(
query ConfigURL {
	config {
		Url
		Label
	}
}
)";
// Its selection matches that of ConfigURL, so decodeSignedURL serves both; a field added to one
// needs a decision about the other.
const char* const kQueryDataURL = R"(
query QueryDataURL ($instance_id: Int64!, $stat: QueryDataStat!) {
	queryData(instanceID: $instance_id, stat: $stat) {
		Url
		Label
	}
}
)";
}  // namespace documents

namespace {

Error notAnObject(std::string_view field) {
  return Error::New("json: cannot unmarshal " + std::string(field) + ": not an object");
}

// Runs the call and decodes its data with `decode`; a decoding failure
// replaces a server error only when there was none.
template <class T, class F>
Answer<T> call(const gqlclient::GQLClient& gql, std::stop_token stop, const GQLRequest& req,
               F decode) {
  // Data and error travel separately from here on: a server error does not stop decoding, so the
  // caller can receive a partial result together with the error.
  Answer<nlohmann::json> raw = gql.Do(std::move(stop), req);
  Answer<T> out;
  out.Err = raw.Err;
  // No data means that the request or the decoding of the response failed, and Err already says
  // why.
  if (!raw.Data) return out;
  T rec{};
  // Null data produces a default record, not an unset one. A caller must therefore test the
  // optional inside the record as well as Data itself.
  if (raw.Data->is_null()) {
    out.Data = std::move(rec);
    return out;
  }
  if (!raw.Data->is_object()) {
    if (!out.Err) out.Err = notAnObject("data");
    return out;
  }
  Status st = decode(*raw.Data, rec);
  if (!st) {
    if (!out.Err) out.Err = st.error();
    // Data stays unset, so fields that the decoder filled before it failed never reach the caller.
    return out;
  }
  out.Data = std::move(rec);
  return out;
}

// R can be any record with integer Version and InstanceId fields. The target is assigned only
// after both have been read, so a failure leaves it as it was. A member missing from a non-null
// object reads as 0.
template <class R>
Status decodeVersionPair(const nlohmann::json& obj, std::optional<R>& into) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return notAnObject("version record");
  R r;
  Result<int64_t> v = MemberInt(obj, "version");
  if (!v) return v.error();
  Result<int64_t> id = MemberInt(obj, "instanceId");
  if (!id) return id.error();
  r.Version = *v;
  r.InstanceId = *id;
  into = r;
  return {};
}

// Takes a pointer so that a Member lookup can be passed straight in, with null standing for an
// absent member. An object lacking Url or Label still yields a record, with empty text for what is
// absent.
Status decodeSignedURL(const nlohmann::json* obj, std::optional<storage::SignedURL>& into) {
  if (!obj || obj->is_null()) return {};
  if (!obj->is_object()) return notAnObject("signed url");
  Result<std::string> url = MemberString(*obj, "Url");
  if (!url) return url.error();
  Result<std::string> label = MemberString(*obj, "Label");
  if (!label) return label.error();
  into = storage::SignedURL{std::move(*url), std::move(*label)};
  return {};
}

}  // namespace

namespace agent {

Answer<SidecarUpdateResponse> GQLAgentClient::SidecarUpdate(
    std::stop_token stop, int64_t version, const std::string& instanceUUID,
    const std::optional<ServiceInstanceRequestsStats>& stats) {
  GQLRequest req;
  req.OperationName = "SidecarUpdate";
  req.Query = documents::kSidecarUpdate;
  req.Variables["version"] = version;
  req.Variables["instance_uuid"] = instanceUUID;
  if (stats) {
    req.Variables["stats"] = {{"total", stats->Total},
                              {"error", stats->Error},
                              {"blocked", stats->Blocked},
                              {"modified", stats->Modified}};
  } else {
    req.Variables["stats"] = nullptr;
  }
  return call<SidecarUpdateResponse>(
      *gql_, std::move(stop), req, [](const nlohmann::json& data, SidecarUpdateResponse& rec) {
        const nlohmann::json* m = Member(data, "sidecarUpdate");
        // decodeVersionPair takes a reference, so an absent member has to be handled before the
        // call; the default Status reports success and leaves SidecarUpdate unset.
        return m ? decodeVersionPair(*m, rec.SidecarUpdate) : Status{};
      });
}

Answer<SidecarAddSchemaResponse> GQLAgentClient::SidecarAddSchema(std::stop_token stop,
                                                                  const std::string& schemaStr) {
  GQLRequest req;
  req.OperationName = "SidecarAddSchema";
  req.Query = documents::kSidecarAddSchema;
  req.Variables["schemaStr"] = schemaStr;
  return call<SidecarAddSchemaResponse>(
      *gql_, std::move(stop), req,
      [](const nlohmann::json& data, SidecarAddSchemaResponse& rec) -> Status {
        const nlohmann::json* m = Member(data, "sidecarAddSchema");
        if (!m || m->is_null()) return {};
        if (!m->is_object()) return notAnObject("sidecarAddSchema");
        SidecarAddSchemaSidecarAddSchema r;
        Result<int64_t> id = MemberInt(*m, "id");
        if (!id) return id.error();
        r.Id = *id;
        // MemberString returns "" for an absent or null member, which would look like an empty
        // hash. Checking first keeps Hash unset in that case; version gets the same check because
        // MemberInt would return 0.
        if (const auto* h = Member(*m, "hash"); h && !h->is_null()) {
          Result<std::string> hash = MemberString(*m, "hash");
          if (!hash) return hash.error();
          r.Hash = std::move(*hash);
        }
        if (const auto* v = Member(*m, "version"); v && !v->is_null()) {
          Result<int64_t> ver = MemberInt(*m, "version");
          if (!ver) return ver.error();
          // MemberInt accepts the full 64-bit range, but the record holds 32 bits. A version of
          // 2147483648 is refused here instead of being changed by the cast.
          if (*ver < INT32_MIN || *ver > INT32_MAX) {
            return Error::New("json: cannot unmarshal number into field version of type int32");
          }
          r.Version = static_cast<int32_t>(*ver);
        }
        // Stored last, so a bad id, hash or version leaves no partial schema record behind.
        rec.SidecarAddSchema = std::move(r);
        return {};
      });
}

Answer<SidecarInstanceReportErrorResponse> GQLAgentClient::SidecarInstanceReportError(
    std::stop_token stop, const std::string& instanceUUID, const ServiceInstanceReport& report) {
  GQLRequest req;
  req.OperationName = "SidecarInstanceReportError";
  req.Query = documents::kSidecarInstanceReportError;
  req.Variables["instance_uuid"] = instanceUUID;
  // Both pairs of braces matter: the inner pair is a key and its value, which makes the object
  // {"error": "..."}. With a single pair the JSON library would build the two-element array
  // ["error", "..."].
  req.Variables["instance_report"] = {{"error", report.Error}};
  return call<SidecarInstanceReportErrorResponse>(
      *gql_, std::move(stop), req,
      [](const nlohmann::json& data, SidecarInstanceReportErrorResponse& rec) -> Status {
        const nlohmann::json* m = Member(data, "sidecarInstanceReportError");
        // An absent or null answer leaves the flag false, so callers cannot tell it from an
        // explicit false by the record alone.
        if (!m || m->is_null()) return {};
        if (!m->is_boolean()) {
          return Error::New(std::string("json: cannot unmarshal ") + m->type_name() +
                            " into field sidecarInstanceReportError of type bool");
        }
        rec.SidecarInstanceReportError = m->get<bool>();
        return {};
      });
}

// Applies the same rules as call() to a payload that comes without a response around it: null data
// gives an empty record, and any other non-object fails. An absent or null onSidecarUpdate leaves
// the optional unset.
Result<OnSidecarUpdateResponse> DecodeOnSidecarUpdate(std::string_view rawData) {
  Result<nlohmann::json> doc = json::ParseBounded(rawData);
  if (!doc) return doc.error();
  OnSidecarUpdateResponse rec;
  if (doc->is_null()) return rec;
  if (!doc->is_object()) return notAnObject("data");
  if (const nlohmann::json* m = Member(*doc, "onSidecarUpdate")) {
    TARVO_TRY(decodeVersionPair(*m, rec.OnSidecarUpdate));
  }
  return rec;
}

}  // namespace agent

namespace storage {

Answer<ConfigURLResponse> GQLStorageClient::ConfigURL(std::stop_token stop) {
  GQLRequest req;
  req.OperationName = "ConfigURL";
  req.Query = documents::kConfigURL;
  return call<ConfigURLResponse>(*gql_, std::move(stop), req,
                                 [](const nlohmann::json& data, ConfigURLResponse& rec) {
                                   // A missing "config" reaches decodeSignedURL as a null pointer
                                   // and leaves Config unset with no error, so callers must check
                                   // it before using the URL.
                                   return decodeSignedURL(Member(data, "config"), rec.Config);
                                 });
}

Answer<QueryDataURLResponse> GQLStorageClient::QueryDataURL(std::stop_token stop,
                                                            int64_t instanceID,
                                                            QueryDataStat stat) {
  GQLRequest req;
  req.OperationName = "QueryDataURL";
  req.Query = documents::kQueryDataURL;
  req.Variables["instance_id"] = instanceID;
  // The double braces make this an object, as in SidecarInstanceReportError: a count of 5 is sent
  // as {"count": 5}.
  req.Variables["stat"] = {{"count", stat.Count}};
  return call<QueryDataURLResponse>(
      *gql_, std::move(stop), req, [](const nlohmann::json& data, QueryDataURLResponse& rec) {
        return decodeSignedURL(Member(data, "queryData"), rec.QueryData);
      });
}

}  // namespace storage

}  // namespace tarvo::controlplane
