#include "capi/header_doc.h"

#include <algorithm>
#include <cstdint>

namespace tarvo::capi {
namespace {

enum class Field : uint8_t { None, Jwt, OperationName, Variables, Headers, RemoteAddr };

// ASCII letters without regard to case, and U+017F and U+212A as the s and k
// they fold to, as the standard decoder compares member names.
bool foldEquals(std::string_view key, std::string_view lower) {
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++j) {
    if (j == lower.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      folded = 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      folded = 'k';
      i += 3;
    } else {
      return false;
    }
    if (folded != lower[j]) return false;
  }
  return j == lower.size();
}

struct Member {
  Field field;
  const char* name;   // as written in the record
  const char* lower;  // folded
};
constexpr Member kMembers[] = {
    {Field::Jwt, "jwt", "jwt"},
    {Field::OperationName, "operationName", "operationname"},
    {Field::Variables, "variables", "variables"},
    {Field::Headers, "headers", "headers"},
    {Field::RemoteAddr, "remoteAddr", "remoteaddr"},
};

const Member* memberOf(std::string_view key) {
  for (const Member& m : kMembers) {
    if (key == m.name) return &m;
  }
  for (const Member& m : kMembers) {
    if (foldEquals(key, m.lower)) return &m;
  }
  return nullptr;
}

class Fill final : public json::MemberVisitor {
 public:
  bool Want(std::string_view name, json::Kind kind) override {
    current_ = memberOf(name);
    if (current_ == nullptr) return false;
    if (kind == json::Kind::Null) {
      if (current_->field == Field::Variables) doc.Variables.reset();
      if (current_->field == Field::Headers) doc.Headers.clear();
      return false;
    }
    const bool object = current_->field == Field::Variables || current_->field == Field::Headers;
    const json::Kind expected = object ? json::Kind::Object : json::Kind::String;
    if (kind == expected) return true;
    fail(std::string("\"") + current_->name + "\" is " + json::KindName(kind) + ", want " +
         (object ? "object" : "string"));
    return false;
  }

  void Take(std::string_view, nlohmann::json&& value) override {
    switch (current_->field) {
      case Field::Jwt:
        doc.Jwt = std::move(value.get_ref<std::string&>());
        doc.HasJwt = true;
        break;
      case Field::OperationName:
        doc.OperationName = std::move(value.get_ref<std::string&>());
        break;
      case Field::RemoteAddr:
        doc.RemoteAddr = std::move(value.get_ref<std::string&>());
        break;
      case Field::Variables: {
        if (!doc.Variables) doc.Variables = nlohmann::json::object();
        auto& into = doc.Variables->get_ref<nlohmann::json::object_t&>();
        for (auto& [k, v] : value.get_ref<nlohmann::json::object_t&>()) {
          into.insert_or_assign(k, std::move(v));
        }
        break;
      }
      case Field::Headers:
        takeHeaders(value);
        break;
      case Field::None:
        break;
    }
  }

  HeaderDoc doc;
  Error err;

 private:
  void fail(std::string text) {
    if (!err) err = Error::New("cannot decode header: " + text);
  }

  // Name to a text or a list of texts; a later object replaces the earlier one.
  void takeHeaders(nlohmann::json& value) {
    doc.Headers.clear();
    for (auto& [name, v] : value.get_ref<nlohmann::json::object_t&>()) {
      if (v.is_string()) {
        doc.Headers.emplace_back(name, std::move(v.get_ref<std::string&>()));
        continue;
      }
      if (v.is_array()) {
        for (auto& item : v) {
          if (!item.is_string()) {
            fail("\"headers\" member \"" + name + "\" holds a " + item.type_name() +
                 ", want strings");
            return;
          }
          doc.Headers.emplace_back(name, std::move(item.get_ref<std::string&>()));
        }
        continue;
      }
      fail("\"headers\" member \"" + name + "\" is " + v.type_name() +
           ", want a string or a list of strings");
      return;
    }
  }

  const Member* current_ = nullptr;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace detail {

bool DecodePlainHeaderDoc(std::string_view text, HeaderDoc& doc) {
  const char* p = text.data();
  const char* const end = p + text.size();
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
  };
  // A string of printable ASCII without escapes: its bytes are its text.
  auto plainString = [&](std::string_view& out) {
    if (p == end || *p != '"') return false;
    const char* const start = ++p;
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  };
  // After a member or an item: true at the closing bracket (which it takes, setting
  // closed) or after a comma and the space that follows; false for anything else.
  auto next = [&](char close, bool& closed) {
    skipSpace();
    closed = p < end && *p == close;
    if (closed) {
      ++p;
      return true;
    }
    if (p == end || *p != ',') return false;
    ++p;
    skipSpace();
    return true;
  };
  // An opening bracket and the space after it; closed when the closing one follows.
  auto opens = [&](char open, char close, bool& closed) {
    if (p == end || *p != open) return false;
    ++p;
    skipSpace();
    closed = p < end && *p == close;
    if (closed) ++p;
    return true;
  };
  // An object of names to plain strings or lists of them, read as the general
  // reader reads it: a name given twice keeps its last value, the names come
  // out in byte order, and the object replaces the headers read before it.
  auto plainHeaders = [&](std::vector<std::pair<std::string, std::string>>& out) {
    struct Member {
      std::string_view name;
      uint32_t first, count;  // its values in `values`
    };
    std::vector<Member> members;
    std::vector<std::string_view> values;
    bool closed = false;
    if (!opens('{', '}', closed)) return false;
    while (!closed) {
      Member m{};
      if (!plainString(m.name)) return false;
      skipSpace();
      if (p == end || *p != ':') return false;
      ++p;
      skipSpace();
      m.first = static_cast<uint32_t>(values.size());
      std::string_view v;
      bool listClosed = false;
      if (p < end && *p == '[') {
        if (!opens('[', ']', listClosed)) return false;
        while (!listClosed) {
          if (!plainString(v)) return false;
          values.push_back(v);
          if (!next(']', listClosed)) return false;
        }
      } else {
        if (!plainString(v)) return false;
        values.push_back(v);
      }
      m.count = static_cast<uint32_t>(values.size()) - m.first;
      members.push_back(m);
      if (!next('}', closed)) return false;
    }
    // Stable, so that of equal names the last stays last.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    out.clear();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      for (uint32_t k = 0; k < members[i].count; ++k) {
        out.emplace_back(members[i].name, values[members[i].first + k]);
      }
    }
    return true;
  };
  skipSpace();
  bool closed = false;
  if (!opens('{', '}', closed)) return false;
  while (!closed) {
    std::string_view name, value;
    if (!plainString(name)) return false;
    skipSpace();
    if (p == end || *p != ':') return false;
    ++p;
    skipSpace();
    if (name == "headers") {
      if (!plainHeaders(doc.Headers)) return false;
    } else if (!plainString(value)) {
      return false;
    } else if (name == "jwt") {
      doc.Jwt.assign(value);
      doc.HasJwt = true;
    } else if (name == "operationName") {
      doc.OperationName.assign(value);
    } else if (name == "remoteAddr") {
      doc.RemoteAddr.assign(value);
    } else {
      return false;
    }
    if (!next('}', closed)) return false;
  }
  skipSpace();
  return p == end;
}

Result<HeaderDoc> DecodeAnyHeaderDoc(std::string_view text) {
  Fill fill;
  Result<json::Kind> kind = json::ReadMembers(text, fill);
  if (!kind) return Error::Wrap("cannot decode header", kind.error());
  if (*kind != json::Kind::Object && *kind != json::Kind::Null) {
    return Error::New(std::string("cannot decode header: want an object, got ") +
                      json::KindName(*kind));
  }
  if (fill.err) return fill.err;
  return std::move(fill.doc);
}

}  // namespace detail

Result<HeaderDoc> DecodeHeaderDoc(std::string_view text) {
  HeaderDoc doc;
  if (detail::DecodePlainHeaderDoc(text, doc)) return doc;
  return detail::DecodeAnyHeaderDoc(text);
}

}  // namespace tarvo::capi
