#include <string>
#include <unordered_set>

#include "gql/toolkit/introspection/builtins.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/lexer.h"
#include "libs/utf8/ascii.h"

namespace tarvo::gql::introspection {

namespace {

using ast::Document;
using ast::Ref;
using ast::RefList;
using ast::TypeDefinitionKind;

// Has to equal the default of the reason argument in the built-in definition of @deprecated. An
// argument left out takes that default, so omitting this text loses nothing.
constexpr const char* kDefaultDeprecationReason = "No longer supported";
// Default value literals nest no deeper than documents may.
constexpr int kMaxValueDepth = 512;

// The names in an introspection result become SDL text that is parsed
// again, so each one must be a plain GraphQL name and nothing more.
bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Explicit ASCII ranges keep the test independent of the locale and reject bytes of multi-byte
    // characters. A digit is allowed after the first position only: a1 passes, 1a does not.
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Whether a description reads back unchanged from a block string.
bool printableAsBlock(std::string_view v) {
  if (v.empty()) return true;
  // emptyLine and hasIndent describe the current line, the other two the whole text. commonIndent
  // starts true and is cleared by the first line whose text begins without a space or tab.
  bool emptyLine = true, hasIndent = false, commonIndent = true, seenNonEmpty = false;
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      if (emptyLine && !seenNonEmpty) return false;  // leading blank line
      seenNonEmpty = true;
      emptyLine = true;
      hasIndent = false;
    } else if (c == ' ' || c == '\t') {
      // Only blanks before the first visible character of a line are indentation; those between
      // words leave the flag alone.
      hasIndent = hasIndent || emptyLine;
    } else if (c <= 0x0f) {
      // Carriage return falls here too: a block string reads it as a line end, so it would not
      // come back as the same byte.
      return false;
    } else {
      commonIndent = commonIndent && hasIndent;
      emptyLine = false;
    }
  }
  if (emptyLine) return false;                     // trailing blank line
  // Two lines that both begin with two blanks would lose them when read, so the text is refused.
  // If only the second is indented, commonIndent is already false and the text passes. A single
  // indented line passes as well, since seenNonEmpty is set only by a line break.
  if (commonIndent && seenNonEmpty) return false;  // indentation common to all lines
  return true;
}

// The raw text of a quoted string literal for a value.
std::string escapeQuoted(std::string_view v) {
  std::string out;
  for (char ch : v) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below. The cast lets UTF-8 sequences through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      ascii::AppendEscapedByte(out, c, /*upperHex=*/true);
    } else {
      out += ch;
    }
  }
  return out;
}

// The raw text of a block string for a value that printableAsBlock accepts.
// Reading a block string drops the indentation common to all lines but the
// first, so a value of several lines starts on the second line, where its
// own indentation counts like every other line's; a single line stays first,
// where its indentation is kept.
std::string escapeBlock(std::string_view v) {
  std::string out = v.find('\n') == std::string_view::npos ? "" : "\n";
  for (size_t i = 0; i < v.size(); ++i) {
    // Three quotes would end the block string, so they get a backslash in front. The index then
    // skips the other two: four quotes in a row become a backslash and three quotes, followed by
    // the fourth copied as it is.
    if (v.compare(i, 3, "\"\"\"") == 0) {
      out += "\\\"\"\"";
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Lets a list that is null in the result be walked like an empty one. The reference points into
// the optional or to a shared static vector, so the argument must outlive its use.
template <typename T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}

// Holds references to the input and the document, so both must outlive it. One object serves one
// run, since defined_ is filled but never cleared.
class Converter {
 public:
  Converter(const Data& data, Document& doc) : data_(data), doc_(doc) {}

  // The loop over the names comes before schemaDefinition, which looks them up in defined_. The
  // document is emptied first, so after an error its old content is gone, and it holds only part
  // of the new one with no rebuilt index.
  Status Run() {
    doc_.Reset();
    const Schema& s = data_.schema;
    for (const FullType& t : s.types) {
      if (!isName(t.name)) return fail("type name \"" + t.name + "\" is not a GraphQL name");
      if (!builtin(t.name)) defined_.insert(t.name);
    }
    TARVO_TRY(schemaDefinition());
    for (const Directive& d : s.directives) {
      if (IsStandardDirective(d.name)) continue;
      TARVO_TRY(directive(d));
    }
    for (const FullType& t : s.types) {
      if (builtin(t.name)) continue;
      TARVO_TRY(type(t));
    }
    // Comes after the last AddRootNode so that the index covers every definition.
    doc_.RebuildIndex();
    return {};
  }

 private:
  static bool builtin(std::string_view name) {
    return IsStandardScalar(name) || IsIntrospectionType(name);
  }

  Error fail(std::string message) { return Error::New("introspection: " + message); }

  // An absent description gives kNone, while an empty one gives an empty block string, so the two
  // stay distinct. Text that a block string would alter is stored as an escaped quoted string
  // instead.
  Ref description(const std::optional<std::string>& d) {
    if (!d) return ast::kNone;
    ast::Value v;
    v.kind = ast::ValueKind::String;
    v.block = printableAsBlock(*d);
    v.text = doc_.Intern(v.block ? escapeBlock(*d) : escapeQuoted(*d));
    return doc_.Add(doc_.values, v);
  }

  Ref stringValue(std::string_view s) {
    ast::Value v;
    v.kind = ast::ValueKind::String;
    v.text = doc_.Intern(escapeQuoted(s));
    return doc_.Add(doc_.values, v);
  }

  // @deprecated, with its reason unless it is the default one.
  RefList deprecation(bool isDeprecated, const std::optional<std::string>& reason) {
    // A reason counts as deprecation even when the flag is false. A set flag without a reason
    // gives the bare directive.
    if (!isDeprecated && !reason) return {};
    ast::Directive d;
    d.name = "deprecated";
    if (reason && *reason != kDefaultDeprecationReason) {
      ast::Argument a;
      a.name = "reason";
      a.value = stringValue(*reason);
      Ref ar = doc_.Add(doc_.arguments, a);
      d.arguments = doc_.MakeList(&ar, 1);
    }
    Ref r = doc_.Add(doc_.directives, d);
    return doc_.MakeList(&r, 1);
  }

  // Works from the outermost wrapper inwards and stores the innermost type first. For [String!]!
  // it adds String, then a non-null, then the list, then the outer non-null, whose Ref is
  // returned. A kind that is no wrapper needs only its name; whether that type is defined is not
  // looked up here.
  Result<Ref> typeRef(const TypeRef& t, const std::string& where) {
    ast::Type out;
    if (t.kind == Kind::List || t.kind == Kind::NonNull) {
      if (!t.ofType) return fail(where + ": wrapper type without ofType");
      // SDL has no way to write a doubled exclamation mark, so such a type could not be expressed.
      if (t.kind == Kind::NonNull && t.ofType->kind == Kind::NonNull) {
        return fail(where + ": non-null of non-null");
      }
      auto inner = typeRef(*t.ofType, where);
      if (!inner) return inner.error();
      out.kind = t.kind == Kind::List ? ast::TypeKind::List : ast::TypeKind::NonNull;
      out.ofType = *inner;
    } else {
      if (!t.name || !isName(*t.name)) return fail(where + ": type reference without a valid name");
      out.kind = ast::TypeKind::Named;
      out.name = doc_.Intern(*t.name);
    }
    return doc_.Add(doc_.types, out);
  }

  // ---- default values ----

  Result<Ref> literal(std::string_view text, const std::string& where) {
    // The default value arrives as GraphQL text and must be exactly one value. Empty text fails
    // because its first token is the end, and "1 2" fails because a token is left after the first
    // value.
    Lexer lexer;
    lexer.Reset(text);
    try {
      Token t = lexer.Next();
      Ref r = value(lexer, t, 0, where);
      if (r == ast::kNone) return fail(where + ": invalid default value " + std::string(text));
      if (t.kind != TokenKind::Eof) {
        return fail(where + ": invalid default value " + std::string(text));
      }
      return r;
    } catch (const SyntaxError& e) {
      // The lexer reports bad characters by throwing; turning that into an error here gives
      // callers one way of failing.
      return fail(where + ": invalid default value " + std::string(text) + ": " + e.message);
    }
  }

  // Reads one value starting at `t`; leaves `t` on the token after it.
  Ref value(Lexer& lexer, Token& t, int depth, const std::string& where) {
    // Depth counts the enclosing lists and objects: in [[1]] the outer list has 0 and the number
    // 2. The limit bounds the recursion on deeply nested text.
    if (depth > kMaxValueDepth) return ast::kNone;
    ast::Value v;
    switch (t.kind) {
      case TokenKind::Int:
      case TokenKind::Float:
        v.kind = t.kind == TokenKind::Int ? ast::ValueKind::Int : ast::ValueKind::Float;
        v.text = doc_.Intern(t.text);
        break;
      case TokenKind::String:
      case TokenKind::BlockString:
        v.kind = ast::ValueKind::String;
        v.block = t.kind == TokenKind::BlockString;
        v.text = doc_.Intern(t.text);
        break;
      case TokenKind::Name:
        // The lexer gives true, false and null as plain names, so they are told apart before any
        // other name becomes an enum value.
        if (t.text == "true" || t.text == "false") {
          v.kind = ast::ValueKind::Boolean;
          v.boolean = t.text == "true";
        } else if (t.text == "null") {
          v.kind = ast::ValueKind::Null;
        } else {
          v.kind = ast::ValueKind::Enum;
          v.text = doc_.Intern(t.text);
        }
        break;
      case TokenKind::BracketL: {
        std::vector<Ref> items;
        t = lexer.Next();
        while (t.kind != TokenKind::BracketR) {
          if (t.kind == TokenKind::Eof) return ast::kNone;
          // The nested call has already moved t past the item, so the loop tests the next token
          // without reading one itself. An empty list leaves at once.
          Ref item = value(lexer, t, depth + 1, where);
          if (item == ast::kNone) return ast::kNone;
          items.push_back(item);
        }
        v.kind = ast::ValueKind::List;
        v.items = doc_.MakeList(items);
        break;
      }
      case TokenKind::BraceL: {
        std::vector<Ref> fields;
        t = lexer.Next();
        while (t.kind != TokenKind::BraceR) {
          if (t.kind != TokenKind::Name) return ast::kNone;
          ast::ObjectField f;
          f.name = doc_.Intern(t.text);
          t = lexer.Next();
          if (t.kind != TokenKind::Colon) return ast::kNone;
          t = lexer.Next();
          f.value = value(lexer, t, depth + 1, where);
          if (f.value == ast::kNone) return ast::kNone;
          // A field is stored only after its value. In {a: {b: 1}, c: 2} field b is stored before
          // a, so the fields of one object need not be neighbours, and their Refs are gathered in
          // a vector first.
          fields.push_back(doc_.Add(doc_.objectFields, f));
        }
        v.kind = ast::ValueKind::Object;
        v.items = doc_.MakeList(fields);
        break;
      }
      default:
        // Variables and punctuation have no place in a default value.
        return ast::kNone;
    }
    // Steps over the scalar or the closing bracket, which keeps the promise that t ends on the
    // token after the value.
    t = lexer.Next();
    return doc_.Add(doc_.values, v);
  }

  // A definition with the record's description and name (in that order, as
  // the document interns them).
  template <class Def, class Rec>
  Def named(const Rec& rec) {
    Def def;
    def.description = description(rec.description);
    def.name = doc_.Intern(rec.name);
    return def;
  }

  // The path grows with each level and names the culprit in errors: argument id of field user in
  // type Query gives Query.user.id.
  Result<Ref> inputValue(const InputValue& iv, const std::string& where) {
    std::string here = where + "." + iv.name;
    if (!isName(iv.name)) return fail(here + ": not a GraphQL name");
    auto d = named<ast::InputValueDefinition>(iv);
    TARVO_TRY_ASSIGN(d.type, typeRef(iv.type, here));
    // An absent default leaves the field unset, whereas the text null becomes a null value; the
    // two mean different things for an input.
    if (iv.defaultValue) {
      TARVO_TRY_ASSIGN(d.defaultValue, literal(*iv.defaultValue, here));
    }
    d.directives = deprecation(iv.isDeprecated, iv.deprecationReason);
    return doc_.Add(doc_.inputValueDefinitions, d);
  }

  Result<RefList> inputValues(const std::vector<InputValue>& vs, const std::string& where) {
    std::vector<Ref> refs;
    for (const InputValue& iv : vs) {
      auto r = inputValue(iv, where);
      if (!r) return r.error();
      refs.push_back(*r);
    }
    return doc_.MakeList(refs);
  }

  Result<RefList> fieldDefinitions(const std::vector<Field>& fields, const std::string& where) {
    std::vector<Ref> refs;
    for (const Field& f : fields) {
      std::string here = where + "." + f.name;
      if (!isName(f.name)) return fail(here + ": not a GraphQL name");
      auto fd = named<ast::FieldDefinition>(f);
      TARVO_TRY_ASSIGN(fd.arguments, inputValues(f.args, here));
      TARVO_TRY_ASSIGN(fd.type, typeRef(f.type, here));
      fd.directives = deprecation(f.isDeprecated, f.deprecationReason);
      refs.push_back(doc_.Add(doc_.fieldDefinitions, fd));
    }
    return doc_.MakeList(refs);
  }

  Result<RefList> enumValueDefinitions(const std::vector<EnumValue>& values,
                                       const std::string& where) {
    std::vector<Ref> refs;
    for (const EnumValue& e : values) {
      // These three would be read as a boolean or null wherever a value is written, so no enum
      // value can bear them.
      if (!isName(e.name) || e.name == "true" || e.name == "false" || e.name == "null") {
        return fail(where + "." + e.name + ": not a valid enum value name");
      }
      auto ev = named<ast::EnumValueDefinition>(e);
      ev.directives = deprecation(e.isDeprecated, e.deprecationReason);
      refs.push_back(doc_.Add(doc_.enumValueDefinitions, ev));
    }
    return doc_.MakeList(refs);
  }

  Result<RefList> names(const std::vector<TypeRef>& refs, const std::string& where) {
    std::vector<Ref> out;
    for (const TypeRef& t : refs) {
      if (!t.name || !isName(*t.name)) return fail(where + ": type reference without a valid name");
      // The Ref is the index the name is about to get, so the size must be taken before the push.
      out.push_back(static_cast<Ref>(doc_.names.size()));
      doc_.names.push_back(doc_.Intern(*t.name));
    }
    return doc_.MakeList(out);
  }

  Status directive(const Directive& d) {
    std::string where = "@" + d.name;
    if (!isName(d.name)) return fail("directive name \"" + d.name + "\" is not a GraphQL name");
    auto out = named<ast::DirectiveDefinition>(d);
    TARVO_TRY_ASSIGN(out.arguments, inputValues(d.args, where));
    out.repeatable = d.isRepeatable;
    std::vector<Ref> locs;
    for (const std::string& l : d.locations) {
      if (!isName(l)) return fail(where + ": location \"" + l + "\" is not a GraphQL name");
      locs.push_back(static_cast<Ref>(doc_.names.size()));
      doc_.names.push_back(doc_.Intern(l));
    }
    out.locations = doc_.MakeList(locs);
    doc_.AddRootNode(
        {ast::NodeKind::DirectiveDefinition, doc_.Add(doc_.directiveDefinitions, out)});
    return {};
  }

  // Only the parts that belong to the kind are read; others in the record are ignored, such as
  // possibleTypes of an interface, whose implementers list it themselves. The node becomes a root
  // only at the end, so a type that fails is never listed.
  Status type(const FullType& t) {
    auto out = named<ast::TypeDefinition>(t);
    const std::string& where = t.name;
    switch (t.kind) {
      case Kind::Scalar:
        out.kind = TypeDefinitionKind::Scalar;
        // Rebuilds @specifiedBy from the URL, since SDL has no other place for it. The argument
        // goes in first because the directive refers to it.
        if (t.specifiedByURL) {
          ast::Directive d;
          d.name = "specifiedBy";
          ast::Argument a;
          a.name = "url";
          a.value = stringValue(*t.specifiedByURL);
          Ref ar = doc_.Add(doc_.arguments, a);
          d.arguments = doc_.MakeList(&ar, 1);
          Ref dr = doc_.Add(doc_.directives, d);
          out.directives = doc_.MakeList(&dr, 1);
        }
        break;
      case Kind::Object:
      case Kind::Interface: {
        out.kind =
            t.kind == Kind::Object ? TypeDefinitionKind::Object : TypeDefinitionKind::Interface;
        if (t.interfaces) {
          TARVO_TRY_ASSIGN(out.interfaces, names(*t.interfaces, where));
        }
        TARVO_TRY_ASSIGN(out.fields, fieldDefinitions(orEmpty(t.fields), where));
        break;
      }
      case Kind::Union: {
        out.kind = TypeDefinitionKind::Union;
        if (t.possibleTypes) {
          TARVO_TRY_ASSIGN(out.unionMembers, names(*t.possibleTypes, where));
        }
        break;
      }
      case Kind::Enum: {
        out.kind = TypeDefinitionKind::Enum;
        TARVO_TRY_ASSIGN(out.enumValues, enumValueDefinitions(orEmpty(t.enumValues), where));
        break;
      }
      case Kind::InputObject: {
        out.kind = TypeDefinitionKind::InputObject;
        TARVO_TRY_ASSIGN(out.inputFields, inputValues(orEmpty(t.inputFields), where));
        break;
      }
      case Kind::List:
      case Kind::NonNull:
        return fail(where + ": a wrapper kind is not a named type");
    }
    doc_.AddRootNode({ast::NodeKind::TypeDefinition, doc_.Add(doc_.typeDefinitions, out)});
    return {};
  }

  // A schema definition is needed when the root types do not go by their
  // usual names, when a type with a usual name is not the root it would be
  // taken for, or to keep the schema's description.
  Status schemaDefinition() {
    const Schema& s = data_.schema;
    // Points at the optional inside data_ and pairs it with the name SDL assumes when no schema
    // definition is written.
    struct Root {
      const std::optional<RootType>* type;
      std::string_view usual;
      ast::OperationType op;
    };
    const Root roots[] = {{&s.queryType, "Query", ast::OperationType::Query},
                          {&s.mutationType, "Mutation", ast::OperationType::Mutation},
                          {&s.subscriptionType, "Subscription", ast::OperationType::Subscription}};
    bool needed = s.description.has_value();
    for (const Root& r : roots) {
      if (*r.type) {
        if (!isName((*r.type)->name)) return fail("root type name is not a GraphQL name");
        needed = needed || (*r.type)->name != r.usual;
      } else {
        // Without a mutation root, a plain type called Mutation would be taken for one. A schema
        // definition that does not list it prevents that.
        needed = needed || defined_.count(std::string(r.usual)) > 0;
      }
    }
    if (!needed) return {};
    ast::SchemaDefinition out;
    out.description = description(s.description);
    std::vector<Ref> ops;
    // Once written, the definition has to name each existing root, including those with usual
    // names, because the usual names no longer apply by themselves.
    for (const Root& r : roots) {
      if (!*r.type) continue;
      ast::RootOperationTypeDefinition op;
      op.operationType = r.op;
      op.namedType = doc_.Intern((*r.type)->name);
      ops.push_back(doc_.Add(doc_.rootOperationTypes, op));
    }
    out.rootOperationTypes = doc_.MakeList(ops);
    doc_.AddRootNode({ast::NodeKind::SchemaDefinition, doc_.Add(doc_.schemaDefinitions, out)});
    return {};
  }

  const Data& data_;
  Document& doc_;
  // Names of the reported types except the built-in ones, complete before schemaDefinition runs.
  std::unordered_set<std::string> defined_;
};

}  // namespace

// Makes a new Converter for each call, so no names carry over from an earlier schema. The previous
// content of doc is replaced, and doc is fit for use only if the status is a success.
Status ToDocument(const Data& data, ast::Document& doc) {
  Converter c(data, doc);
  return c.Run();
}

}  // namespace tarvo::gql::introspection
