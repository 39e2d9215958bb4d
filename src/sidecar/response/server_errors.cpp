#include <cctype>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "libs/json/json.h"
#include "libs/jsonw/lookup.h"
#include "sidecar/response/response.h"

namespace tarvo::sidecar {
namespace {

// Member names match exactly or without regard to ASCII case, as record
// decoding does.
bool keyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != want[i]) return false;
  }
  return true;
}

Result<int> intOf(const nlohmann::json& v, const char* what) {
  if (v.is_number_integer()) return static_cast<int>(v.get<int64_t>());
  if (v.is_null()) return 0;
  return Error::New(std::string(what) + " is " + v.type_name() + ", want an integer");
}

// A path element: names stay names and whole numbers indices; any other value
// becomes a name holding its default text form (null is <nil>, true is true,
// 1.5 is 1.5, an object map[k:v]).
gql::PathElement pathElement(const nlohmann::json& el) {
  if (el.is_string()) return el.get<std::string>();
  if (el.is_number_integer()) {
    if (el.is_number_unsigned() && el.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return json::Text(el);
    }
    return el.get<int64_t>();
  }
  if (el.is_number_float()) {
    const double d = el.get<double>();
    // Whole and inside the range of a 64-bit integer (2^63 is not).
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return json::Text(el);
}

// The error's values are moved out of `item`, never copied: they come from the
// server and may be nested as deep as the reading allows.
Result<gql::Error> decodeError(nlohmann::json& item) {
  if (!item.is_object()) {
    return Error::New(std::string("an error is ") + item.type_name() + ", want an object");
  }
  gql::Error e;
  for (auto& [key, v] : item.get_ref<nlohmann::json::object_t&>()) {
    if (keyIs(key, "message")) {
      if (v.is_string()) {
        e.Message = v.get<std::string>();
      } else if (!v.is_null()) {
        return Error::New(std::string("\"message\" is ") + v.type_name() + ", want a string");
      }
    } else if (keyIs(key, "path")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return Error::New(std::string("\"path\" is ") + v.type_name());
      gql::Path p;
      for (const auto& el : v) p.Push(pathElement(el));
      e.Path = std::move(p);
    } else if (keyIs(key, "locations")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return Error::New(std::string("\"locations\" is ") + v.type_name());
      std::vector<gql::Location> locs;
      for (const auto& l : v) {
        if (!l.is_object()) return Error::New(std::string("a location is ") + l.type_name());
        gql::Location loc;
        for (const auto& [lk, lv] : l.items()) {
          if (keyIs(lk, "line")) {
            auto n = intOf(lv, "\"line\"");
            if (!n.ok()) return n.error();
            loc.Line = *n;
          } else if (keyIs(lk, "column")) {
            auto n = intOf(lv, "\"column\"");
            if (!n.ok()) return n.error();
            loc.Column = *n;
          }
        }
        locs.push_back(loc);
      }
      e.Locations = std::move(locs);
    } else if (keyIs(key, "extensions")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return Error::New(std::string("\"extensions\" is ") + v.type_name());
      e.Extensions = std::move(v);
    }
  }
  return e;
}

[[noreturn]] void failDecode(const std::string& why) {
  throw std::runtime_error("error trying to unmarshal server errors: " + why);
}

}  // namespace

void recordServerErrors(RequestData& data, std::string_view asReceivedBody) {
  const std::string_view keys[] = {"errors"};
  auto found = jsonw::get(asReceivedBody, keys);
  if (!found.ok()) {
    if (found.error().Is(jsonw::ErrKeyPathNotFound)) return;
    throw std::runtime_error("error trying go get server errors: " + found.error().Text());
  }
  if (found->type == jsonw::ValueType::Null) return;
  if (found->type != jsonw::ValueType::Array) failDecode("\"errors\" is not a list");
  Result<nlohmann::json> list = json::ParseBounded(found->value);
  if (!list) failDecode(list.error().Text());
  std::vector<gql::Error> errors;
  errors.reserve(list->size());
  for (auto& item : *list) {
    auto e = decodeError(item);
    if (!e.ok()) failDecode(e.error().Text());
    e->SetReason("SERVER_ERROR");
    errors.push_back(std::move(*e));
  }
  recordGQLError(data, errors);
}

}  // namespace tarvo::sidecar
