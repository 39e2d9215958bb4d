#include "gql/gqltypes/gqltypes.h"

#include <simdjson.h>

#include <cmath>

#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::gql {

namespace {

bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `key`: the exact key when present, else a key that differs
// only in ASCII case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalsFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

tarvo::Error typeError(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return tarvo::Error::New("cannot decode request: \"" + std::string(key) + "\" is " +
                           got.type_name() + ", want " + std::string(want));
}

void appendPathElement(std::string& out, const PathElement& e) {
  if (const auto* s = std::get_if<std::string>(&e)) {
    json::AppendQuoted(out, *s);
  } else {
    json::AppendInt(out, std::get<int64_t>(e));
  }
}

std::string itemText(const PathElement& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  return std::to_string(std::get<int64_t>(e));
}

// Path elements read back from JSON: names and whole numbers keep their kind;
// anything else becomes a name holding its JSON text.
PathElement pathElementFromJSON(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return json::Marshal(v);
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return static_cast<int64_t>(d);
    }
  }
  return json::Marshal(v);
}

}  // namespace

// Request

void Request::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  w.Key("operationName").String(OperationName);
  w.Key("variables");
  if (Variables) {
    w.Value(*Variables);
  } else {
    w.Null();
  }
  if (!Query.empty()) w.Key("query").String(Query);
  w.EndObject();
}

std::string Request::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

Result<Request> RequestFromJSON(const nlohmann::json& value) {
  if (!value.is_object()) {
    return tarvo::Error::New(std::string("cannot decode request: want an object, got ") +
                             value.type_name());
  }
  Request r;
  if (const auto* v = member(value, "operationName"); v && !v->is_null()) {
    if (!v->is_string()) return typeError("operationName", "string", *v);
    r.OperationName = v->get<std::string>();
  }
  if (const auto* v = member(value, "variables"); v && !v->is_null()) {
    if (!v->is_object()) return typeError("variables", "object", *v);
    r.Variables = *v;
  }
  if (const auto* v = member(value, "query"); v && !v->is_null()) {
    if (!v->is_string()) return typeError("query", "string", *v);
    r.Query = v->get<std::string>();
  }
  return r;
}

namespace {

nlohmann::json fromSimdjson(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      // A repeated key keeps its last value, as the general reader does.
      for (simdjson::dom::key_value_pair kv : simdjson::dom::object(e)) {
        obj.insert_or_assign(std::string(kv.key), fromSimdjson(kv.value));
      }
      return out;
    }
    case T::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (simdjson::dom::element item : simdjson::dom::array(e)) {
        arr.push_back(fromSimdjson(item));
      }
      return out;
    }
    case T::STRING:
      return std::string(std::string_view(e));
    case T::INT64: {
      // Whole numbers without a sign read as unsigned, like the general reader.
      const int64_t v = int64_t(e);
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case T::UINT64:
      return uint64_t(e);
    case T::DOUBLE:
      return double(e);
    case T::BOOL:
      return bool(e);
    case T::NULL_VALUE:
      break;
  }
  return nullptr;
}

// Requests are read on every call, so the common shape takes a fast way:
// simdjson validates the whole document and the three members are read from
// it. Anything unusual (a document simdjson rejects, keys that match only
// without regard to case, a repeated member, a member of the wrong type)
// returns nullopt and the general reader decides, so both ways agree.
std::optional<Request> decodeFast(std::string_view text) {
  constexpr size_t kMaxFast = 1 << 20;
  if (text.size() > kMaxFast) return std::nullopt;
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  simdjson::dom::element root;
  if (parser.parse(padded.data(), padded.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  Request r;
  bool seenQuery = false, seenName = false, seenVars = false;
  for (simdjson::dom::key_value_pair kv : obj) {
    const std::string_view key = kv.key;
    const auto type = kv.value.type();
    const bool isNull = type == simdjson::dom::element_type::NULL_VALUE;
    if (key == "query") {
      if (seenQuery) return std::nullopt;
      seenQuery = true;
      if (isNull) continue;
      if (type != simdjson::dom::element_type::STRING) return std::nullopt;
      r.Query = std::string_view(kv.value);
    } else if (key == "operationName") {
      if (seenName) return std::nullopt;
      seenName = true;
      if (isNull) continue;
      if (type != simdjson::dom::element_type::STRING) return std::nullopt;
      r.OperationName = std::string_view(kv.value);
    } else if (key == "variables") {
      if (seenVars) return std::nullopt;
      seenVars = true;
      if (isNull) continue;
      if (type != simdjson::dom::element_type::OBJECT) return std::nullopt;
      r.Variables = fromSimdjson(kv.value);
    } else if (equalsFoldAscii(key, "query") || equalsFoldAscii(key, "operationName") ||
               equalsFoldAscii(key, "variables")) {
      return std::nullopt;
    }
  }
  return r;
}

}  // namespace

Result<Request> DecodeRequest(std::string_view text) {
  if (std::optional<Request> fast = decodeFast(text)) return std::move(*fast);
  return DecodeRequestGeneral(text);
}

Result<Request> DecodeRequestGeneral(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return tarvo::Error::New("cannot decode request: invalid JSON");
  return RequestFromJSON(value);
}

// Location

void Location::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject();
  if (Line != 0) w.Key("line").Int(Line);
  if (Column != 0) w.Key("column").Int(Column);
  w.EndObject();
}

// Path

Path Path::AddFieldName(std::string_view name) const& {
  Path p = *this;
  p.elements_.emplace_back(std::string(name));
  return p;
}

Path Path::AddFieldName(std::string_view name) && {
  elements_.emplace_back(std::string(name));
  return std::move(*this);
}

Path Path::Pop() const {
  Path p = *this;
  if (!p.elements_.empty()) p.elements_.pop_back();
  return p;
}

std::vector<std::string> Path::Items() const {
  std::vector<std::string> items;
  items.reserve(elements_.size());
  for (const auto& e : elements_) items.push_back(itemText(e));
  return items;
}

std::string Path::String() const {
  std::string out;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i) out += '.';
    if (const auto* s = std::get_if<std::string>(&elements_[i])) {
      out += *s;
    } else {
      out += std::to_string(std::get<int64_t>(elements_[i]));
    }
  }
  return out;
}

Path MakePath(std::string_view text) {
  std::vector<PathElement> elements;
  while (true) {
    size_t dot = text.find('.');
    elements.emplace_back(std::string(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Path(std::move(elements));
}

// Error

void Error::AppendSerialized(std::string& out) const {
  out += R"({"message":)";
  json::AppendQuoted(out, Message);
  if (!Path.empty()) {
    out += R"(,"path":[)";
    bool first = true;
    for (const auto& e : Path) {
      if (!first) out += ',';
      first = false;
      appendPathElement(out, e);
    }
    out += ']';
  }
  out += '}';
}

std::string Error::Serialize() const {
  std::string out;
  AppendSerialized(out);
  return out;
}

std::string Error::Text() const {
  std::string out;
  if (Extensions && Extensions->is_object()) {
    if (auto it = Extensions->find("file"); it != Extensions->end() && it->is_string()) {
      const auto& file = it->get_ref<const std::string&>();
      out += file.empty() ? "input" : file;
    }
  }
  if (!Locations.empty()) {
    out += ':';
    out += std::to_string(Locations.front().Line);
  }
  if (!Path.empty()) {
    out += ": ";
    out += Path.String();
    out += ' ';
  }
  out += Message;
  return out;
}

std::string Error::GetReason() const {
  if (!Extensions) return {};
  if (Extensions->is_object()) {
    if (auto it = Extensions->find("reason"); it != Extensions->end()) {
      if (it->is_string()) return it->get<std::string>();
      log::Error().Msg("reasons is not a string type");
      return {};
    }
  }
  log::Error().Msg("no reasons provided");
  return {};
}

void Error::SetReason(std::string_view reason) {
  if (!Extensions || !Extensions->is_object()) Extensions = nlohmann::json::object();
  (*Extensions)["reason"] = std::string(reason);
}

// Errors

std::string Errors::Serialize() const {
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) out += ',';
    Errors[i].AppendSerialized(out);
  }
  return out;
}

std::string Errors::MarshalJSON() const {
  std::string out = R"({"errors":[)";
  out += Serialize();
  out += "]}";
  return out;
}

void Errors::MarshalGQL(std::ostream& w) const {
  const std::string value = MarshalJSON();
  w.write(value.data(), static_cast<std::streamsize>(value.size()));
  w.put('\n');
  log::Trace().RawJson("GQLMetric", value).Msg("MarshalGQL");
}

Status Errors::UnmarshalGQL(const nlohmann::json& value) {
  if (!value.is_object()) {
    return tarvo::Error::New(std::string("errors: want an object, got ") + value.type_name());
  }
  auto list = value.find("errors");
  if (list == value.end() || list->is_null()) return {};
  if (!list->is_array()) {
    return tarvo::Error::New(std::string("errors: \"errors\" is ") + list->type_name() +
                             ", want a list");
  }
  std::vector<Error> read;
  read.reserve(list->size());
  for (const auto& item : *list) {
    if (!item.is_object()) {
      return tarvo::Error::New(std::string("errors: an element is ") + item.type_name() +
                               ", want an object");
    }
    auto msg = item.find("message");
    if (msg == item.end() || !msg->is_string()) {
      return tarvo::Error::New("errors: an element has no string \"message\"");
    }
    Error e;
    e.Message = msg->get<std::string>();
    if (auto p = item.find("path"); p != item.end() && !p->is_null()) {
      if (!p->is_array()) return tarvo::Error::New("errors: \"path\" is not a list");
      for (const auto& el : *p) e.Path.Push(pathElementFromJSON(el));
    }
    if (auto x = item.find("extensions"); x != item.end() && !x->is_null()) {
      if (!x->is_object()) return tarvo::Error::New("errors: \"extensions\" is not an object");
      e.Extensions = *x;
    }
    read.push_back(std::move(e));
  }
  for (auto& e : read) Errors.push_back(std::move(e));
  return {};
}

Error FromExternalError(std::string_view reason, std::string_view message,
                        std::string_view operationPath, const std::vector<Location>& locations) {
  Error e;
  e.Message = std::string(message);
  e.Path = MakePath(operationPath);
  e.Extensions = nlohmann::json{{"reason", std::string(reason)}};
  e.Locations = locations;
  return e;
}

}  // namespace tarvo::gql
