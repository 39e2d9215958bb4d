// The JSON form of a schema document, written straight into one buffer.
#include "libs/json/json.h"

#include <string>

#include "gql/schema/schema_ast/document.h"

namespace tarvo::schema {
namespace {

// Writes the colon too, so the caller goes straight on with the value. Nothing is escaped here.
void key(std::string& out, std::string_view k) {
  // Keys of records are plain ASCII names; map keys go through AppendQuoted.
  out += '"';
  out.append(k);
  out += "\":";
}

// Recurses through lists and maps. Absent gives null, while an empty list gives [] and an empty
// map {}, so the three stay distinct in the output. Single tokens are written as strings whatever
// they were in the text: the list [1, {a: x}] becomes ["1",{"a":"x"}].
void writeValue(std::string& out, const AnyValue& v) {
  switch (v.kind) {
    case AnyValue::Kind::Absent:
      out += "null";
      return;
    case AnyValue::Kind::String:
      json::AppendQuoted(out, v.str);
      return;
    case AnyValue::Kind::List: {
      out += '[';
      bool first = true;
      for (const AnyValue& item : v.list) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      return;
    }
    case AnyValue::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.map) {
        if (!first) out += ',';
        first = false;
        json::AppendQuoted(out, k);
        out += ':';
        writeValue(out, item);
      }
      out += '}';
      return;
    }
  }
}

// A map as an object with sorted keys (std::map order is byte order).
template <typename V, typename F>
void writeMap(std::string& out, const NamedMap<V>& m, F writeOne) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, k);
    out += ':';
    writeOne(out, v);
  }
  out += '}';
}

// Used for the Args of directive usages and directive definitions, where empty means null. The
// other maps go through writeMap, which gives {} when empty, or are left out by their caller.
template <typename V, typename F>
void writeMapOrNull(std::string& out, const NamedMap<V>& m, F writeOne) {
  if (m.empty()) {
    out += "null";
  } else {
    writeMap(out, m, writeOne);
  }
}

// Keeps the order of the vector, unlike the maps: the same interfaces implemented in another order
// give other bytes, and so another hash.
void writeStrings(std::string& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    json::AppendQuoted(out, v[i]);
  }
  out += ']';
}

void writeName(std::string& out, const std::string& name) {
  key(out, "Name");
  json::AppendQuoted(out, name);
}

// Brings its own leading comma, so it can only follow another member of the same object.
void writeIndex(std::string& out, int index) {
  out += ",\"Index\":";
  json::AppendInt(out, index);
}

// TypeName is written even when empty, and Value is null when the argument holds none, so the set
// of members is the same for every argument.
void writeDirectiveArgument(std::string& out, const DirectiveArgument& a) {
  out += '{';
  writeName(out, a.Name);
  out += ',';
  key(out, "TypeName");
  json::AppendQuoted(out, a.TypeName);
  out += ',';
  key(out, "Value");
  writeValue(out, a.Value);
  writeIndex(out, a.Index);
  out += '}';
}

// A usage without arguments, such as @a, gives {"Name":"a","Args":null}.
void writeDirective(std::string& out, const Directive& d) {
  out += '{';
  writeName(out, d.Name);
  out += ',';
  key(out, "Args");
  writeMapOrNull(out, d.Args, writeDirectiveArgument);
  out += '}';
}

// ,"Directives":{...} when there are any.
void writeDirectivesMember(std::string& out, const DirectiveMap& m) {
  // The comma is skipped along with the member, so callers need no check of their own and the
  // object stays well formed.
  if (m.empty()) return;
  out += ',';
  key(out, "Directives");
  writeMap(out, m, writeDirective);
}

// Follows List inward, one object for each level. [String!] gives
// {"TypeName":"","List":{"TypeName":"String","Required":true},"Required":false}: the list node has
// an empty name, and a named type has no List member.
void writeTypeDefinition(std::string& out, const TypeDefinition& t) {
  out += '{';
  key(out, "TypeName");
  json::AppendQuoted(out, t.TypeName);
  if (t.List) {
    out += ',';
    key(out, "List");
    writeTypeDefinition(out, *t.List);
  }
  out += ',';
  key(out, "Required");
  out += t.Required ? "true" : "false";
  out += '}';
}

// DefaultValue is written even without a default, as null; only Directives may be missing.
void writeArgument(std::string& out, const Argument& a) {
  out += '{';
  writeName(out, a.Name);
  out += ',';
  key(out, "Type");
  writeTypeDefinition(out, a.Type);
  out += ',';
  key(out, "DefaultValue");
  writeValue(out, a.DefaultValue);
  writeDirectivesMember(out, a.Directives);
  writeIndex(out, a.Index);
  out += '}';
}

// Args are left out when empty here, whereas a directive writes null for them. The two forms must
// stay apart, because the hash is taken over these bytes.
void writeField(std::string& out, const Field& f) {
  out += '{';
  writeName(out, f.Name);
  out += ',';
  key(out, "Type");
  writeTypeDefinition(out, f.Type);
  if (!f.Args.empty()) {
    out += ',';
    key(out, "Args");
    writeMap(out, f.Args, writeArgument);
  }
  writeDirectivesMember(out, f.Directives);
  out += ',';
  key(out, "DefaultValue");
  writeValue(out, f.DefaultValue);
  writeIndex(out, f.Index);
  out += '}';
}

// Starts with a comma, so it must come after the name. An element without fields still gets
// "Fields":{}.
void writeFields(std::string& out, const FieldMap& m) {
  out += ',';
  key(out, "Fields");
  writeMap(out, m, writeField);
}

void writeScalar(std::string& out, const Scalar& s) {
  out += '{';
  writeName(out, s.Name);
  writeDirectivesMember(out, s.Directives);
  out += '}';
}

// Implements sits between Fields and Directives, which is why object types do not share
// writeFieldsElement.
void writeType(std::string& out, const Type& t) {
  out += '{';
  writeName(out, t.Name);
  writeFields(out, t.Fields);
  out += ',';
  key(out, "Implements");
  writeStrings(out, t.Implements);
  writeDirectivesMember(out, t.Directives);
  out += '}';
}

// Serves Input and Interface, which have the same three members in the same order.
template <typename T>
void writeFieldsElement(std::string& out, const T& t) {
  out += '{';
  writeName(out, t.Name);
  writeFields(out, t.Fields);
  writeDirectivesMember(out, t.Directives);
  out += '}';
}

void writeEnumValue(std::string& out, const EnumValue& v) {
  out += '{';
  writeName(out, v.Name);
  writeDirectivesMember(out, v.Directives);
  writeIndex(out, v.Index);
  out += '}';
}

// Values come before Directives here and after them in writeUnion; each follows the member order
// of its struct.
void writeEnum(std::string& out, const Enum& e) {
  out += '{';
  writeName(out, e.Name);
  out += ',';
  key(out, "Values");
  writeMap(out, e.Values, writeEnumValue);
  writeDirectivesMember(out, e.Directives);
  out += '}';
}

void writeUnionValue(std::string& out, const UnionValue& v) {
  out += '{';
  writeName(out, v.Name);
  writeIndex(out, v.Index);
  out += '}';
}

// Union members carry a name and an index only, so there are no directives to write below this
// level.
void writeUnion(std::string& out, const Union& u) {
  out += '{';
  writeName(out, u.Name);
  writeDirectivesMember(out, u.Directives);
  out += ',';
  key(out, "Values");
  writeMap(out, u.Values, writeUnionValue);
  out += '}';
}

// Args and Locations are both written as null when empty, never left out.
void writeDirectiveDefinition(std::string& out, const DirectiveDefinition& d) {
  out += '{';
  writeName(out, d.Name);
  out += ',';
  key(out, "Args");
  writeMapOrNull(out, d.Args, writeArgument);
  out += ',';
  key(out, "Locations");
  writeStrings(out, d.Locations);
  out += '}';
}

void writeOperation(std::string& out, const std::string& name) { json::AppendQuoted(out, name); }

}  // namespace

// Appends to `out` without clearing it, so a caller may put text in front. The members and their
// order are fixed, and elements are sorted by name within their maps, so the order of definitions
// in the source text does not show; the order of members does, through Index.
void AppendJSON(std::string& out, const SchemaDocument& doc, const JSONAbsent& absent) {
  out += '{';
  key(out, "SchemaDirectives");
  // The flag gives null whatever the map holds, which differs from the {} of an empty map. Changes
  // to a map flagged this way therefore cannot alter the output.
  if (absent.SchemaDirectives) {
    out += "null";
  } else {
    writeMap(out, doc.SchemaDirectives, writeDirective);
  }
  out += ',';
  key(out, "Operations");
  writeMap(out, doc.Operations, writeOperation);
  out += ',';
  key(out, "Scalars");
  writeMap(out, doc.Scalars, writeScalar);
  out += ',';
  key(out, "Types");
  writeMap(out, doc.Types, writeType);
  out += ',';
  key(out, "Inputs");
  writeMap(out, doc.Inputs, writeFieldsElement<Input>);
  out += ',';
  key(out, "Interfaces");
  writeMap(out, doc.Interfaces, writeFieldsElement<Interface>);
  out += ',';
  key(out, "DirectiveDefinitions");
  if (absent.DirectiveDefinitions) {
    out += "null";
  } else {
    writeMap(out, doc.DirectiveDefinitions, writeDirectiveDefinition);
  }
  out += ',';
  key(out, "Enums");
  writeMap(out, doc.Enums, writeEnum);
  out += ',';
  key(out, "Unions");
  if (absent.Unions) {
    out += "null";
  } else {
    writeMap(out, doc.Unions, writeUnion);
  }
  out += '}';
}

// The full form: with the default JSONAbsent no map is suppressed, so this text differs from the
// one HashSchemaDoc digests.
std::string MarshalJSON(const SchemaDocument& doc) {
  std::string out;
  AppendJSON(out, doc);
  return out;
}

}  // namespace tarvo::schema
