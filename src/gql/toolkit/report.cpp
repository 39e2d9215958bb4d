/*
 * Renders a report as text, internal errors before external ones and each group in the order it
 * was added; messages are copied unchanged.
 */
#include "gql/toolkit/report.h"

namespace tarvo::gql {

std::string Report::Text() const {
  std::string out;
  auto sep = [&] {
    // Nothing is written before the first error, so the text has no leading break and an empty
    // report gives an empty string.
    if (!out.empty()) out += '\n';
  };
  for (const auto& m : internalErrors) {
    sep();
    out += "internal: ";
    out += m;
  }
  for (const auto& e : externalErrors) {
    sep();
    out += "external: ";
    out += e.message;
    if (!e.locations.empty()) {
      out += ", locations: [";
      for (size_t i = 0; i < e.locations.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(e.locations[i].line) + ":" + std::to_string(e.locations[i].column);
      }
      out += ']';
    }
    if (!e.path.empty()) {
      out += ", path: [";
      for (size_t i = 0; i < e.path.size(); ++i) {
        if (i) out += ", ";
        out += e.path[i];
      }
      out += ']';
    }
  }
  return out;
}

}  // namespace tarvo::gql
