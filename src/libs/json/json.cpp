#include "libs/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied as they are.
struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) {
      safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

void appendU(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i] (2 to 4) and its code point, or
// 0 when the bytes there are not valid UTF-8.
size_t decodeUtf8(std::string_view s, size_t i, unsigned& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c0 = b(i);
  size_t n = s.size();
  if (c0 < 0xC2 || c0 > 0xF4) return 0;
  if (c0 < 0xE0) {
    if (i + 1 >= n || (b(i + 1) & 0xC0) != 0x80) return 0;
    cp = ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 < 0xF0) {
    if (i + 2 >= n) return 0;
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return 0;
    cp = ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
    return 3;
  }
  if (i + 3 >= n) return 0;
  unsigned c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
  unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
  if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
  cp = ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
  return 4;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendU(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      appendU(out, cp);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void Marshal(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      AppendInt(out, v.get<int64_t>());
      return;
    case T::number_unsigned:
      AppendUint(out, v.get<uint64_t>());
      return;
    case T::number_float:
      AppendDouble(out, v.get<double>());
      return;
    case T::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Marshal(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k);
        out.push_back(':');
        Marshal(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Marshal(const nlohmann::json& v) {
  std::string out;
  Marshal(out, v);
  return out;
}

namespace {
void indentTo(std::string& out, std::string_view indent, int depth) {
  out.push_back('\n');
  for (int i = 0; i < depth; ++i) out.append(indent);
}

void marshalIndent(std::string& out, const nlohmann::json& v, std::string_view indent, int depth) {
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      indentTo(out, indent, depth + 1);
      marshalIndent(out, e, indent, depth + 1);
    }
    indentTo(out, indent, depth);
    out.push_back(']');
  } else if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      indentTo(out, indent, depth + 1);
      AppendQuoted(out, k);
      out += ": ";
      marshalIndent(out, e, indent, depth + 1);
    }
    indentTo(out, indent, depth);
    out.push_back('}');
  } else {
    Marshal(out, v);
  }
}
}  // namespace

std::string MarshalIndent(const nlohmann::json& v, std::string_view indent) {
  std::string out;
  marshalIndent(out, v, indent, 0);
  return out;
}

std::string Indent(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < in.size()) {
        out.push_back(in[++i]);
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        out.push_back(c);
        size_t j = i + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\n' || in[j] == '\t' || in[j] == '\r'))
          ++j;
        if (j < in.size() && (in[j] == '}' || in[j] == ']')) {
          out.push_back(in[j]);
          i = j;
        } else {
          ++depth;
          indentTo(out, indent, depth);
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        indentTo(out, indent, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        indentTo(out, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, std::string_view encoded) {
  if (!prefix.empty()) out << prefix << " : ";
  out << Indent(encoded, "  ") << "\n";
}

void PrefixPrettyWriter(std::ostream& out, std::string_view prefix, const nlohmann::json& value) {
  if (!prefix.empty()) out << prefix << " : ";
  out << MarshalIndent(value, "  ") << "\n";
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  beforeValue();
  AppendQuoted(out_, v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  AppendUint(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  beforeValue();
  out_.append(encoded);
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  beforeValue();
  Marshal(out_, v);
  return *this;
}

}  // namespace tarvo::json
