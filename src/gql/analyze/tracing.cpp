#include "gql/analyze/tracing.h"

#include <nlohmann/json.hpp>

#include "gql/analyze/internal.h"
#include "libs/json/json.h"

namespace tarvo::gql::analyze::internal {
namespace {

// Reads an integer member; false on a type mismatch (absent or null is 0).
bool readInt(const nlohmann::json* v, int64_t& out) {
  out = 0;
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool readString(const nlohmann::json* v, std::string& out) {
  out.clear();
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

}  // namespace

// Decodes {"extensions": {"tracing": ...}} from the body. False when the body
// does not decode or carries no tracing record; a malformed record counts as
// none at all, never as a partial one.
bool decodeTracing(std::string_view body, std::string_view root, tracingRecord& out) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  if (!doc.is_object() && !doc.is_null()) return false;
  const nlohmann::json* ext = json::MemberFold(doc, "extensions");
  if (!ext || ext->is_null()) return false;
  if (!ext->is_object()) return false;
  const nlohmann::json* tracing = json::MemberFold(*ext, "tracing");
  if (!tracing || tracing->is_null() || !tracing->is_object()) return false;
  if (!readInt(json::MemberFold(*tracing, "duration"), out.duration)) return false;
  const nlohmann::json* execution = json::MemberFold(*tracing, "execution");
  if (!execution || execution->is_null()) return true;
  if (!execution->is_object()) return false;
  const nlohmann::json* resolvers = json::MemberFold(*execution, "resolvers");
  if (!resolvers || resolvers->is_null()) return true;
  if (!resolvers->is_array()) return false;
  for (const nlohmann::json& r : *resolvers) {
    resolverEntry e;
    e.key = root;
    e.key += '.';
    if (r.is_null()) {
      e.field = ":";
      out.resolvers.push_back(std::move(e));
      continue;
    }
    if (!r.is_object()) return false;
    const nlohmann::json* path = json::MemberFold(r, "path");
    if (path && !path->is_null()) {
      if (!path->is_array()) return false;
      bool first = true;
      for (const nlohmann::json& p : *path) {
        if (!p.is_string()) continue;  // list positions
        if (!first) e.key += '.';
        e.key += p.get_ref<const std::string&>();
        first = false;
      }
    }
    std::string parentType, fieldName;
    if (!readString(json::MemberFold(r, "parentType"), parentType)) return false;
    if (!readString(json::MemberFold(r, "fieldName"), fieldName)) return false;
    if (!readInt(json::MemberFold(r, "duration"), e.duration)) return false;
    e.field = parentType + ":" + fieldName;
    out.resolvers.push_back(std::move(e));
  }
  return true;
}

void averageInto(TextMap<int64_t>& m, const std::string& key, int64_t duration) {
  auto it = m.find(key);
  if (it == m.end()) {
    m.emplace(key, duration);
    return;
  }
  const int64_t a = it->second, b = duration;
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) {
    it->second = sum / 2;
  } else {
    // Only two values of one sign overflow; halving first gives the same mean.
    it->second = a / 2 + b / 2 + (a % 2 + b % 2) / 2;
  }
}

}  // namespace tarvo::gql::analyze::internal
