#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/json/json.h"
#include "libs/jsonw/walk.h"
#include "sidecar/reqdata/catalogue.h"
#include "sidecar/response/response.h"
#include "sidecar/response/scan.h"

namespace tarvo::sidecar {
namespace {

// The field of a composite type by name. A union has no fields of its own, and
// an interface's implementations may add some: their members are tried in
// name order and the first one that has the field decides.
const schema::Field* findField(const schema::SchemaDocument& s, std::string_view typeName,
                               std::string_view field) {
  if (const auto* t = s.Types.Find(typeName)) return t->Fields.Find(field);
  if (const auto* i = s.Interfaces.Find(typeName)) {
    if (const auto* f = i->Fields.Find(field)) return f;
    for (const auto& p : s.Types.Ordered()) {
      const auto& impl = p.Val->Implements;
      if (std::find(impl.begin(), impl.end(), typeName) == impl.end()) continue;
      if (const auto* f = p.Val->Fields.Find(field)) return f;
    }
    return nullptr;
  }
  if (const auto* u = s.Unions.Find(typeName)) {
    for (const auto& p : u->Values.Ordered()) {
      if (const auto* t = s.Types.Find(p.Key)) {
        if (const auto* f = t->Fields.Find(field)) return f;
      }
    }
  }
  return nullptr;
}

// Parent shape ("data.user") -> names of removed nullable fields, each once.
using Parents = std::map<std::string, std::vector<std::string>, std::less<>>;

void noteRemovedField(const gql::Error& e, const schema::SchemaDocument& s,
                      std::string_view rootType, Parents& parents) {
  if (e.GetCode() != kInvalidAccessCode || e.Path.empty()) return;
  std::vector<std::string> items = e.Path.Items();
  std::string_view type = rootType;
  const schema::Field* f = nullptr;
  for (const auto& item : items) {
    if (f) type = f->Type.Name();
    f = findField(s, type, item);
    if (!f) return;
  }
  if (f->Type.Required) return;
  // Behind an alias the value sits under the client's response keys.
  if (!e.ResponsePath.empty() && e.ResponsePath.size() == e.Path.size()) {
    items = e.ResponsePath.Items();
  }
  // A removed root field has the data object itself as its parent.
  std::string parent = "data";
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    parent += '.';
    parent += items[i];
  }
  auto& names = parents[parent];
  if (std::find(names.begin(), names.end(), items.back()) == names.end()) {
    names.push_back(items.back());
  }
}

bool isPosition(std::string_view key) {
  return key.size() == 2 && static_cast<unsigned char>(key[0]) == 0xFF;
}

struct Edit {
  size_t at = 0;
  size_t removed = 0;
  std::string name;  // member to add (insert) ...
  bool insert = false;
  bool hasMembers = false;  // ... into an object that already has members
};

}  // namespace

std::string fillNulls(std::string_view body, const gql::Errors& errors,
                      const schema::SchemaDocument& schema, std::string_view rootType) {
  Parents parents;
  for (const auto& e : errors.Errors) noteRemovedField(e, schema, rootType, parents);
  if (parents.empty()) return std::string(body);

  // Whether each shape was first met as a list element: a list and its
  // elements share a shape, and only the elements are the objects to fill.
  std::unordered_map<std::string, bool> firstAsElement;
  std::vector<Edit> edits;
  std::string shape;
  std::string failure;
  jsonw::Walk(body, [&](std::string_view value, std::span<const std::string_view> keys) {
    if (keys.empty() || keys[0] != "data" || !failure.empty()) return;
    shape.clear();
    for (auto k : keys) {
      if (isPosition(k)) continue;
      if (!shape.empty()) shape += '.';
      shape += k;
    }
    const bool element = isPosition(keys.back());
    auto [it, fresh] = firstAsElement.try_emplace(shape, element);
    if (!element && it->second) return;
    auto p = parents.find(shape);
    if (p == parents.end()) return;
    // Only an object can take a member: a null parent stays null and an empty
    // list stays empty.
    if (value.empty() || value[0] != '{') return;
    const size_t open = static_cast<size_t>(value.data() - body.data());
    for (const auto& name : p->second) {
      auto slot = scan::findMember(body, open, name);
      if (!slot.ok()) {
        failure = shape + "." + name + ": " + slot.error().Text();
        return;
      }
      if (slot->found) {
        edits.push_back({slot->start, slot->end - slot->start, name, false, false});
      } else {
        edits.push_back({slot->close, 0, name, true, slot->hasMembers});
      }
    }
  });
  if (!failure.empty()) throw std::runtime_error("fillNulls: cannot set " + failure);
  if (edits.empty()) return std::string(body);

  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(body.size() + edits.size() * 16);
  size_t cur = 0;
  size_t lastInsertAt = std::string::npos;
  for (const auto& e : edits) {
    // An edit inside a value that was already replaced by null is moot.
    if (e.at < cur) continue;
    out.append(body.substr(cur, e.at - cur));
    if (e.insert) {
      if (e.hasMembers || lastInsertAt == e.at) out += ',';
      json::AppendQuoted(out, e.name);
      out += ":null";
      lastInsertAt = e.at;
    } else {
      out += "null";
    }
    cur = e.at + e.removed;
  }
  out.append(body.substr(cur));
  return out;
}

std::string_view RootTypeName(const schema::SchemaDocument& schema, gql::OperationKind kind) {
  std::string_view operation = "query";
  std::string_view conventional = "Query";
  if (kind == gql::OperationKind::Mutation) {
    operation = "mutation";
    conventional = "Mutation";
  } else if (kind == gql::OperationKind::Subscription) {
    operation = "subscription";
    conventional = "Subscription";
  }
  if (const std::string* name = schema.Operations.Find(operation); name && !name->empty()) {
    return *name;
  }
  return conventional;
}

}  // namespace tarvo::sidecar
