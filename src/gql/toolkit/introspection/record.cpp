/*
 * Turns the introspection record into JSON and back, and gives TypeRef its deep copy and
 * comparison. Writing goes from WriteData through writeSchema down to the type references, each
 * function emitting its members in a fixed order; EncodeData and EncodeResponse are built on
 * WriteData. Reading goes from ParseData to DecodeData, which hands the __schema member to a
 * Reader that fills the record in place and stops at the first fault. Both directions share the
 * kind name table.
 */
#include <array>
#include <utility>

#include "gql/toolkit/introspection/introspection.h"
#include "libs/json/json.h"

namespace tarvo::gql::introspection {

namespace {
// Indexed by the numeric value of Kind, so the order has to match the enum: Kind::List is 6 and
// finds "LIST". ParseKind uses the same positions the other way round.
constexpr std::array<std::string_view, 8> kKindNames = {
    "SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT", "LIST", "NON_NULL"};

// The standard query selects `ofType` nine times below the outermost level.
constexpr int kTypeRefLevels = 10;

using json::Writer;

void writeOptString(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.String(*s);
  } else {
    w.Null();
  }
}

// A member whose value is a text or null.
void optStringMember(Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.Key(key);
  writeOptString(w, s);
}

// level is 0 for the outermost reference. Levels 0 to 8 write ofType, as null when there is none,
// and level 9 leaves the member out altogether. A named type inside nine wrappers still appears,
// at level 9; inside ten, the tenth wrapper is the last thing written.
void writeTypeRef(Writer& w, const TypeRef& t, int level) {
  w.BeginObject();
  w.Key("kind").String(KindName(t.kind));
  optStringMember(w, "name", t.name);
  if (level + 1 < kTypeRefLevels) {
    w.Key("ofType");
    if (t.ofType) {
      writeTypeRef(w, *t.ofType, level + 1);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

void typeRefMember(Writer& w, std::string_view key, const TypeRef& t) {
  w.Key(key);
  writeTypeRef(w, t, 0);
}

void writeInputValue(Writer& w, const InputValue& v) {
  w.BeginObject();
  w.Key("name").String(v.name);
  optStringMember(w, "description", v.description);
  typeRefMember(w, "type", v.type);
  optStringMember(w, "defaultValue", v.defaultValue);
  w.Key("isDeprecated").Bool(v.isDeprecated);
  optStringMember(w, "deprecationReason", v.deprecationReason);
  w.EndObject();
}

void writeInputValues(Writer& w, const std::vector<InputValue>& vs) {
  w.BeginArray();
  for (const InputValue& v : vs) writeInputValue(w, v);
  w.EndArray();
}

// Keeps absent and empty apart: no list gives null, a list without elements gives [].
void writeTypeRefs(Writer& w, const std::optional<std::vector<TypeRef>>& ts) {
  if (!ts) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const TypeRef& t : *ts) writeTypeRef(w, t, 0);
  w.EndArray();
}

void writeField(Writer& w, const Field& f) {
  w.BeginObject();
  w.Key("name").String(f.name);
  optStringMember(w, "description", f.description);
  w.Key("args");
  writeInputValues(w, f.args);
  typeRefMember(w, "type", f.type);
  w.Key("isDeprecated").Bool(f.isDeprecated);
  optStringMember(w, "deprecationReason", f.deprecationReason);
  w.EndObject();
}

// Writes the same members for types of each kind, with null for the lists that do not apply, so a
// reader can count on the keys being there.
void writeFullType(Writer& w, const FullType& t) {
  w.BeginObject();
  w.Key("kind").String(KindName(t.kind));
  w.Key("name").String(t.name);
  optStringMember(w, "description", t.description);
  optStringMember(w, "specifiedByURL", t.specifiedByURL);
  w.Key("fields");
  if (t.fields) {
    w.BeginArray();
    for (const Field& f : *t.fields) writeField(w, f);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("inputFields");
  if (t.inputFields) {
    writeInputValues(w, *t.inputFields);
  } else {
    w.Null();
  }
  w.Key("interfaces");
  writeTypeRefs(w, t.interfaces);
  w.Key("enumValues");
  if (t.enumValues) {
    w.BeginArray();
    for (const EnumValue& e : *t.enumValues) {
      w.BeginObject();
      w.Key("name").String(e.name);
      optStringMember(w, "description", e.description);
      w.Key("isDeprecated").Bool(e.isDeprecated);
      optStringMember(w, "deprecationReason", e.deprecationReason);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("possibleTypes");
  writeTypeRefs(w, t.possibleTypes);
  w.EndObject();
}

void writeRoot(Writer& w, std::string_view key, const std::optional<RootType>& r) {
  w.Key(key);
  if (r) {
    w.BeginObject().Key("name").String(r->name).EndObject();
  } else {
    w.Null();
  }
}

void writeSchema(Writer& w, const Schema& s) {
  w.BeginObject();
  optStringMember(w, "description", s.description);
  writeRoot(w, "queryType", s.queryType);
  writeRoot(w, "mutationType", s.mutationType);
  writeRoot(w, "subscriptionType", s.subscriptionType);
  w.Key("types").BeginArray();
  for (const FullType& t : s.types) writeFullType(w, t);
  w.EndArray();
  w.Key("directives").BeginArray();
  for (const Directive& d : s.directives) {
    w.BeginObject();
    w.Key("name").String(d.name);
    optStringMember(w, "description", d.description);
    w.Key("isRepeatable").Bool(d.isRepeatable);
    w.Key("locations").BeginArray();
    for (const std::string& l : d.locations) w.String(l);
    w.EndArray();
    w.Key("args");
    writeInputValues(w, d.args);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// ---- decoding ----

// Decoding keeps the path of the member being read for its error texts.
class Reader {
 public:
  // The first failure; it stays unset while reading goes well.
  Error err;

  // Returns false so that a caller can report and give up in one statement. A later failure does
  // not replace the first, whose path names the innermost place, such as
  // __schema.types[3].fields[0].type.kind.
  bool fail(const std::string& path, std::string_view what) {
    if (!err) err = Error::New("introspection: " + path + ": " + std::string(what));
    return false;
  }

  // A nullable member: missing and null both leave `out` empty.
  bool optString(const nlohmann::json& obj, const char* key, const std::string& path,
                 std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return fail(path + "." + key, "expected a string");
    out = it->get<std::string>();
    return true;
  }

  bool string(const nlohmann::json& obj, const char* key, const std::string& path,
              std::string& out) {
    // Unlike optString, a missing member and a null are errors here, with the same text as a wrong
    // type.
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fail(path + "." + key, "expected a string");
    out = it->get<std::string>();
    return true;
  }

  // Booleans the query selects as non-null; a server that leaves them out
  // means false.
  bool boolean(const nlohmann::json& obj, const char* key, const std::string& path, bool& out) {
    auto it = obj.find(key);
    // out keeps the value it had, which is false in a freshly made record.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return fail(path + "." + key, "expected a boolean");
    out = it->get<bool>();
    return true;
  }

  // A list member: null or missing gives nullopt.
  const nlohmann::json* list(const nlohmann::json& obj, const char* key, const std::string& path,
                             bool& ok) {
    // A null result has two meanings, absent or of the wrong type, and ok tells them apart;
    // callers have to look at it whenever they get no list. The pointer refers into obj and lives
    // no longer than it.
    ok = true;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_array()) {
      ok = fail(path + "." + key, "expected a list");
      return nullptr;
    }
    return &*it;
  }

  // Reads one level and calls itself for ofType. The outermost reference has depth 0 and depth 64
  // still passes, so at most 65 levels are read. The path grows by .ofType at each step, which
  // shows in the error how deep the fault lies.
  bool typeRef(const nlohmann::json& j, const std::string& path, TypeRef& out, int depth) {
    if (!j.is_object()) return fail(path, "expected a type reference");
    // Wrappers nest at most as deep as the query selects; anything deeper
    // is not an answer to it (and must not exhaust the stack).
    if (depth > 64) return fail(path, "type reference nested too deeply");
    std::string kind;
    if (!string(j, "kind", path, kind)) return false;
    if (!ParseKind(kind, out.kind)) return fail(path + ".kind", "unknown kind \"" + kind + "\"");
    if (!optString(j, "name", path, out.name)) return false;
    auto it = j.find("ofType");
    if (it != j.end() && !it->is_null()) {
      out.ofType = std::make_unique<TypeRef>();
      if (!typeRef(*it, path + ".ofType", *out.ofType, depth + 1)) return false;
    }
    // Checked after ofType was read. A wrapper has to lead somewhere and another kind needs a
    // name, so a chain that reads without error ends in a named type.
    bool wrapper = out.kind == Kind::List || out.kind == Kind::NonNull;
    if (wrapper && !out.ofType) return fail(path, "wrapper type without ofType");
    if (!wrapper && !out.name) return fail(path, "named type without a name");
    return true;
  }

  // A list member read element by element with `read`; absent or null
  // leaves `out` empty.
  template <class T, class Read>
  bool listOf(const nlohmann::json& obj, const char* key, const std::string& path,
              std::optional<std::vector<T>>& out, Read&& read) {
    // The optional is filled before the loop, so an empty JSON list gives an empty vector and not
    // nullopt. Elements are read in place, and the index goes into the path, as in
    // __schema.types[2].interfaces[0].
    bool ok;
    const nlohmann::json* l = list(obj, key, path, ok);
    if (!ok) return false;
    if (!l) return true;
    out.emplace();
    for (size_t i = 0; i < l->size(); ++i) {
      std::string at = path + "." + key + "[" + std::to_string(i) + "]";
      if (!read((*l)[i], at, out->emplace_back())) return false;
    }
    return true;
  }

  bool typeRefs(const nlohmann::json& obj, const char* key, const std::string& path,
                std::optional<std::vector<TypeRef>>& out) {
    return listOf(obj, key, path, out,
                  [&](const nlohmann::json& j, const std::string& at, TypeRef& t) {
                    return typeRef(j, at, t, 0);
                  });
  }

  bool inputValue(const nlohmann::json& j, const std::string& path, InputValue& v) {
    if (!j.is_object()) return fail(path, "expected an object");
    // Looked up ahead of the chain below because that chain dereferences it. A type that is
    // present but null passes this check and fails in typeRef instead.
    auto it = j.find("type");
    if (it == j.end()) return fail(path + ".type", "missing");
    return string(j, "name", path, v.name) && optString(j, "description", path, v.description) &&
           typeRef(*it, path + ".type", v.type, 0) &&
           optString(j, "defaultValue", path, v.defaultValue) &&
           boolean(j, "isDeprecated", path, v.isDeprecated) &&
           optString(j, "deprecationReason", path, v.deprecationReason);
  }

  bool inputValues(const nlohmann::json& obj, const char* key, const std::string& path,
                   std::optional<std::vector<InputValue>>& out) {
    return listOf(obj, key, path, out,
                  [&](const nlohmann::json& j, const std::string& at, InputValue& v) {
                    return inputValue(j, at, v);
                  });
  }

  bool field(const nlohmann::json& j, const std::string& path, Field& f) {
    if (!j.is_object()) return fail(path, "expected an object");
    // The list reader distinguishes null from empty but Field::args does not, so a null or missing
    // args ends up as an empty vector.
    std::optional<std::vector<InputValue>> args;
    auto it = j.find("type");
    if (it == j.end()) return fail(path + ".type", "missing");
    if (!(string(j, "name", path, f.name) && optString(j, "description", path, f.description) &&
          inputValues(j, "args", path, args) && typeRef(*it, path + ".type", f.type, 0) &&
          boolean(j, "isDeprecated", path, f.isDeprecated) &&
          optString(j, "deprecationReason", path, f.deprecationReason))) {
      return false;
    }
    if (args) f.args = std::move(*args);
    return true;
  }

  bool fullType(const nlohmann::json& j, const std::string& path, FullType& t) {
    if (!j.is_object()) return fail(path, "expected an object");
    std::string kind;
    if (!string(j, "kind", path, kind)) return false;
    // A type in the list has to be a named one; the wrapper kinds are known to ParseKind but
    // belong in references alone.
    if (!ParseKind(kind, t.kind) || t.kind == Kind::List || t.kind == Kind::NonNull) {
      return fail(path + ".kind", "unknown kind \"" + kind + "\"");
    }
    if (!(string(j, "name", path, t.name) && optString(j, "description", path, t.description) &&
          optString(j, "specifiedByURL", path, t.specifiedByURL))) {
      return false;
    }
    bool ok;
    if (const nlohmann::json* l = list(j, "fields", path, ok)) {
      t.fields.emplace();
      for (size_t i = 0; i < l->size(); ++i) {
        if (!field((*l)[i], path + ".fields[" + std::to_string(i) + "]",
                   t.fields->emplace_back())) {
          return false;
        }
      }
    }
    // ok still holds the outcome of reading "fields". The next list call overwrites it, so it has
    // to be tested before "enumValues" is read.
    if (!ok || !inputValues(j, "inputFields", path, t.inputFields) ||
        !typeRefs(j, "interfaces", path, t.interfaces)) {
      return false;
    }
    if (const nlohmann::json* l = list(j, "enumValues", path, ok)) {
      t.enumValues.emplace();
      for (size_t i = 0; i < l->size(); ++i) {
        std::string p = path + ".enumValues[" + std::to_string(i) + "]";
        const nlohmann::json& e = (*l)[i];
        if (!e.is_object()) return fail(p, "expected an object");
        EnumValue& v = t.enumValues->emplace_back();
        if (!(string(e, "name", p, v.name) && optString(e, "description", p, v.description) &&
              boolean(e, "isDeprecated", p, v.isDeprecated) &&
              optString(e, "deprecationReason", p, v.deprecationReason))) {
          return false;
        }
      }
    }
    // Here ok belongs to "enumValues"; a wrong type there has already been recorded by fail.
    return ok && typeRefs(j, "possibleTypes", path, t.possibleTypes);
  }

  bool directive(const nlohmann::json& j, const std::string& path, Directive& d) {
    if (!j.is_object()) return fail(path, "expected an object");
    if (!(string(j, "name", path, d.name) && optString(j, "description", path, d.description) &&
          boolean(j, "isRepeatable", path, d.isRepeatable))) {
      return false;
    }
    bool ok;
    // A missing or null list leaves the locations empty, and ok is tested after the args variable
    // is declared below.
    if (const nlohmann::json* l = list(j, "locations", path, ok)) {
      for (size_t i = 0; i < l->size(); ++i) {
        if (!(*l)[i].is_string()) {
          return fail(path + ".locations[" + std::to_string(i) + "]", "expected a string");
        }
        d.locations.push_back((*l)[i].get<std::string>());
      }
    }
    std::optional<std::vector<InputValue>> args;
    if (!ok || !inputValues(j, "args", path, args)) return false;
    if (args) d.args = std::move(*args);
    return true;
  }

  // A missing or null root is no error and leaves the operation without a type; one that is
  // present needs a name.
  bool root(const nlohmann::json& j, const char* key, std::optional<RootType>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    std::string path = std::string("__schema.") + key;
    if (!it->is_object()) return fail(path, "expected an object");
    out.emplace();
    return string(*it, "name", path, out->name);
  }

  bool schema(const nlohmann::json& j, Schema& s) {
    const std::string path = "__schema";
    if (!j.is_object()) return fail(path, "expected an object");
    if (!(optString(j, "description", path, s.description) && root(j, "queryType", s.queryType) &&
          root(j, "mutationType", s.mutationType) &&
          root(j, "subscriptionType", s.subscriptionType))) {
      return false;
    }
    bool ok;
    // "types" and "directives" may be missing or null, which leaves their vectors empty; another
    // type than a list is an error. Elements are appended before they are read, so after a failure
    // s holds a partly filled one and must not be used.
    if (const nlohmann::json* l = list(j, "types", path, ok)) {
      s.types.reserve(l->size());
      for (size_t i = 0; i < l->size(); ++i) {
        if (!fullType((*l)[i], path + ".types[" + std::to_string(i) + "]",
                      s.types.emplace_back())) {
          return false;
        }
      }
    }
    if (!ok) return false;
    if (const nlohmann::json* l = list(j, "directives", path, ok)) {
      for (size_t i = 0; i < l->size(); ++i) {
        if (!directive((*l)[i], path + ".directives[" + std::to_string(i) + "]",
                       s.directives.emplace_back())) {
          return false;
        }
      }
    }
    return ok;
  }
};

}  // namespace

// k indexes the table directly, so it has to be one of the enumerators. The view points at static
// text and does not expire.
std::string_view KindName(Kind k) { return kKindNames[static_cast<size_t>(k)]; }

// The match is exact and case-sensitive, so "List" is not a kind. out is left alone when nothing
// matches.
bool ParseKind(std::string_view name, Kind& out) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) {
      out = static_cast<Kind>(i);
      return true;
    }
  }
  return false;
}

// ofType is a unique_ptr, which has no copy, so the chain is cloned level by level through this
// same constructor.
TypeRef::TypeRef(const TypeRef& o)
    : kind(o.kind),
      name(o.name),
      ofType(o.ofType ? std::make_unique<TypeRef>(*o.ofType) : nullptr) {}

TypeRef& TypeRef::operator=(const TypeRef& o) {
  if (this != &o) {
    // The copy is finished before anything of this object is released. That matters when o is part
    // of this object's own chain, as in t = *t.ofType, where freeing the old chain first would
    // destroy the source.
    TypeRef copy(o);
    *this = std::move(copy);
  }
  return *this;
}

bool TypeRef::operator==(const TypeRef& o) const {
  if (kind != o.kind || name != o.name) return false;
  // With at most one inner reference present, the two are equal just when both are missing;
  // otherwise the comparison goes on one level down.
  if (!ofType || !o.ofType) return !ofType && !o.ofType;
  return *ofType == *o.ofType;
}

// For [Int!]! this walks over three wrappers to Int; a named type returns itself. The result
// refers into this object's chain and lives no longer than it.
const TypeRef& TypeRef::Named() const {
  const TypeRef* t = this;
  while (t->ofType) t = t->ofType.get();
  return *t;
}

// Adds to what out already holds, which EncodeResponse relies on when it puts its opening text
// there first.
void WriteData(std::string& out, const Data& data) {
  Writer w(out);
  w.BeginObject().Key("__schema");
  writeSchema(w, data.schema);
  w.EndObject();
}

std::string EncodeData(const Data& data) {
  std::string out;
  WriteData(out, data);
  return out;
}

std::string EncodeResponse(const Data& data) {
  std::string out = "{\"data\":";
  WriteData(out, data);
  out += '}';
  return out;
}

Result<Data> DecodeData(const nlohmann::json& json) {
  const nlohmann::json* j = &json;
  if (j->is_object()) {
    auto d = j->find("data");
    // The outer level is taken off only if "data" is an object. A response with null data stays as
    // it is and ends in the error below, unless it has __schema beside it.
    if (d != j->end() && d->is_object()) j = &*d;
  }
  if (!j->is_object() || !j->contains("__schema")) {
    return Error::New(
        "introspection: expected {\"data\":{\"__schema\":...}} or {\"__schema\":...}");
  }
  // A new Reader for each call, because its error is kept once set.
  Reader r;
  Data out;
  if (!r.schema(j->at("__schema"), out.schema)) return r.err;
  return out;
}

Result<Data> ParseData(std::string_view text) {
  // With exceptions turned off, the parser returns a discarded value for malformed text, which the
  // next line turns into an error result.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("introspection: invalid JSON");
  return DecodeData(j);
}

}  // namespace tarvo::gql::introspection
