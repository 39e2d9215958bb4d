// The JSON form of an access document: every record an object whose keys are
// its field names in declaration order; absent references, maps and lists
// are null, maps are written in key order.
#include "libs/json/json.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>

#include "gql/access/access_ast/document.h"

namespace tarvo::access {
namespace {

void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  // An empty list and an absent one are the same thing for a path, so both become null;
  // eachElement reads null back as no elements.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void writeAccess(json::Writer& w, const AccessDefinition* a) {
  if (!a) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Type").String(a->Type);
  w.Key("Value").String(a->Value);
  w.Key("Path");
  writeStrings(w, a->Path);
  w.Key("Args");
  if (a->Args.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Recurses once per level of nested rules. The writer has no depth limit of its own, unlike
    // readAccess.
    for (const auto& arg : a->Args) writeAccess(w, arg.get());
    w.EndArray();
  }
  w.EndObject();
}

// Declared ahead because sets and fields contain each other: writeSet calls writeField for each
// entry, which calls writeSet for the sub-selection.
void writeSet(json::Writer& w, const SelectionSet* set);

void writeField(json::Writer& w, const Field* f) {
  if (!f) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Name").String(f->Name);
  w.Key("Access");
  writeAccess(w, f->Access.get());
  w.Key("Arguments");
  if (f->Arguments.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : f->Arguments) {
      w.BeginObject();
      w.Key("Name").String(a.Name);
      w.Key("InputType").String(a.InputType);
      w.Key("Error").String(a.Error);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("SelectionSet");
  writeSet(w, f->SelectionSet.get());
  w.Key("TypeName");
  // Null and an empty string are different values here: null means that the field names no type
  // entry, and readField restores that difference.
  if (f->TypeName) {
    w.String(*f->TypeName);
  } else {
    w.Null();
  }
  w.Key("Error").String(f->Error);
  w.EndObject();
}

void writeSet(json::Writer& w, const SelectionSet* set) {
  if (!set) {
    w.Null();
    return;
  }
  w.BeginObject();
  // Fields is written as an object even when it is empty, unlike the lists, which turn into null.
  // A pure wildcard of depth 3 therefore has an empty Fields object and FullSelection 3.
  w.Key("Fields").BeginObject();
  for (const auto& [name, f] : set->Fields) {
    w.Key(name);
    writeField(w, f.get());
  }
  w.EndObject();
  w.Key("FullSelection");
  if (set->FullSelection) {
    w.Int(*set->FullSelection);
  } else {
    w.Null();
  }
  w.EndObject();
}

void writePosition(json::Writer& w, const Position* p) {
  if (!p) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Start").Int(p->Start);
  w.Key("End").Int(p->End);
  w.Key("Line").Int(p->Line);
  w.Key("Column").Int(p->Column);
  w.Key("Source");
  // The complete source text is written with each position, so operations that share one source in
  // memory each carry their own copy in the JSON.
  if (p->Source) {
    w.BeginObject();
    w.Key("Name").String(p->Source->Name);
    w.Key("Content").String(p->Source->Content);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

// Keeps an absent map (null) apart from an empty one (an object without members), as readMap does
// in the other direction. The key is already written when entry is called, so entry must write
// exactly one value.
template <typename Map, typename WriteEntry>
void writeMap(json::Writer& w, const std::optional<Map>& map, WriteEntry entry) {
  if (!map) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, value] : *map) {
    w.Key(name);
    if (value) {
      entry(*value);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

// ---- reading ----

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls fn(lower-cased key, value) for each member of an object; null is an
// empty object. Anything else fails.
template <typename Fn>
Status eachMember(const nlohmann::json& v, std::string_view what, Fn fn) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return Error::New("access document: " + std::string(what) + " is not an object");
  // The default nlohmann object is sorted by key, so of two spellings of one key the capitalised
  // one comes first and the lower-case one is applied last. With "Name" and "name" both present as
  // strings, the value of "name" stays.
  for (auto it = v.begin(); it != v.end(); ++it) {
    TARVO_TRY(fn(lower(it.key()), it.value()));
  }
  return {};
}

Status readString(const nlohmann::json& v, std::string_view what, std::string& out) {
  // Null leaves out as it was. For the records built here that is the empty string they start
  // with, so a null and a missing key give the same result.
  if (v.is_null()) return {};
  if (!v.is_string())
    return Error::New("access document: " + std::string(what) + " is not a string");
  out = v.get<std::string>();
  return {};
}

Status readInt(const nlohmann::json& v, std::string_view what, int& out) {
  // Null is refused here, unlike in readString, so a caller that allows null must handle it first,
  // as readSet does for FullSelection. A number in floating-point form such as 3.0 is refused too.
  if (!v.is_number_integer()) {
    return Error::New("access document: " + std::string(what) + " is not an integer");
  }
  const auto n = v.get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) {
    return Error::New("access document: " + std::string(what) + " is out of range");
  }
  out = static_cast<int>(n);
  return {};
}

// Calls fn for the elements in list order and stops at the first error. Null counts as an empty
// list, which matches how the writers store empty lists.
template <typename Fn>
Status eachElement(const nlohmann::json& v, std::string_view what, Fn fn) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Error::New("access document: " + std::string(what) + " is not a list");
  for (const auto& e : v) TARVO_TRY(fn(e));
  return {};
}

Result<std::shared_ptr<const AccessDefinition>> readAccess(const nlohmann::json& v, int depth) {
  if (v.is_null()) return std::shared_ptr<const AccessDefinition>();
  // The limit bounds the recursion through Args, and with it the stack a nested document can use.
  // Null is accepted before this test because it ends the nesting.
  if (depth > kMaxUnmarshalDepth) return Error::New("access document: nesting is too deep");
  auto a = std::make_shared<AccessDefinition>();
  TARVO_TRY(eachMember(v, "AccessDefinition",
                       [&](const std::string& k, const nlohmann::json& m) -> Status {
                         if (k == "type") return readString(m, "Type", a->Type);
                         if (k == "value") return readString(m, "Value", a->Value);
                         if (k == "path") {
                           // Emptied first so that a second spelling of the key replaces the
                           // earlier list instead of adding to it. Args, Arguments and Fields do
                           // the same.
                           a->Path.clear();
                           return eachElement(m, "Path", [&](const nlohmann::json& e) -> Status {
                             std::string s;
                             if (!e.is_null()) TARVO_TRY(readString(e, "Path", s));
                             // A null element is kept as an empty string, so the later path
                             // elements keep their positions. In Args, by contrast, null elements
                             // are dropped.
                             a->Path.push_back(std::move(s));
                             return {};
                           });
                         }
                         if (k == "args") {
                           a->Args.clear();
                           return eachElement(m, "Args", [&](const nlohmann::json& e) -> Status {
                             auto r = readAccess(e, depth + 1);
                             if (!r) return r.error();
                             if (*r) a->Args.push_back(*r);
                             return {};
                           });
                         }
                         return {};
                       }));
  // The node is filled through a pointer to non-const and handed out as const, so nobody can
  // change it once it is part of a document.
  return std::shared_ptr<const AccessDefinition>(std::move(a));
}

Result<SelectionSetRef> readSet(const nlohmann::json& v, int depth);

// Has no depth test itself: deeper levels are reached only through readAccess and readSet, which
// both test the depth they are given. A null value gives a null reference, which readSet leaves
// out of the map.
Result<FieldRef> readField(const nlohmann::json& v, int depth) {
  if (v.is_null()) return FieldRef();
  auto f = std::make_shared<Field>();
  TARVO_TRY(eachMember(v, "Field", [&](const std::string& k, const nlohmann::json& m) -> Status {
    if (k == "name") return readString(m, "Name", f->Name);
    if (k == "error") return readString(m, "Error", f->Error);
    if (k == "typename") {
      // Null needs its own branch: readString would accept it and leave s empty, and the field
      // would then have an empty type name instead of none.
      if (m.is_null()) {
        f->TypeName.reset();
        return {};
      }
      std::string s;
      TARVO_TRY(readString(m, "TypeName", s));
      f->TypeName = std::move(s);
      return {};
    }
    if (k == "access") {
      auto r = readAccess(m, depth + 1);
      if (!r) return r.error();
      f->Access = *r;
      return {};
    }
    if (k == "selectionset") {
      // Sets and fields each add one to the depth. An operation's set is read at 1, its fields at
      // 2, and their sub-selections at 3.
      auto r = readSet(m, depth + 1);
      if (!r) return r.error();
      f->SelectionSet = *r;
      return {};
    }
    if (k == "arguments") {
      f->Arguments.clear();
      return eachElement(m, "Arguments", [&](const nlohmann::json& e) -> Status {
        if (e.is_null()) return {};
        ArgumentDefinition a;
        TARVO_TRY(eachMember(e, "ArgumentDefinition",
                             [&](const std::string& ak, const nlohmann::json& am) -> Status {
                               if (ak == "name") return readString(am, "Name", a.Name);
                               if (ak == "inputtype")
                                 return readString(am, "InputType", a.InputType);
                               if (ak == "error") return readString(am, "Error", a.Error);
                               return {};
                             }));
        // Reached only after all members of the argument were read without error. Null elements
        // have already been passed over, so the list holds no blank placeholders for them.
        f->Arguments.push_back(std::move(a));
        return {};
      });
    }
    return {};
  }));
  return FieldRef(std::move(f));
}

Result<SelectionSetRef> readSet(const nlohmann::json& v, int depth) {
  if (v.is_null()) return SelectionSetRef();
  if (depth > kMaxUnmarshalDepth) return Error::New("access document: nesting is too deep");
  auto set = std::make_shared<SelectionSet>();
  TARVO_TRY(
      eachMember(v, "SelectionSet", [&](const std::string& k, const nlohmann::json& m) -> Status {
        if (k == "fields") {
          set->Fields.clear();
          if (m.is_null()) return {};
          if (!m.is_object()) return Error::New("access document: Fields is not an object");
          // Field names keep their case: they are keys, not record members.
          for (auto it = m.begin(); it != m.end(); ++it) {
            auto r = readField(it.value(), depth + 1);
            if (!r) return r.error();
            // The map key comes from the JSON key and the field's Name from its own member; the
            // two are not compared. FindField goes by the key, while the text forms print Name.
            if (*r) set->Fields[it.key()] = *r;
          }
          return {};
        }
        if (k == "fullselection") {
          if (m.is_null()) {
            set->FullSelection.reset();
            return {};
          }
          int n = 0;
          TARVO_TRY(readInt(m, "FullSelection", n));
          // The presence of a number makes the set a wildcard, whatever its value: 0 gives a
          // wildcard of depth 0, while null or a missing key gives a plain set.
          set->FullSelection = n;
          return {};
        }
        return {};
      }));
  return SelectionSetRef(std::move(set));
}

Result<std::shared_ptr<const Position>> readPosition(const nlohmann::json& v) {
  if (v.is_null()) return std::shared_ptr<const Position>();
  auto p = std::make_shared<Position>();
  TARVO_TRY(eachMember(v, "Position", [&](const std::string& k, const nlohmann::json& m) -> Status {
    if (k == "start") return readInt(m, "Start", p->Start);
    if (k == "end") return readInt(m, "End", p->End);
    if (k == "line") return readInt(m, "Line", p->Line);
    if (k == "column") return readInt(m, "Column", p->Column);
    if (k == "source") {
      if (m.is_null()) {
        p->Source.reset();
        return {};
      }
      // Each position read gets a Source of its own, even when several positions carry the same
      // name and content. Comparing Source pointers therefore says nothing about equal sources
      // after reading.
      auto s = std::make_shared<Source>();
      TARVO_TRY(
          eachMember(m, "Source", [&](const std::string& sk, const nlohmann::json& sm) -> Status {
            if (sk == "name") return readString(sm, "Name", s->Name);
            if (sk == "content") return readString(sm, "Content", s->Content);
            return {};
          }));
      p->Source = std::move(s);
    }
    return {};
  }));
  return std::shared_ptr<const Position>(std::move(p));
}

// Reads a map of named entries. Null entries are left out: every consumer
// treats an entry as present or absent, never as present but empty.
template <typename Map, typename ReadEntry>
Status readMap(const nlohmann::json& v, std::string_view what, std::optional<Map>& out,
               ReadEntry entry) {
  // Null makes the map absent, whereas an object without members makes it present and empty.
  // Operations, Types and Inputs keep that difference when they are written again.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object())
    return Error::New("access document: " + std::string(what) + " is not an object");
  // Collected in a local map, so out is replaced as a whole: entries it held before are not merged
  // with the new ones, and an error in any entry leaves out untouched.
  Map map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) continue;
    auto r = entry(it.value());
    if (!r) return r.error();
    map[it.key()] = std::move(*r);
  }
  out = std::move(map);
  return {};
}

}  // namespace

std::string AccessDocument::MarshalJSON() const {
  std::string out;
  // The writer appends to out as the calls are made, so the order of the calls below is the order
  // of the keys in the text.
  json::Writer w(out);
  w.BeginObject();
  w.Key("Operations");
  // The lambda writes the whole record for one operation; writeMap has already written its key and
  // calls it only for entries that are not null.
  writeMap(w, Operations, [&](const OperationDefinition& op) {
    w.BeginObject();
    w.Key("Operation").String(op.Operation);
    w.Key("SelectionSet");
    writeSet(w, op.SelectionSet.get());
    w.Key("Position");
    writePosition(w, op.Position.get());
    w.Key("Error").String(op.Error);
    w.EndObject();
  });
  w.Key("Types");
  writeMap(w, Types, [&](const TypeDefinition& t) {
    w.BeginObject();
    w.Key("Name").String(t.Name);
    w.Key("SelectionSet");
    writeSet(w, t.SelectionSet.get());
    w.Key("Error").String(t.Error);
    w.EndObject();
  });
  w.Key("Inputs");
  writeMap(w, Inputs, [&](const InputDefinition& in) {
    w.BeginObject();
    w.Key("Name").String(in.Name);
    w.Key("SelectionSet");
    writeSet(w, in.SelectionSet.get());
    w.Key("Error").String(in.Error);
    w.EndObject();
  });
  w.Key("HasFullSelection").Bool(HasFullSelection);
  w.EndObject();
  return out;
}

void AccessDocument::MarshalGQL(std::ostream& out) const {
  // The text is complete before the first byte goes to the stream, so a failure while building it
  // writes nothing.
  const std::string text = MarshalJSON();
  out << text << '\n';
  // Reports failure by exception, unlike UnmarshalGQL, which returns a Status. The test also
  // catches a stream that had already failed before the call.
  if (!out) throw std::runtime_error("access document: write failed");
}

Status AccessDocument::UnmarshalGQL(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Error::New("access document: not an object");
  // All changes go to a copy that replaces this document only at the very end, so an early error
  // return leaves the document as it was. The copy duplicates the maps but shares the nodes. It
  // also keeps whatever the JSON does not mention: with only "Types" given, Operations and Inputs
  // stay as they are.
  AccessDocument doc = *this;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string k = lower(it.key());
    const nlohmann::json& m = it.value();
    if (k == "operations") {
      TARVO_TRY(readMap(
          m, "Operations", doc.Operations,
          [](const nlohmann::json& e) -> Result<std::shared_ptr<const OperationDefinition>> {
            auto op = std::make_shared<OperationDefinition>();
            TARVO_TRY(eachMember(e, "OperationDefinition",
                                 [&](const std::string& ok, const nlohmann::json& om) -> Status {
                                   if (ok == "operation")
                                     return readString(om, "Operation", op->Operation);
                                   if (ok == "error") return readString(om, "Error", op->Error);
                                   if (ok == "selectionset") {
                                     // Depth counting starts at 1 for each operation, type and
                                     // input, so the limit applies to each tree separately and not
                                     // to their sum.
                                     auto r = readSet(om, 1);
                                     if (!r) return r.error();
                                     op->SelectionSet = *r;
                                   }
                                   if (ok == "position") {
                                     auto r = readPosition(om);
                                     if (!r) return r.error();
                                     op->Position = *r;
                                   }
                                   return {};
                                 }));
            return std::shared_ptr<const OperationDefinition>(std::move(op));
          }));
    } else if (k == "types" || k == "inputs") {
      // Types and inputs have the same three members but are different structs, so this helper
      // fills them through references. Its error text says "definition" for either kind.
      auto readNamed = [](const nlohmann::json& e, std::string& name, SelectionSetRef& set,
                          std::string& error) -> Status {
        return eachMember(e, "definition",
                          [&](const std::string& tk, const nlohmann::json& tm) -> Status {
                            if (tk == "name") return readString(tm, "Name", name);
                            if (tk == "error") return readString(tm, "Error", error);
                            if (tk == "selectionset") {
                              auto r = readSet(tm, 1);
                              if (!r) return r.error();
                              set = *r;
                            }
                            return {};
                          });
      };
      // The branches differ only in the node type and in the map they replace; as with operations,
      // the JSON key becomes the map key.
      if (k == "types") {
        TARVO_TRY(
            readMap(m, "Types", doc.Types,
                    [&](const nlohmann::json& e) -> Result<std::shared_ptr<const TypeDefinition>> {
                      auto t = std::make_shared<TypeDefinition>();
                      TARVO_TRY(readNamed(e, t->Name, t->SelectionSet, t->Error));
                      return std::shared_ptr<const TypeDefinition>(std::move(t));
                    }));
      } else {
        TARVO_TRY(
            readMap(m, "Inputs", doc.Inputs,
                    [&](const nlohmann::json& e) -> Result<std::shared_ptr<const InputDefinition>> {
                      auto t = std::make_shared<InputDefinition>();
                      TARVO_TRY(readNamed(e, t->Name, t->SelectionSet, t->Error));
                      return std::shared_ptr<const InputDefinition>(std::move(t));
                    }));
      }
    } else if (k == "hasfullselection") {
      // Null leaves the flag unchanged, whereas null for one of the maps removes that map. The
      // flag is taken as given and is not worked out from the selection sets.
      if (m.is_null()) continue;
      if (!m.is_boolean()) return Error::New("access document: HasFullSelection is not a boolean");
      doc.HasFullSelection = m.get<bool>();
    }
  }
  *this = std::move(doc);
  return {};
}

}  // namespace tarvo::access
