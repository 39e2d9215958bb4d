/*
 * Converts protocol messages to and from JSON text, and creates and normalises UUIDs. Decoding has
 * two stages: DecodeOperationMessage splits a frame into id, type and payload but leaves the
 * payload as JSON text, and DecodeDataPayload later parses that text into data and errors, with
 * decodeError handling each list entry. Keys match without regard to ASCII case and unknown keys
 * are skipped, while a known key of the wrong type fails the whole decode. No state is kept
 * between calls.
 */
#include "controlplane/graphqlws/message.h"

#include <strings.h>
#include <uuid/uuid.h>

#include <cctype>

namespace tarvo::controlplane::graphqlws {

const tarvo::Error ErrInvalidMessage = tarvo::Error::Sentinel("invalid message");
const tarvo::Error ErrSubscriptionStopped = tarvo::Error::Sentinel("subscription stopped");

namespace {

// Sizes are compared first because strncasecmp looks only at the given length; without that, "idx"
// would match "id".
bool keyIs(const std::string& key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
}

tarvo::Error invalid(std::string what) {
  return tarvo::Error::Wrap(std::move(what), ErrInvalidMessage);
}

// A JSON integer that fits in 64 bits (a float only when it is whole).
bool toInt(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // The JSON library stores non-negative parsed integers as unsigned, so 9223372036854775808
    // gets here and must be refused: converted to int64_t it would turn negative.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d >= 9.3e18 || d <= -9.3e18) {
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// A null entry gives a default Error rather than a failure, so the decoded list keeps the server's
// entry count.
Result<Error> decodeError(const nlohmann::json& v) {
  Error e;
  if (v.is_null()) return e;
  if (!v.is_object()) return tarvo::Error::New("errors: an error is not an object");
  for (const auto& [key, value] : v.items()) {
    if (keyIs(key, "message")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return tarvo::Error::New("errors: \"message\" is not a string");
      e.Message = value.get<std::string>();
    } else if (keyIs(key, "extensions")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return tarvo::Error::New("errors: \"extensions\" is not an object");
      e.Extensions = value;
    } else if (keyIs(key, "locations")) {
      // Clearing first means that when two keys differ only in case, the later list replaces the
      // earlier one instead of adding to it.
      e.Locations.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return tarvo::Error::New("errors: \"locations\" is not a list");
      for (const auto& l : value) {
        Location loc;
        if (!l.is_null() && !l.is_object()) {
          return tarvo::Error::New("errors: a location is not an object");
        }
        if (l.is_object()) {
          for (const auto& [lk, lv] : l.items()) {
            // Points at the member to fill, so both keys share one integer check; an unknown key
            // or a null value leaves the default 0.
            int64_t* field = keyIs(lk, "line")     ? &loc.Line
                             : keyIs(lk, "column") ? &loc.Column
                                                   : nullptr;
            if (field == nullptr || lv.is_null()) continue;
            if (!toInt(lv, *field)) {
              return tarvo::Error::New("errors: a location's \"" + lk + "\" is not an integer");
            }
          }
        }
        e.Locations.push_back(loc);
      }
    }
  }
  return e;
}

}  // namespace

// Payload is inserted without quoting or checking, so it must already be valid JSON. ID "7" with
// Type "stop" and no payload gives {"id":"7","type":"stop"}.
std::string OperationMessage::String() const {
  std::string out = "{";
  if (!ID.empty()) {
    out += "\"id\":";
    json::AppendQuoted(out, ID);
    out += ",";
  }
  out += "\"type\":";
  json::AppendQuoted(out, Type);
  if (!Payload.empty()) {
    out += ",\"payload\":";
    out += Payload;
  }
  out += "}";
  return out;
}

// The target is reset first, so nothing from an earlier message survives; after a failure it may
// still hold fields read before the bad one.
Status DecodeOperationMessage(std::string_view text, OperationMessage& out) {
  out = OperationMessage{};
  auto doc = json::ParseBounded(text);
  if (!doc) return tarvo::Error::Wrap("invalid message: " + doc.error().Text(), ErrInvalidMessage);
  if (!doc->is_object()) return invalid("message is not a JSON object");
  for (const auto& [key, value] : doc->items()) {
    if (keyIs(key, "id") || keyIs(key, "type")) {
      std::string& field = keyIs(key, "id") ? out.ID : out.Type;
      if (value.is_null()) {
        field.clear();
        continue;
      }
      if (!value.is_string()) return invalid("field \"" + key + "\" is not a string");
      field = value.get<std::string>();
    } else if (keyIs(key, "payload")) {
      // A null payload is marshalled like any other value; DecodeDataPayload accepts a null
      // document as one without data or errors.
      out.Payload = json::Marshal(value);
    }
  }
  return {};
}

std::string Error::Text() const {
  std::string out = "Message: " + Message + ", Locations: [";
  for (size_t i = 0; i < Locations.size(); ++i) {
    if (i > 0) out += " ";
    out += "{Line:" + std::to_string(Locations[i].Line) +
           " Column:" + std::to_string(Locations[i].Column) + "}";
  }
  out += "]";
  return out;
}

std::string Errors::Text() const {
  std::string out;
  for (const auto& e : *this) out += e.Text();
  return out;
}

Result<DataPayload> DecodeDataPayload(std::string_view payload) {
  // Empty text means the message had no payload at all, which is an error here, unlike a null
  // payload.
  if (payload.empty()) return tarvo::Error::New("unexpected end of JSON input");
  auto doc = json::ParseBounded(payload);
  if (!doc) return doc.error();
  DataPayload out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return tarvo::Error::New("payload is not a JSON object");
  for (const auto& [key, value] : doc->items()) {
    if (keyIs(key, "data")) {
      // Data is set even when the value is null, so a null "data" stays distinct from a missing
      // key.
      out.Data = json::Marshal(value);
    } else if (keyIs(key, "errors")) {
      out.Errs.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return tarvo::Error::New("payload: \"errors\" is not a list");
      for (const auto& e : value) {
        auto decoded = decodeError(e);
        if (!decoded) return decoded.error();
        out.Errs.push_back(std::move(*decoded));
      }
    }
  }
  return out;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // Holds 36 characters plus the terminating NUL that uuid_unparse_lower writes; the returned
  // string leaves the NUL out.
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

// The prefix (9 + 36 = 45 characters) and braces (36 + 2 = 38) are accepted only around the
// hyphenated form. Version and variant bits are not checked.
std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() == 45) {
    if (strncasecmp(text.data(), "urn:uuid:", 9) != 0) return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at these four places and a stray one elsewhere.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < 32; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The index counts digits, not output characters: hyphens before digits 8, 12, 16 and 20 land
    // at output positions 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

}  // namespace tarvo::controlplane::graphqlws
