/*
 * Builds an introspection record from a parsed schema document and the built-in schema. Run has
 * collect sort the root nodes into types_, byName_, directives_ and the root names, typeOrder then
 * fixes the listing order, and fullType and directive turn the entries into records. A type's
 * member lists are merged with its extensions on first use, and default values are coerced with
 * the generator itself as the InputTypes to look types up in. After collect, types_ must not grow,
 * since later steps hold references and pointers into it. Faults go to the report and the build
 * carries on.
 */
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gql/toolkit/introspection/builtins.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/introspection/values.h"
#include "gql/toolkit/strings.h"

namespace tarvo::gql::introspection {

namespace {

using ast::Document;
using ast::NodeKind;
using ast::Ref;
using ast::TypeDefinitionKind;

// Default values of input fields that refer to further input objects nest;
// past this depth the schema is taken as hostile rather than followed.
constexpr int kMaxDefaultNesting = 128;

// Used when @deprecated gives no reason argument. Having a default also makes an explicit null
// acceptable to stringArgument.
const char* kDefaultDeprecationReason = "No longer supported";

// Covers named types; the List and NonNull kinds have no counterpart here because typeRef makes
// those wrappers itself.
Kind kindOf(TypeDefinitionKind k) {
  switch (k) {
    case TypeDefinitionKind::Scalar:
      return Kind::Scalar;
    case TypeDefinitionKind::Object:
      return Kind::Object;
    case TypeDefinitionKind::Interface:
      return Kind::Interface;
    case TypeDefinitionKind::Union:
      return Kind::Union;
    case TypeDefinitionKind::Enum:
      return Kind::Enum;
    case TypeDefinitionKind::InputObject:
      return Kind::InputObject;
  }
  return Kind::Scalar;
}

// Words for the error texts: an enum extension of an object type Foo reads: Cannot extend non-enum
// type "Foo".
std::string kindWord(TypeDefinitionKind k) {
  switch (k) {
    case TypeDefinitionKind::Scalar:
      return "scalar";
    case TypeDefinitionKind::Object:
      return "object";
    case TypeDefinitionKind::Interface:
      return "interface";
    case TypeDefinitionKind::Union:
      return "union";
    case TypeDefinitionKind::Enum:
      return "enum";
    case TypeDefinitionKind::InputObject:
      return "input object";
  }
  return "";
}

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

// Progress of one input field's default. Running marks a computation still on the stack, which is
// how fieldDefault notices a default that leads back to its own field.
enum class FieldState : uint8_t { NotStarted, Running, Done };

// One named type: its definition and extensions, all in one document (the
// schema's or the built-in one), with the member lists merged.
struct TypeEntry {
  TypeEntry(std::string_view n, TypeDefinitionKind k, const Document* d, Ref def)
      : name(n), kind(k), doc(d), defs{def} {}
  std::string_view name;
  TypeDefinitionKind kind = TypeDefinitionKind::Scalar;
  const Document* doc = nullptr;
  std::vector<Ref> defs;  // the definition first, then its extensions
  // Set by merge. Until then the member lists below are empty, so code that reads them calls merge
  // first.
  bool merged = false;
  std::vector<Ref> fields;  // FieldDefinition refs, first of each name
  std::vector<std::string_view> interfaces;
  std::vector<std::string_view> members;
  std::vector<Ref> enumValues;
  std::vector<Ref> inputFields;  // InputValueDefinition refs
  // Coerced defaults of inputFields, by position, filled on demand.
  std::vector<std::optional<CoercedValue>> fieldDefaults;
  std::vector<FieldState> fieldStates;
};

// Holds the state of one run. It implements InputTypes so that Coerce and PrintCoerced can ask
// about the very types being generated, which means FieldsOf may be entered while another default
// is still in progress.
class Generator : public InputTypes {
 public:
  Generator(const Document& doc, Report& report)
      : doc_(doc), builtin_(BuiltinSchema()), report_(report) {}

  // Call once per generator, as collect appends to the member tables without resetting them. The
  // order is computed before the records are built, since fullType hands it on to implementations.
  Data Run() {
    collect();
    Data data;
    Schema& s = data.schema;
    s.description = schemaDescription_;
    // Resolves a root name against the collected types. An empty name leaves the member empty
    // without a report, an unknown name leaves it empty with one, and a type of the wrong kind is
    // reported yet still recorded.
    auto root = [&](std::string_view name, std::optional<RootType>& out) {
      if (name.empty()) return;
      const TypeEntry* e = find(name);
      if (!e) {
        error("Unknown type " + quoted(name) + ".", {});
        return;
      }
      if (e->kind != TypeDefinitionKind::Object) {
        error("Root type " + quoted(name) + " must be an object type.", {});
      }
      out = RootType{std::string(name)};
    };
    root(queryRoot_, s.queryType);
    root(mutationRoot_, s.mutationType);
    root(subscriptionRoot_, s.subscriptionType);

    std::vector<size_t> order = typeOrder();
    s.types.reserve(order.size());
    // Entries missing from order get no record: a Float that nothing refers to can be found by
    // name but is not listed.
    for (size_t i : order) s.types.push_back(fullType(i, order));
    for (const auto& [d, ref] : directives_) s.directives.push_back(directive(*d, ref));
    return data;
  }

  // ---- InputTypes ----
  Category CategoryOf(std::string_view name) override {
    const TypeEntry* e = find(name);
    if (!e) return Category::Unknown;
    switch (e->kind) {
      case TypeDefinitionKind::Enum:
        return Category::Enum;
      case TypeDefinitionKind::InputObject:
        return Category::InputObject;
      case TypeDefinitionKind::Scalar:
        // The five standard scalars have categories of their own; another scalar, say one called
        // Date, is a CustomScalar.
        if (name == "Int") return Category::Int;
        if (name == "Float") return Category::Float;
        if (name == "String") return Category::String;
        if (name == "Boolean") return Category::Boolean;
        if (name == "ID") return Category::ID;
        return Category::CustomScalar;
      default:
        return Category::Unknown;
    }
  }

  // Merges first, so values added by an enum extension count too.
  bool HasEnumValue(std::string_view enumName, std::string_view value) override {
    TypeEntry* e = findMutable(enumName);
    if (!e) return false;
    merge(*e);
    for (Ref r : e->enumValues) {
      if (e->doc->enumValueDefinitions[r].name == value) return true;
    }
    return false;
  }

  // Lists the fields in merged order with their coerced defaults. Asking fieldDefault for a
  // default may lead back here, even for the same type; the field states and the nesting limit end
  // that recursion.
  std::vector<InputField> FieldsOf(std::string_view inputName) override {
    std::vector<InputField> out;
    TypeEntry* e = findMutable(inputName);
    if (!e) return out;
    merge(*e);
    for (size_t i = 0; i < e->inputFields.size(); ++i) {
      const ast::InputValueDefinition& f = e->doc->inputValueDefinitions[e->inputFields[i]];
      out.push_back(InputField{f.name, e->doc, f.type, fieldDefault(*e, i)});
    }
    return out;
  }

 private:
  void error(std::string message, ast::Loc loc) {
    ExternalError e;
    e.message = std::move(message);
    if (loc.line != 0) e.locations.push_back(loc);
    report_.AddExternal(std::move(e));
  }

  const TypeEntry* find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &types_[it->second];
  }
  TypeEntry* findMutable(std::string_view name) {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &types_[it->second];
  }

  // ---- collecting the definitions ----

  void collect() {
    std::vector<Ref> schemaDefs;
    std::vector<Ref> schemaExts;
    std::vector<Ref> extensions;
    std::unordered_set<std::string_view> directiveNames;
    for (const ast::Node& n : doc_.rootNodes) {
      switch (n.kind) {
        case NodeKind::SchemaDefinition:
          (doc_.schemaDefinitions[n.ref].extension ? schemaExts : schemaDefs).push_back(n.ref);
          break;
        case NodeKind::TypeDefinition: {
          const ast::TypeDefinition& t = doc_.typeDefinitions[n.ref];
          if (t.extension) {
            extensions.push_back(n.ref);
            break;
          }
          if (byName_.count(t.name)) break;  // a repeated definition: the first counts
          if (IsStandardScalar(t.name) || IsIntrospectionType(t.name)) {
            // Servers always use their own standard types, whatever the
            // schema text says about them.
            addBuiltinType(t.name);
            // The built-in entry takes the place where the text defines the name, so a scalar
            // String written first is listed first, but with the built-in definition.
            userOrder_.push_back(byName_[t.name]);
            break;
          }
          // Real introspection names such as __Type were handled above, so what gets here is a
          // name like __Foo. It gets no entry, and references to it are later reported as unknown
          // types too.
          if (t.name.substr(0, 2) == "__") {
            error("Name " + quoted(t.name) +
                      " must not begin with \"__\", which is reserved by GraphQL introspection.",
                  t.loc);
            break;
          }
          byName_[t.name] = types_.size();
          userOrder_.push_back(types_.size());
          types_.push_back(TypeEntry(t.name, t.kind, &doc_, n.ref));
          break;
        }
        case NodeKind::DirectiveDefinition: {
          const ast::DirectiveDefinition& d = doc_.directiveDefinitions[n.ref];
          if (directiveNames.insert(d.name).second) directives_.emplace_back(&doc_, n.ref);
          break;
        }
        default:
          break;
      }
    }
    // Runs after the pass over the nodes, so an extension may stand in the text before the type it
    // extends.
    for (Ref x : extensions) {
      const ast::TypeDefinition& t = doc_.typeDefinitions[x];
      TypeEntry* e = findMutable(t.name);
      if (!e) {
        error("Cannot extend type " + quoted(t.name) + " because it is not defined.", t.loc);
      } else if (e->kind != t.kind) {
        error("Cannot extend non-" + kindWord(t.kind) + " type " + quoted(t.name) + ".", t.loc);
      } else if (e->doc == &doc_) {
        // Refs in defs are looked up in e->doc. An entry from the built-in document cannot take a
        // ref of doc_, so an extension of such a type is passed over without a report.
        e->defs.push_back(x);
      }
    }
    // Every built-in type can be referred to, defined in the text or not.
    for (const ast::Node& n : builtin_.rootNodes) {
      if (n.kind == NodeKind::TypeDefinition &&
          !byName_.count(builtin_.typeDefinitions[n.ref].name)) {
        addBuiltinType(builtin_.typeDefinitions[n.ref].name);
      }
      if (n.kind == NodeKind::DirectiveDefinition) {
        std::string_view name = builtin_.directiveDefinitions[n.ref].name;
        if (directiveNames.insert(name).second) directives_.emplace_back(&builtin_, n.ref);
      }
    }
    roots(schemaDefs, schemaExts);
  }

  void addBuiltinType(std::string_view name) {
    ast::Node n = builtin_.FirstByName(name);
    const ast::TypeDefinition& t = builtin_.typeDefinitions[n.ref];
    byName_[t.name] = types_.size();
    types_.push_back(TypeEntry(t.name, t.kind, &builtin_, n.ref));
  }

  void roots(const std::vector<Ref>& defs, const std::vector<Ref>& exts) {
    // The schema definition, then its extensions; a later entry for the
    // same operation replaces an earlier one.
    auto apply = [&](Ref s) {
      const ast::SchemaDefinition& d = doc_.schemaDefinitions[s];
      for (const Ref* r = doc_.begin(d.rootOperationTypes); r != doc_.end(d.rootOperationTypes);
           ++r) {
        const ast::RootOperationTypeDefinition& op = doc_.rootOperationTypes[*r];
        switch (op.operationType) {
          case ast::OperationType::Query:
            queryRoot_ = op.namedType;
            break;
          case ast::OperationType::Mutation:
            mutationRoot_ = op.namedType;
            break;
          case ast::OperationType::Subscription:
            subscriptionRoot_ = op.namedType;
            break;
          case ast::OperationType::Unknown:
            break;
        }
      }
    };
    if (!defs.empty()) {
      // The first schema definition counts, for the root types as well as the description; further
      // ones are passed over without a report.
      apply(defs.front());
      const ast::SchemaDefinition& d = doc_.schemaDefinitions[defs.front()];
      if (d.description != ast::kNone) {
        schemaDescription_ = DecodeStringValue(doc_.values[d.description]);
      }
    }
    // Extensions are applied after the definition so that they win: if the definition sets the
    // query root to A and an extension sets it to B, queryRoot_ ends up as B.
    for (Ref x : exts) apply(x);
    if (defs.empty()) {
      // Without a schema definition the root types go by their usual names.
      auto byName = [&](std::string_view name, std::string_view& out) {
        const TypeEntry* e = find(name);
        // The type has to come from the text; a built-in entry of that name does not make a root.
        // Without a match the root name stays as it was.
        if (e && e->doc == &doc_) out = e->name;
      };
      byName("Query", queryRoot_);
      byName("Mutation", mutationRoot_);
      byName("Subscription", subscriptionRoot_);
    }
  }

  // Merges the member lists of a type's definition and extensions.
  void merge(TypeEntry& e) {
    // The flag keeps a second call from appending the members again. defs is walked from the
    // definition on, so its members come first and win over the same name in an extension. With a
    // field x in the definition and x and y in an extension, fields holds the definition's x, then
    // y.
    if (e.merged) return;
    e.merged = true;
    const Document& d = *e.doc;
    std::unordered_set<std::string_view> seen;
    auto addNames = [&](ast::RefList l, std::vector<std::string_view>& out) {
      for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
        if (seen.insert(d.names[*r]).second) out.push_back(d.names[*r]);
      }
    };
    for (Ref x : e.defs) addNames(d.typeDefinitions[x].interfaces, e.interfaces);
    // Names are unique within one list, not across lists. Without emptying the set, a field could
    // be dropped for sharing its name with an interface.
    seen.clear();
    for (Ref x : e.defs) addNames(d.typeDefinitions[x].unionMembers, e.members);
    seen.clear();
    for (Ref x : e.defs) {
      const ast::RefList l = d.typeDefinitions[x].fields;
      for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
        if (seen.insert(d.fieldDefinitions[*r].name).second) e.fields.push_back(*r);
      }
    }
    seen.clear();
    for (Ref x : e.defs) {
      const ast::RefList l = d.typeDefinitions[x].enumValues;
      for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
        if (seen.insert(d.enumValueDefinitions[*r].name).second) e.enumValues.push_back(*r);
      }
    }
    seen.clear();
    for (Ref x : e.defs) {
      const ast::RefList l = d.typeDefinitions[x].inputFields;
      for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
        if (seen.insert(d.inputValueDefinitions[*r].name).second) e.inputFields.push_back(*r);
      }
    }
  }

  // Arguments of a field or directive, first of each name.
  static std::vector<Ref> args(const Document& d, ast::RefList l) {
    // typeOrder and the records both take arguments from here, so a dropped duplicate does not
    // bring its type into the list of types either.
    std::vector<Ref> out;
    std::unordered_set<std::string_view> seen;
    for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
      if (seen.insert(d.inputValueDefinitions[*r].name).second) out.push_back(*r);
    }
    return out;
  }

  // ---- type order ----

  // The order a server lists its types in: the schema's types as written,
  // each followed by the built-in types it is the first to refer to; then
  // the built-in types the directives and the introspection types need.
  std::vector<size_t> typeOrder() {
    std::vector<size_t> order;
    std::vector<bool> listed(types_.size(), false);
    // Types of the text are marked before the walk, so a reference does not pull them forward. If
    // Query has fields of type Foo and Int, and Foo, written after it, has a String field, the
    // order starts Query, Int, Foo, String.
    for (size_t i : userOrder_) listed[i] = true;
    std::function<void(std::string_view)> visit;
    auto references = [&](size_t i) {
      TypeEntry& e = types_[i];
      merge(e);
      const Document& d = *e.doc;
      for (std::string_view n : e.interfaces) visit(n);
      for (std::string_view n : e.members) visit(n);
      for (Ref f : e.fields) {
        visit(d.NamedTypeName(d.fieldDefinitions[f].type));
        for (Ref a : args(d, d.fieldDefinitions[f].arguments)) {
          visit(d.NamedTypeName(d.inputValueDefinitions[a].type));
        }
      }
      for (Ref f : e.inputFields) visit(d.NamedTypeName(d.inputValueDefinitions[f].type));
    };
    visit = [&](std::string_view name) {
      auto it = byName_.find(name);
      // Unknown names are skipped silently here; they are reported when the records that mention
      // them are built.
      if (it == byName_.end() || listed[it->second]) return;
      // Marked before its own references are followed, which ends the walk on types that refer to
      // each other.
      listed[it->second] = true;
      order.push_back(it->second);
      references(it->second);
    };
    for (size_t i : userOrder_) {
      order.push_back(i);
      references(i);
    }
    visit(queryRoot_);
    visit(mutationRoot_);
    visit(subscriptionRoot_);
    for (const auto& [d, ref] : directives_) {
      for (Ref a : args(*d, d->directiveDefinitions[ref].arguments)) {
        visit(d->NamedTypeName(d->inputValueDefinitions[a].type));
      }
    }
    visit("__Schema");
    return order;
  }

  // ---- building the records ----

  std::optional<std::string> description(const Document& d, Ref r) {
    if (r == ast::kNone) return std::nullopt;
    return DecodeStringValue(d.values[r]);
  }

  // A record with the definition's name and description.
  template <class Rec, class Def>
  Rec named(const Document& d, const Def& def) {
    Rec out;
    out.name = std::string(def.name);
    out.description = description(d, def.description);
    return out;
  }

  // The deprecation the directives state, on a field or enum value record.
  template <class Rec>
  void deprecate(Rec& out, const Document& d, ast::RefList directives) {
    // The flag follows from the reason alone. A plain @deprecated gets the default reason and
    // counts, while an explicit null reason yields none and leaves the record not deprecated.
    out.deprecationReason = deprecation(d, directives);
    out.isDeprecated = out.deprecationReason.has_value();
  }

  // Where a reference stands. Output refuses input objects, Input refuses objects, interfaces and
  // unions, and Any skips the check; scalars and enums pass in each position.
  enum class Position { Output, Input, Any };

  // Rebuilds the reference from the outside in: [Int!]! becomes NonNull of List of NonNull of Int.
  // pos and loc pass through the wrappers unchanged, since the check and its report concern the
  // named type inside; loc serves when the type node has no line of its own.
  TypeRef typeRef(const Document& d, Ref t, Position pos, ast::Loc loc) {
    const ast::Type& type = d.types[t];
    if (type.kind != ast::TypeKind::Named) {
      TypeRef out(type.kind == ast::TypeKind::List ? Kind::List : Kind::NonNull, std::nullopt);
      out.ofType = std::make_unique<TypeRef>(typeRef(d, type.ofType, pos, loc));
      return out;
    }
    const TypeEntry* e = find(type.name);
    if (!e) {
      error("Unknown type " + quoted(type.name) + ".", type.loc.line ? type.loc : loc);
      // The reference is still built, as a Scalar with the unknown name, so the record has a type
      // after the report.
      return TypeRef(Kind::Scalar, std::string(type.name));
    }
    bool input = e->kind == TypeDefinitionKind::Scalar || e->kind == TypeDefinitionKind::Enum ||
                 e->kind == TypeDefinitionKind::InputObject;
    bool output = e->kind != TypeDefinitionKind::InputObject;
    if ((pos == Position::Input && !input) || (pos == Position::Output && !output)) {
      error("Type " + quoted(type.name) + " cannot be used as an " +
                (pos == Position::Input ? "input" : "output") + " type.",
            type.loc.line ? type.loc : loc);
    }
    return TypeRef(kindOf(e->kind), std::string(type.name));
  }

  // For interface and union member names, which are plain names without a type node. A type of the
  // wrong kind is reported, but the reference carries the kind it really has; an unknown one takes
  // the wanted kind.
  TypeRef namedRef(std::string_view name, TypeDefinitionKind want, ast::Loc loc,
                   std::string_view what) {
    const TypeEntry* e = find(name);
    if (!e) {
      error("Unknown type " + quoted(name) + ".", loc);
      return TypeRef(kindOf(want), std::string(name));
    }
    if (e->kind != want) {
      error(std::string(what) + " " + quoted(name) + " must be an " + kindWord(want) + " type.",
            loc);
    }
    return TypeRef(kindOf(e->kind), std::string(name));
  }

  // The first directive of that name on a definition.
  static Ref findDirective(const Document& d, ast::RefList l, std::string_view name) {
    for (const Ref* r = d.begin(l); r != d.end(l); ++r) {
      if (d.directives[*r].name == name) return *r;
    }
    return ast::kNone;
  }

  // The value of a String argument of a directive usage, coerced like any
  // argument: absent gives the default, null gives none, anything else that
  // is not a string is an error.
  std::optional<std::string> stringArgument(const Document& d, Ref directive, std::string_view arg,
                                            const char* defaultValue, bool& ok) {
    ok = true;
    const ast::Directive& dir = d.directives[directive];
    Ref value = ast::kNone;
    for (const Ref* r = d.begin(dir.arguments); r != d.end(dir.arguments); ++r) {
      if (d.arguments[*r].name == arg) value = d.arguments[*r].value;
    }
    if (value == ast::kNone) {
      if (defaultValue) return std::string(defaultValue);
      error("Argument " + quoted(arg) + " of required type \"String!\" was not provided.", dir.loc);
      ok = false;
      return std::nullopt;
    }
    const ast::Value& v = d.values[value];
    // Null counts as given, so it does not turn into the default. For an argument without a
    // default it falls through to the error below.
    if (v.kind == ast::ValueKind::Null && defaultValue) return std::nullopt;
    if (v.kind != ast::ValueKind::String) {
      error("Argument " + quoted(arg) + " of @" + std::string(dir.name) + " has an invalid value.",
            v.loc.line ? v.loc : dir.loc);
      ok = false;
      return std::nullopt;
    }
    return DecodeStringValue(v);
  }

  std::optional<std::string> deprecation(const Document& d, ast::RefList directives) {
    Ref r = findDirective(d, directives, "deprecated");
    if (r == ast::kNone) return std::nullopt;
    bool ok;
    return stringArgument(d, r, "reason", kDefaultDeprecationReason, ok);
  }

  // The coerced default of input field i, computed once. While it is being
  // computed it counts as absent, so defaults that refer back to their own
  // field end there.
  const std::optional<CoercedValue>* fieldDefault(TypeEntry& e, size_t i) {
    // Needs a merged entry. The slots are sized on the first call and not resized afterwards, as
    // inputFields no longer changes, so pointers returned earlier stay good.
    if (e.fieldDefaults.size() != e.inputFields.size()) {
      e.fieldDefaults.assign(e.inputFields.size(), std::nullopt);
      e.fieldStates.assign(e.inputFields.size(), FieldState::NotStarted);
    }
    // A field that is Running skips this block and returns its slot, still empty. A Done field
    // returns the stored result, which is empty too if there is no default or coercion gave
    // nothing.
    if (e.fieldStates[i] == FieldState::NotStarted) {
      e.fieldStates[i] = FieldState::Running;
      const ast::InputValueDefinition& f = e.doc->inputValueDefinitions[e.inputFields[i]];
      if (f.defaultValue != ast::kNone) e.fieldDefaults[i] = coerceDefault(*e.doc, f);
      e.fieldStates[i] = FieldState::Done;
    }
    return &e.fieldDefaults[i];
  }

  std::optional<CoercedValue> coerceDefault(const Document& d, const ast::InputValueDefinition& f) {
    // nesting_ counts the coercions open right now, starting from 0, so 128 may be open at once.
    // The next one gives no value and is reported, one time per run however many fields reach the
    // limit.
    if (nesting_ >= kMaxDefaultNesting) {
      if (!nestingReported_) {
        error("Default values nest too deeply.", f.loc);
        nestingReported_ = true;
      }
      return std::nullopt;
    }
    ++nesting_;
    auto v = Coerce(*this, d, f.defaultValue, d, f.type);
    --nesting_;
    return v;
  }

  InputValue inputValue(const Document& d, Ref r) {
    const ast::InputValueDefinition& f = d.inputValueDefinitions[r];
    auto out = named<InputValue>(d, f);
    out.type = typeRef(d, f.type, Position::Input, f.loc);
    if (f.defaultValue != ast::kNone) {
      // The text is coerced and printed anew, so the record shows the coerced value and not the
      // source spelling. If coercion gives nothing, defaultValue stays absent.
      auto v = coerceDefault(d, f);
      if (v) out.defaultValue = PrintCoerced(*this, *v, d, f.type);
    }
    deprecate(out, d, f.directives);
    return out;
  }

  std::vector<InputValue> inputValues(const Document& d, const std::vector<Ref>& refs) {
    std::vector<InputValue> out;
    out.reserve(refs.size());
    for (Ref r : refs) out.push_back(inputValue(d, r));
    return out;
  }

  // Fills the lists that belong to the kind and leaves the others absent. A list that belongs but
  // has no members must be present and empty, which is why the optionals are emplaced before their
  // loops.
  FullType fullType(size_t index, const std::vector<size_t>& order) {
    TypeEntry& e = types_[index];
    merge(e);
    const Document& d = *e.doc;
    const ast::TypeDefinition& def = d.typeDefinitions[e.defs.front()];
    FullType t;
    t.kind = kindOf(e.kind);
    t.name = std::string(e.name);
    t.description = description(d, def.description);
    switch (e.kind) {
      case TypeDefinitionKind::Scalar: {
        Ref r = findDirective(d, def.directives, "specifiedBy");
        if (r != ast::kNone) {
          bool ok;
          t.specifiedByURL = stringArgument(d, r, "url", nullptr, ok);
        }
        break;
      }
      case TypeDefinitionKind::Object:
      case TypeDefinitionKind::Interface: {
        t.fields.emplace();
        for (Ref f : e.fields) {
          const ast::FieldDefinition& fd = d.fieldDefinitions[f];
          auto field = named<Field>(d, fd);
          field.args = inputValues(d, args(d, fd.arguments));
          field.type = typeRef(d, fd.type, Position::Output, fd.loc);
          deprecate(field, d, fd.directives);
          t.fields->push_back(std::move(field));
        }
        t.interfaces.emplace();
        for (std::string_view n : e.interfaces) {
          t.interfaces->push_back(namedRef(n, TypeDefinitionKind::Interface, def.loc, "Interface"));
        }
        // Objects name their interfaces and not the reverse, so the listed types have to be
        // searched.
        if (e.kind == TypeDefinitionKind::Interface) t.possibleTypes = implementations(e, order);
        break;
      }
      case TypeDefinitionKind::Union:
        t.possibleTypes.emplace();
        for (std::string_view n : e.members) {
          t.possibleTypes->push_back(
              namedRef(n, TypeDefinitionKind::Object, def.loc, "Union member"));
        }
        break;
      case TypeDefinitionKind::Enum:
        t.enumValues.emplace();
        for (Ref v : e.enumValues) {
          const ast::EnumValueDefinition& ev = d.enumValueDefinitions[v];
          auto value = named<EnumValue>(d, ev);
          deprecate(value, d, ev.directives);
          t.enumValues->push_back(std::move(value));
        }
        break;
      case TypeDefinitionKind::InputObject:
        t.inputFields = inputValues(d, e.inputFields);
        break;
    }
    return t;
  }

  // The object types that declare the interface, in type order.
  std::vector<TypeRef> implementations(const TypeEntry& iface, const std::vector<size_t>& order) {
    std::vector<TypeRef> out;
    for (size_t i : order) {
      TypeEntry& e = types_[i];
      // An interface that implements this one is passed over, as possible types are objects.
      if (e.kind != TypeDefinitionKind::Object) continue;
      merge(e);
      for (std::string_view n : e.interfaces) {
        if (n == iface.name) {
          out.emplace_back(Kind::Object, std::string(e.name));
          break;
        }
      }
    }
    return out;
  }

  Directive directive(const Document& d, Ref r) {
    const ast::DirectiveDefinition& dd = d.directiveDefinitions[r];
    auto out = named<Directive>(d, dd);
    out.isRepeatable = dd.repeatable;
    for (const Ref* l = d.begin(dd.locations); l != d.end(dd.locations); ++l) {
      out.locations.emplace_back(d.names[*l]);
    }
    out.args = inputValues(d, args(d, dd.arguments));
    return out;
  }

  // Both documents have to outlive the generator, because the entries, the keys of byName_ and the
  // root names hold refs and views into them. The records copy their names into strings of their
  // own.
  const Document& doc_;
  const Document& builtin_;
  Report& report_;

  std::vector<TypeEntry> types_;
  std::unordered_map<std::string_view, size_t> byName_;
  std::vector<size_t> userOrder_;  // types defined in the text, as written
  std::vector<std::pair<const Document*, Ref>> directives_;
  std::optional<std::string> schemaDescription_;
  std::string_view queryRoot_;
  std::string_view mutationRoot_;
  std::string_view subscriptionRoot_;
  int nesting_ = 0;
  bool nestingReported_ = false;
};

}  // namespace

Data Generate(const ast::Document& doc, Report& report) {
  Generator g(doc, report);
  return g.Run();
}

}  // namespace tarvo::gql::introspection
