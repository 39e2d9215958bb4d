#include "libs/json/json.h"
#include "sidecar/ratelimit/ratelimit.h"

namespace tarvo::sidecar::ratelimit {

namespace {

void putResets(json::Writer& w, Duration d) {
  std::string s;
  d.AppendJSON(s);
  w.Key("Resets").Raw(s);
}

}  // namespace

void ExtensionInfo::AppendJSON(std::string& out) const {
  json::Writer w(out);
  w.BeginObject().Key("calls");
  if (Calls.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Calls) {
      w.BeginObject().Key("path").String(c.Path).Key("CallsLeft").Int(c.CallsLeft);
      putResets(w, c.Resets);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("credits");
  if (Credits.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : Credits) {
      w.BeginObject().Key("CreditsLeft").Int(c.CreditsLeft);
      putResets(w, c.Resets);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string ExtensionInfo::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  AppendJSON(out);
  return out;
}

}  // namespace tarvo::sidecar::ratelimit
