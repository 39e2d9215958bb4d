/*
 * Re-indents compact JSON text in one pass over its characters, without parsing it, and writes the
 * result with an optional prefix to a stream.
 */
#include "sidecar/ratelimit/pretty.h"

namespace tarvo::sidecar::ratelimit {

std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  size_t depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // Copy the whole string, escapes included.
        const size_t start = i++;
        while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
        out.append(in.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        // Looking one character ahead keeps an empty container on one line and leaves depth
        // unchanged.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(c);
          out.push_back(in[++i]);
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Depth drops before the newline so that the bracket lines up with the line that opened
        // it; the test keeps the unsigned count from wrapping at zero.
        if (depth > 0) --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void WritePrefixPretty(std::ostream& out, std::string_view prefix, std::string_view compact) {
  // Built as one string so that the stream gets prefix, text and newline in a single insertion.
  std::string line;
  if (!prefix.empty()) {
    line.append(prefix);
    line.append(" : ");
  }
  line += IndentJSON(compact);
  line.push_back('\n');
  out << line;
  out.flush();
}

}  // namespace tarvo::sidecar::ratelimit
