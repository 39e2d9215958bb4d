/*
 * Keeps header values in a map keyed by canonical name. Writers canonicalize the name before
 * touching the map, and readers go through find, which does so only when needed, so both sides
 * agree on the key. Names with a non-token byte are used verbatim throughout.
 */
#include "libs/httplib/header.h"

namespace tarvo::http {
namespace {

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Neighbours stay
  // out, as '[' (0x5B) becomes 0x7B, just past 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Whether CanonicalHeaderKey would return name unchanged; lookups with the
// usual spelling then skip making a copy.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (unsigned char c : name) {
    // CanonicalHeaderKey leaves malformed names alone, so they count as canonical whatever their
    // case.
    if (!tokenChar(c)) return true;
  }
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    // Other bytes pass, including tabs and non-ASCII text.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "x-API-key" becomes "X-Api-Key": each hyphen makes the next letter upper case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!tokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

Header::const_iterator Header::find(std::string_view name) const {
  // The map's transparent comparator accepts a string_view, so no string is built here.
  if (isCanonical(name)) return map_.find(name);
  return map_.find(CanonicalHeaderKey(name));
}

std::string Header::Get(std::string_view name) const {
  auto it = find(name);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The reference points into the map and dies when the name is deleted.
const Header::ValueList& Header::Values(std::string_view name) const {
  static const auto* none = new ValueList;  // shared by threads that outlive exit
  auto it = find(name);
  return it == map_.end() ? *none : it->second;
}

bool Header::Has(std::string_view name) const { return find(name) != map_.end(); }

void Header::Set(std::string_view name, std::string value) {
  ValueList& v = map_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = map_.find(CanonicalHeaderKey(name));
  if (it != map_.end()) map_.erase(it);
}

}  // namespace tarvo::http
