/*
 * Writes a caller's rate-limit windows as JSON in one pass. part_ records which list is open, so
 * that Call, Credit and Finish can close or null what comes before; ExtensionInfo uses the same
 * writer for its gathered lists.
 */
#include "libs/json/json.h"
#include "sidecar/ratelimit/ratelimit.h"

namespace tarvo::sidecar::ratelimit {

namespace {

void putResets(json::Writer& w, Duration d) {
  char text[32];
  w.Key("Resets").String(d.Format(text));
}

}  // namespace

// Call must not follow Credit: part_ would stay Credits and the object would land in the credits
// list.
void ExtensionWriter::Call(std::string_view path, int32_t callsLeft, Duration resets) {
  if (part_ == Part::Start) {
    w_.BeginObject().Key("calls").BeginArray();
    part_ = Part::Calls;
  }
  w_.BeginObject().Key("path").String(path).Key("CallsLeft").Int(callsLeft);
  putResets(w_, resets);
  w_.EndObject();
}

// The first Credit ends the calls list, or writes it as null when no Call came, before opening its
// own.
void ExtensionWriter::Credit(int32_t creditsLeft, Duration resets) {
  if (part_ != Part::Credits) {
    if (part_ == Part::Start) {
      w_.BeginObject().Key("calls").Null();
    } else {
      w_.EndArray();
    }
    w_.Key("credits").BeginArray();
    part_ = Part::Credits;
  }
  w_.BeginObject().Key("CreditsLeft").Int(creditsLeft);
  putResets(w_, resets);
  w_.EndObject();
}

// With no windows at all this yields {"calls":null,"credits":null}; once part_ is Done, a repeated
// Finish writes nothing.
void ExtensionWriter::Finish() {
  switch (part_) {
    case Part::Start:
      w_.BeginObject().Key("calls").Null().Key("credits").Null();
      break;
    case Part::Calls:
      w_.EndArray().Key("credits").Null();
      break;
    case Part::Credits:
      w_.EndArray();
      break;
    case Part::Done:
      return;
  }
  w_.EndObject();
  part_ = Part::Done;
}

void ExtensionInfo::AppendJSON(std::string& out) const {
  ExtensionWriter w(out);
  for (const auto& c : Calls) w.Call(c.Path, c.CallsLeft, c.Resets);
  for (const auto& c : Credits) w.Credit(c.CreditsLeft, c.Resets);
  w.Finish();
}

std::string ExtensionInfo::MarshalJSON() const {
  std::string out;
  out.reserve(512);
  AppendJSON(out);
  return out;
}

}  // namespace tarvo::sidecar::ratelimit
