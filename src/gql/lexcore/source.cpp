/*
 * Builds the syntax error record and renders it as a line of text or as JSON. At stores a
 * non-empty source name under the "file" extension, which Text reads back as its prefix and
 * MarshalJSON writes with the other extensions.
 */
#include "gql/lexcore/source.h"

#include "libs/json/json.h"

namespace tarvo::lexcore {

SyntaxError SyntaxError::At(const lexcore::Source& source, int line, int column,
                            std::string message) {
  SyntaxError e;
  e.Message = std::move(message);
  e.Locations.push_back({line, column});
  if (!source.Name.empty()) e.Extensions["file"] = source.Name;
  return e;
}

std::string SyntaxError::Text() const {
  auto it = Extensions.find("file");
  std::string out = it != Extensions.end() && !it->second.empty() ? it->second : "input";
  out += ':';
  // A record made without At may hold no location; its line then shows as 0, as in "input:0: "
  // before the message.
  out += std::to_string(Locations.empty() ? 0 : Locations.front().Line);
  out += ": ";
  out += Message;
  return out;
}

std::string SyntaxError::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("message").String(Message);
  if (!Locations.empty()) {
    w.Key("locations").BeginArray();
    for (const auto& l : Locations) {
      w.BeginObject().Key("line").Int(l.Line).Key("column").Int(l.Column).EndObject();
    }
    w.EndArray();
  }
  if (!Extensions.empty()) {
    w.Key("extensions").BeginObject();
    for (const auto& [k, v] : Extensions) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace tarvo::lexcore
