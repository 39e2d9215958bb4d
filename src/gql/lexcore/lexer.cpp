/*
 * Holds the parts of the lexing core that need no dialect type: kind lookups in a table passed in,
 * the number format of control-character messages, and the clean-up of a block string after its
 * closing quotes.
 */
#include "gql/lexcore/lexer.h"

#include <cstdio>
#include <vector>

namespace tarvo::lexcore {

std::string KindName(std::span<const KindText> kinds, int value) {
  if (value >= 0 && static_cast<size_t>(value) < kinds.size())
    return std::string(kinds[value].name);
  return "Unknown " + std::to_string(value);
}

std::string KindString(std::span<const KindText> kinds, int value) {
  if (value >= 0 && static_cast<size_t>(value) < kinds.size())
    return std::string(kinds[value].text);
  return "Unknown " + std::to_string(value);
}

std::string FourDecimal(unsigned v) {
  char buf[16];
  // Pads with zeros to at least four digits: 7 gives "0007" and 0x1F gives "0031".
  std::snprintf(buf, sizeof buf, "%04u", v);
  return buf;
}

std::string BlockStringValue(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  for (;;) {
    size_t nl = raw.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(raw.substr(from));
      break;
    }
    lines.push_back(raw.substr(from, nl - from));
    from = nl + 1;
  }
  auto indentOf = [](std::string_view l) -> size_t {
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i;
  };
  auto blank = [&](std::string_view l) { return indentOf(l) == l.size(); };
  constexpr size_t kNoIndent = 2147483647;
  // Lines "", "    a", "      b", "" give a common indentation of 4 and the result "a", line
  // break, "  b". Text right after the opening quotes has indentation 0, so nothing is removed
  // from later lines.
  size_t common = kNoIndent;
  for (std::string_view l : lines) {
    if (blank(l)) continue;
    size_t ind = indentOf(l);
    if (ind < common) common = ind;
    if (common == 0) break;
  }
  if (common != kNoIndent && common != 0) {
    for (size_t i = 1; i < lines.size(); ++i) {
      // No non-blank line is shorter than the common indentation, so just blank lines are emptied
      // here.
      lines[i] = lines[i].size() < common ? std::string_view() : lines[i].substr(common);
    }
  }
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace tarvo::lexcore
