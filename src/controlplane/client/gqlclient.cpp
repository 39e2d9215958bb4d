/*
 * Turns a GraphQL operation into a JSON POST and the reply back into data, errors and extensions.
 * Query sends the body built by GQLRequest::JSON and passes the reply to DecodeResponse, which
 * rejects the whole document if a part it reads has the wrong kind. Do goes one step further and
 * flattens the error list into a single error beside the data. The Member helpers give one lookup
 * and conversion rule for the decoding here and for result records.
 */
#include "controlplane/client/gqlclient.h"

#include <cmath>
#include <limits>
#include <utility>

#include "libs/json/json.h"

namespace tarvo::controlplane::gqlclient {

std::string GQLRequest::JSON() const {
  nlohmann::json body = nlohmann::json::object();
  if (!OperationName.empty()) body["operationName"] = OperationName;
  body["query"] = Query;
  // Variables that are null, or any other kind than an object, are dropped in the same way as an
  // empty object, so the body is still a valid request.
  if (Variables.is_object() && !Variables.empty()) body["variables"] = Variables;
  return json::Marshal(body);
}

// Builds the text from left to right. With operationName "Q", operationType "query", path ["a", 0,
// "b"] and message "m" the result is "Q: query.a[0].b: m". Without operationType the path still
// begins with its dot, giving "Q: .a[0].b: m".
std::string GQLError::Text() const {
  std::string out;
  if (Extensions.is_object()) {
    auto it = Extensions.find("operationName");
    if (it != Extensions.end() && it->is_string()) {
      out += it->get_ref<const std::string&>();
      out += ": ";
    }
  }
  if (Path.is_array() && !Path.empty()) {
    if (Extensions.is_object()) {
      auto it = Extensions.find("operationType");
      if (it != Extensions.end() && it->is_string()) out += it->get_ref<const std::string&>();
    }
    out += '.';
    bool first = true;
    for (const auto& el : Path) {
      if (el.is_number()) {
        out += '[';
        if (el.is_number_float()) {
          json::AppendTextNumber(out, el.get<double>());
        } else if (el.is_number_unsigned()) {
          // Unsigned values have their own branch because one above the int64 maximum would come
          // out negative through the signed one.
          json::AppendUint(out, el.get<uint64_t>());
        } else {
          json::AppendInt(out, el.get<int64_t>());
        }
        out += ']';
      } else {
        // The dot written before the loop already separates the first name; later names need their
        // own, while indices attach directly in brackets.
        if (!first) out += '.';
        if (el.is_string()) {
          out += el.get_ref<const std::string&>();
        } else {
          json::AppendText(out, el);
        }
      }
      first = false;
    }
    out += ": ";
  }
  out += Message;
  return out;
}

std::string GQLErrors::Text() const {
  std::string out;
  for (const auto& e : *this) {
    out += e.Text();
    out += '\n';
  }
  return out;
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  return json::MemberFold(obj, key);
}

nlohmann::json* Member(nlohmann::json& obj, std::string_view key) {
  // as_const selects the const overload, since a plain call would recurse into this one. The cast
  // only restores the mutability that obj already has.
  return const_cast<nlohmann::json*>(Member(std::as_const(obj), key));
}

Result<int64_t> MemberInt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) {
    // The JSON library keeps non-negative parsed integers as unsigned, so 9223372036854775808 gets
    // this far intact; converting it to int64_t would yield a negative number instead of an error.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New("json: cannot unmarshal number into field " + std::string(key) +
                        " of type int64");
    }
    return v->get<int64_t>();
  }
  // A value stored as floating point is refused even when it is whole, such as 2.0; nothing is
  // rounded or truncated.
  if (v->is_number_float()) {
    return Error::New("json: cannot unmarshal number " + json::Marshal(*v) + " into field " +
                      std::string(key) + " of type int64");
  }
  return Error::New(std::string("json: cannot unmarshal ") + v->type_name() + " into field " +
                    std::string(key) + " of type int64");
}

Result<std::string> MemberString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Error::New(std::string("json: cannot unmarshal ") + v->type_name() + " into field " +
                      std::string(key) + " of type string");
  }
  return v->get<std::string>();
}

Result<GQLResponse> DecodeResponse(std::string_view body) {
  Result<nlohmann::json> doc = json::ParseBounded(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    if (doc->is_null()) return GQLResponse{};
    return Error::New(std::string("json: cannot unmarshal ") + doc->type_name() +
                      " into a GraphQL response");
  }
  GQLResponse out;
  // The parsed document is local to this function, so its parts are moved out instead of copied.
  // An absent "data" leaves Data as JSON null, the same as an explicit null.
  if (auto* d = Member(*doc, "data")) out.Data = std::move(*d);
  if (auto* x = Member(*doc, "extensions"); x && !x->is_null()) {
    if (!x->is_object()) return Error::New("json: cannot unmarshal extensions: not an object");
    out.Extensions = std::move(*x);
  }
  // An empty list still sets Errors, so callers must check for entries as well as presence, as Do
  // does.
  if (auto* errs = Member(*doc, "errors"); errs && !errs->is_null()) {
    if (!errs->is_array()) return Error::New("json: cannot unmarshal errors: not a list");
    GQLErrors list;
    for (auto& e : *errs) {
      // A null entry becomes a blank error and is not skipped: the list keeps its length and the
      // answer still counts as failed.
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_object()) return Error::New("json: cannot unmarshal an error: not an object");
      GQLError ge;
      Result<std::string> msg = MemberString(e, "message");
      if (!msg) return msg.error();
      ge.Message = std::move(*msg);
      if (auto* p = Member(e, "path"); p && !p->is_null()) {
        if (!p->is_array()) return Error::New("json: cannot unmarshal path: not a list");
        ge.Path = std::move(*p);
      }
      if (auto* x = Member(e, "extensions"); x && !x->is_null()) {
        if (!x->is_object()) return Error::New("json: cannot unmarshal extensions: not an object");
        ge.Extensions = std::move(*x);
      }
      if (const auto* l = Member(e, "locations"); l && !l->is_null()) {
        if (!l->is_array()) return Error::New("json: cannot unmarshal locations: not a list");
        for (const auto& loc : *l) {
          Location L;
          if (!loc.is_null()) {
            if (!loc.is_object()) return Error::New("json: cannot unmarshal a location");
            Result<int64_t> line = MemberInt(loc, "line");
            if (!line) return line.error();
            Result<int64_t> col = MemberInt(loc, "column");
            if (!col) return col.error();
            L.Line = *line;
            L.Column = *col;
          }
          ge.Locations.push_back(L);
        }
      }
      list.push_back(std::move(ge));
    }
    out.Errors = std::move(list);
  }
  return out;
}

GQLClient::GQLClient(std::string endpoint, std::shared_ptr<const http::Client> httpClient)
    : endpoint_(std::move(endpoint)), httpClient_(std::move(httpClient)) {
  // Query dereferences the client without a check, so a null argument is replaced by a default
  // client here and in SetHttpClient.
  if (!httpClient_) httpClient_ = std::make_shared<const http::Client>();
}

void GQLClient::SetHttpClient(std::shared_ptr<const http::Client> httpClient) {
  httpClient_ = httpClient ? std::move(httpClient) : std::make_shared<const http::Client>();
}

Result<GQLResponse> GQLClient::Query(std::stop_token stop, const GQLRequest& request) const {
  http::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = request.JSON();
  req.header.Set("Content-Type", "application/json; charset=utf-8");
  req.header.Set("Accept", "application/json; charset=utf-8");
  req.stop = std::move(stop);
  req.close = true;
  Result<http::Response> resp = httpClient_->Do(std::move(req));
  if (!resp) return resp.error();
  // The limit is tested before parsing, so an oversized body never becomes a JSON tree. A body of
  // exactly kMaxResponseBytes (67108864) is still accepted.
  if (resp->body.size() > kMaxResponseBytes) {
    return Error::New("graphql response of " + std::to_string(resp->body.size()) +
                      " bytes is too large");
  }
  return DecodeResponse(resp->body);
}

Answer<nlohmann::json> GQLClient::Do(std::stop_token stop, const GQLRequest& request) const {
  Answer<nlohmann::json> out;
  Result<GQLResponse> r = Query(std::move(stop), request);
  if (!r) {
    out.Err = r.error();
    return out;
  }
  // Data is set after each successful decode, even when it holds JSON null; only a failed Query
  // leaves it unset. Decoders of the answer rely on this difference.
  out.Data = std::move(r->Data);
  if (r->Errors && !r->Errors->empty()) out.Err = Error::New(r->Errors->Text());
  return out;
}

}  // namespace tarvo::controlplane::gqlclient
