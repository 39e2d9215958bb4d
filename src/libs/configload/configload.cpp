/*
 * Fills configuration records by walking their field tables and writing converted text or typed
 * values through untyped slot pointers. LoadSources runs the sources in turn on one object. The
 * default and map sources share walk with a callback per field, while the environment source has
 * its own recursion because its name prefix grows on the way down. Text from tags and variables
 * goes through setFromText, which picks the parser by field kind; map values are already typed and
 * are only checked against the kind. The first error ends the recursion and travels back
 * unchanged.
 */
#include "libs/configload/configload.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "libs/utf8/utf8.h"

namespace tarvo::configload {

namespace {

using Path = std::vector<std::string_view>;

// A list of names in its plain text form: "[QueryDataBatch MaxCount]".
std::string pathText(const Path& path) {
  std::string out = "[";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += path[i];
  }
  out += ']';
  return out;
}

// The key form MapSource looks up: the names QueryDataBatch and MaxCount give
// "QueryDataBatch.MaxCount", and a top-level field is its bare name.
std::string dottedPath(const Path& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i];
  }
  return out;
}

// MapSource also returns this for a Duration field: the text sources can parse one, but Value has
// no alternative for it.
Error unsupported(const Field& field, const Path& path) {
  return Error::New("unsupported config attr type " + field.typeName() + " with path " +
                    pathText(path));
}

// Converts text by the field's kind and stores it only once it converted.
Status setFromText(const Field& field, void* slot, std::string_view text, const Path& path) {
  // The casts below rely on kind matching the member's real type. MakeField derives both from the
  // same member pointer; a Field built by hand must keep them in step.
  switch (field.kind) {
    case Kind::String:
      *static_cast<std::string*>(slot) = std::string(text);
      return {};
    case Kind::Bool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      *static_cast<bool*>(slot) = *v;
      return {};
    }
    case Kind::Int: {
      auto v = Atoi(text);
      if (!v) return v.error();
      *static_cast<int64_t*>(slot) = *v;
      return {};
    }
    case Kind::Duration: {
      auto v = Duration::Parse(text);
      if (!v) return v.error();
      *static_cast<Duration*>(slot) = *v;
      return {};
    }
    // walk and walkEnv recurse into records instead of passing them here, so from those callers
    // only Other reaches this point.
    case Kind::Record:
    case Kind::Other:
      break;
  }
  return unsupported(field, path);
}

// Visits every non-record field in declaration order with its path and
// parsed tag; records are entered with the longer path.
using Visit = std::function<Status(const Field&, void* slot, const Path&, const Tags&)>;

// All levels share path as a stack, so a callback sees the full path only during its call and must
// copy what it wants to keep.
Status walk(const Record& record, void* object, Path& path, const Visit& visit) {
  for (const Field& f : record.fields) {
    path.push_back(f.name);
    void* slot = f.access(object);
    Status s = f.kind == Kind::Record ? walk(f.nested(), slot, path, visit)
                                      : visit(f, slot, path, ParseTag(f.tag));
    // Popped before the status check, so the path is balanced on failure as well.
    path.pop_back();
    if (!s) return s;
  }
  return {};
}

// Prefixes are joined exactly as written: prefix "APP_", envPrefix "DB_" and env "HOST" read
// APP_DB_HOST, whereas envPrefix "DB" would read APP_DBHOST.
Status walkEnv(const Record& record, void* object, const std::string& prefix, Path& path) {
  for (const Field& f : record.fields) {
    path.push_back(f.name);
    Tags tags = ParseTag(f.tag);
    void* slot = f.access(object);
    Status s;
    if (f.kind == Kind::Record) {
      auto p = tags.find("envPrefix");
      // The longer prefix exists only for this nested call; fields after the record still use the
      // old one.
      s = walkEnv(f.nested(), slot, p == tags.end() ? prefix : prefix + p->second, path);
    } else if (auto e = tags.find("env"); e != tags.end()) {
      std::string name = prefix + e->second;
      const char* value = std::getenv(name.c_str());
      if (value != nullptr && *value != '\0') s = setFromText(f, slot, value, path);
    }
    path.pop_back();
    if (!s) return s;
  }
  return {};
}

// The cases follow the order of alternatives in Value. Reordering them means changing this switch
// and the index tests in MapSource together.
std::string_view valueTypeName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "std::string";
    case 1:
      return "bool";
    default:
      return "int64_t";
  }
}

// Characters outside ASCII that do not print: C1 controls, spaces other
// than U+0020, format characters, line and paragraph separators, private use.
bool printable(uint32_t cp) {
  // Quote handles ASCII itself, so cp is at least 0x80 here; this range covers the C1 controls and
  // the no-break space U+00A0.
  if (cp < 0xA1) return false;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x202F || cp == 0x205F) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// The split ignores quotes, so a value cannot hold a space: default:"a b" yields "a", and the
// piece b" is skipped for lack of a colon. Later colons stay in the value, so default:"host:80"
// yields "host:80".
Tags ParseTag(std::string_view tag) {
  Tags tags;
  while (true) {
    size_t sp = tag.find(' ');
    std::string_view piece = tag.substr(0, sp);
    if (size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string_view value = piece.substr(colon + 1);
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      tags[std::string(piece.substr(0, colon))] = std::string(value);
    }
    // The last piece is handled before leaving; an empty tag makes one empty piece and thus an
    // empty map.
    if (sp == std::string_view::npos) break;
    tag.remove_prefix(sp + 1);
  }
  return tags;
}

Source DefaultSource() {
  return [](const Record& record, void* object) -> Status {
    Path path;
    return walk(record, object, path,
                [](const Field& f, void* slot, const Path& p, const Tags& tags) -> Status {
                  auto d = tags.find("default");
                  // Only a missing tag leaves the field alone. An empty default is still
                  // converted: it clears a string but fails for a bool or an int.
                  if (d == tags.end()) return {};
                  return setFromText(f, slot, d->second, p);
                });
  };
}

Source MapSource(ValueMap values) {
  // A Source is a copyable std::function; sharing the map keeps copies of it cheap and the values
  // alive as long as one copy exists.
  auto shared = std::make_shared<const ValueMap>(std::move(values));
  return [shared](const Record& record, void* object) -> Status {
    Path path;
    return walk(record, object, path,
                [&](const Field& f, void* slot, const Path& p, const Tags&) -> Status {
                  // The search goes from fields to map keys, so a key that names no field, or
                  // names a nested record, is ignored without an error.
                  auto it = shared->find(dottedPath(p));
                  if (it == shared->end()) return {};
                  const Value& v = it->second;
                  bool matches = (f.kind == Kind::String && v.index() == 0) ||
                                 (f.kind == Kind::Bool && v.index() == 1) ||
                                 (f.kind == Kind::Int && v.index() == 2);
                  // Tested before the mismatch, so a Duration field is reported as unsupported
                  // rather than as having a value of the wrong type.
                  if (f.kind != Kind::String && f.kind != Kind::Bool && f.kind != Kind::Int) {
                    return unsupported(f, p);
                  }
                  if (!matches) {
                    return Error::New("config value of type " + std::string(valueTypeName(v)) +
                                      " does not match attr type " + f.typeName() + " with path " +
                                      pathText(p));
                  }
                  // After the checks above the active alternative is the member's own type, which
                  // makes the cast to T valid.
                  std::visit(
                      [slot](const auto& x) {
                        using T = std::decay_t<decltype(x)>;
                        *static_cast<T*>(slot) = x;
                      },
                      v);
                  return {};
                });
  };
}

Source EnvSource(std::string prefix) {
  if (!prefix.empty()) prefix += '_';
  return [prefix = std::move(prefix)](const Record& record, void* object) -> Status {
    Path path;
    return walkEnv(record, object, prefix, path);
  };
}

Status LoadSources(const Record& record, void* object, const std::vector<Source>& sources) {
  // Checked before any source runs, because the sources hand the pointer to the field accessors
  // unchecked.
  if (object == nullptr) return Error::New("config must be of type struct pointer");
  if (sources.empty()) return Error::New("no sources passed in");
  for (const auto& source : sources) {
    TARVO_TRY(source(record, object));
  }
  return {};
}

// Only these exact spellings count; "tRUE", "yes" and text with spaces around it are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Error::New("strconv.ParseBool: parsing " + Quote(s) + ": invalid syntax");
}

Result<int64_t> Atoi(std::string_view s0) {
  auto syntax = [&] {
    return Error::New("strconv.Atoi: parsing " + Quote(s0) + ": invalid syntax");
  };
  auto range = [&] {
    return Error::New("strconv.Atoi: parsing " + Quote(s0) + ": value out of range");
  };
  std::string_view s = s0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();
  // The magnitude of the smallest int64_t, one more than the largest positive value.
  constexpr uint64_t limit = uint64_t{1} << 63;
  uint64_t n = 0;
  // Digits accumulate in 64 unsigned bits; a fault is reported where it is
  // met from the left, so "99999999999999999999x" is out of range rather than
  // malformed while "9223372036854775809x" is malformed.
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the 64-bit maximum without computing it, since the sum itself could
    // wrap. Values between 2^63 and that maximum pass here and are caught after the loop.
    if (n > (UINT64_MAX - d) / 10) return range();
    n = n * 10 + d;
  }
  // The limit itself is accepted only with a minus: "-9223372036854775808" converts,
  // "9223372036854775808" is out of range.
  if (neg ? n > limit : n >= limit) return range();
  // Negated while unsigned, because negating 2^63 as a signed value would overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch, since its cases continue the outer loop directly.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8::ValidRune(s, i, cp);
    // Only one byte is consumed for invalid UTF-8, so decoding resumes at the next byte and a
    // valid character there is kept.
    if (n == 0) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
      continue;
    }
    if (printable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the raw type name is returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

namespace detail {
// MakeField points nested here for non-record fields, so the pointer can be called for them too
// and yields a table without fields.
const Record& NoRecord() {
  static const Record none{"", {}};
  return none;
}
}  // namespace detail

}  // namespace tarvo::configload
