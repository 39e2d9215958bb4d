/*
 * Sets one value in a JSON text by cutting and joining bytes, so everything outside the edited
 * spot keeps its spacing, key order and number spelling. The walk goes down one path part at a
 * time, holding only an offset into the unchanged input; where the path ends or a member is
 * missing, one splice builds the result, so a failure returns no half-edited text.
 */
#include <charconv>
#include <string>
#include <vector>

#include "libs/jsonw/lookup.h"
#include "sidecar/response/response.h"
#include "sidecar/response/scan.h"

namespace tarvo::sidecar {
namespace {

// The whole part has to be a number that fits: "12" gives 12, while "1x" leaves the end pointer
// short, "-1" has no match for an unsigned type, and too many digits set an error code.
bool parseIndex(std::string_view part, size_t& out) {
  if (part.empty()) return false;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && p == part.data() + part.size();
}

std::string splice(std::string_view d, size_t at, size_t removed, std::string_view text) {
  std::string out;
  out.reserve(d.size() - removed + text.size());
  out.append(d.substr(0, at));
  out.append(text);
  out.append(d.substr(at + removed));
  return out;
}

}  // namespace

Result<std::string> SetRawAtPath(std::string_view document, std::string_view path,
                                 std::string_view raw) {
  std::vector<std::string_view> parts = jsonw::SplitPath(path);
  size_t pos = scan::skipSpace(document, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (pos >= document.size()) return Error::New("set " + std::string(path) + ": no value");
    const char c = document[pos];
    if (c == '{') {
      auto m = scan::findMember(document, pos, parts[i]);
      if (!m.ok()) return Error::Wrap("set " + std::string(path), m.error());
      if (m->found) {
        if (last) return splice(document, m->start, m->end - m->start, raw);
        pos = m->start;
        continue;
      }
      // Create the rest of the path inside this object.
      std::string text = m->hasMembers ? "," : "";
      // For path a.b.c and raw 1 on {"a":{}}, the walk stops with i = 1 and the text becomes
      // "b":{"c":1}, closed by 3 - 1 - 1 = 1 brace.
      for (size_t j = i; j < parts.size(); ++j) {
        if (j > i) text += '{';
        text += '"';
        text += parts[j];
        text += "\":";
      }
      text += raw;
      text.append(parts.size() - i - 1, '}');
      return splice(document, m->close, 0, text);
    }
    if (c == '[') {
      size_t index = 0;
      if (!parseIndex(parts[i], index)) {
        return Error::New("set " + std::string(path) + ": \"" + std::string(parts[i]) +
                          "\" is not a list position");
      }
      auto e = scan::findElement(document, pos, index);
      if (!e.ok()) return Error::Wrap("set " + std::string(path), e.error());
      if (!e->found) {
        return Error::New("set " + std::string(path) + ": list position " + std::string(parts[i]) +
                          " out of range");
      }
      if (last) return splice(document, e->start, e->end - e->start, raw);
      pos = e->start;
      continue;
    }
    return Error::New("set " + std::string(path) + ": \"" + std::string(parts[i]) +
                      "\" leads into a value that is not an object or a list");
  }
  // No parts at all cannot happen: splitting always gives one.
  return Error::New("set: empty path");
}

}  // namespace tarvo::sidecar
