/*
 * Appends the caller's windows to a string as JSON, with part_ tracking which list is open and so
 * which punctuation the next piece needs.
 */
#include "libs/json/json.h"
#include "sidecar/ratelimit/ratelimit.h"

namespace tarvo::sidecar::ratelimit {

// The extension is written on every response of a limited caller, so its
// few fixed keys go in as literal text rather than through a JSON writer.
namespace {

// Ends the element: the closing brace matches the one opened by Call or Credit.
void putResets(std::string& out, Duration d) {
  char text[32];
  out += ",\"Resets\":";
  json::AppendQuoted(out, d.Format(text));
  out += '}';
}

}  // namespace

// Any state but Start is taken as an open call list, so all calls must precede the first Credit.
void ExtensionWriter::Call(std::string_view path, int32_t callsLeft, Duration resets) {
  if (part_ == Part::Start) {
    out_ += "{\"calls\":[{\"path\":";
    part_ = Part::Calls;
  } else {
    out_ += ",{\"path\":";
  }
  json::AppendQuoted(out_, path);
  out_ += ",\"CallsLeft\":";
  json::AppendInt(out_, callsLeft);
  putResets(out_, resets);
}

void ExtensionWriter::Credit(int32_t creditsLeft, Duration resets) {
  switch (part_) {
    case Part::Start:
      out_ += "{\"calls\":null,\"credits\":[";
      break;
    case Part::Calls:
      out_ += "],\"credits\":[";
      break;
    // Reached with the credit list already open, so only a separator is due.
    default:
      out_ += ',';
      break;
  }
  part_ = Part::Credits;
  out_ += "{\"CreditsLeft\":";
  json::AppendInt(out_, creditsLeft);
  putResets(out_, resets);
}

// Closes whatever is open: after one Call and no Credit it appends ],"credits":null}.
void ExtensionWriter::Finish() {
  switch (part_) {
    case Part::Start:
      out_ += "{\"calls\":null,\"credits\":null}";
      break;
    case Part::Calls:
      out_ += "],\"credits\":null}";
      break;
    case Part::Credits:
      out_ += "]}";
      break;
    // A repeated Finish appends nothing, keeping the text valid JSON.
    case Part::Done:
      return;
  }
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
