/*
 * A recursive-descent parser from SDL tokens to a SchemaDocument. Each rule builds its element in
 * a local value and hands it over at the end, mostly to store(), which joins definitions and
 * extensions in whichever order they appear. Errors are not thrown: a failed step sets err_, the
 * rule may run on with empty values, and the check of err_ before storing keeps the broken element
 * out of the document. New rules must keep that check.
 */
#include "gql/schema/schema_parser/parser.h"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "gql/lexcore/cursor.h"
#include "gql/toolkit/directive_locations.h"
#include "libs/log/log.h"

namespace tarvo::schema {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// An extension's directive replaces one of the same name. The values are moved, so `ext` is spent
// afterwards.
template <typename M>
void mergeDirectives(M& base, M& ext) {
  for (auto& [k, v] : ext) base.insert_or_assign(k, std::move(v));
}

// Members of an extension continue the numbering of the element they extend.
// `builtins` is the number of members the element holds before the written
// ones (the __typename of object types), which the extension also holds and
// which are not copied.
template <typename M>
void mergeMembers(M& base, M& ext, int builtins, std::string_view skip) {
  // Read before the loop, because the insertions change the size. For a type with __typename, a
  // (1) and b (2) the offset is 3 - 1 = 2, so the extension's first field goes from 1 to 3. For an
  // enum with two values the offset is 2 and the first new value goes from 0 to 2.
  const int offset = static_cast<int>(base.size()) - builtins;
  for (auto& [k, v] : ext) {
    if (!skip.empty() && k == skip) continue;
    v.Index += offset;
    base.insert_or_assign(k, std::move(v));
  }
}

// Interfaces keep their order, the base's first, and one named on both sides is listed once.
void mergeInto(Type& base, Type& ext) {
  mergeMembers(base.Fields, ext.Fields, 1, "__typename");
  for (std::string& name : ext.Implements) {
    bool seen = false;
    for (const std::string& have : base.Implements) seen = seen || have == name;
    if (!seen) base.Implements.push_back(std::move(name));
  }
  mergeDirectives(base.Directives, ext.Directives);
}
void mergeInto(Interface& base, Interface& ext) {
  mergeMembers(base.Fields, ext.Fields, 0, {});
  mergeDirectives(base.Directives, ext.Directives);
}
void mergeInto(Input& base, Input& ext) {
  mergeMembers(base.Fields, ext.Fields, 0, {});
  mergeDirectives(base.Directives, ext.Directives);
}
void mergeInto(Enum& base, Enum& ext) {
  mergeMembers(base.Values, ext.Values, 0, {});
  mergeDirectives(base.Directives, ext.Directives);
}
void mergeInto(Union& base, Union& ext) {
  mergeMembers(base.Values, ext.Values, 0, {});
  mergeDirectives(base.Directives, ext.Directives);
}
void mergeInto(Scalar& base, Scalar& ext) { mergeDirectives(base.Directives, ext.Directives); }

// Lives for one parse and writes into a document it does not own. Besides the token cursor it
// keeps what is needed to tell a definition from an extension seen earlier.
class SchemaParser : lexcore::TokenCursor<Dialect> {
 public:
  SchemaParser(const Source& source, SchemaDocument& doc) : TokenCursor(source), doc_(doc) {}

  void parseDocument() {
    while (!err_) {
      const Token& t = peek();
      if (t.Kind == TK::Eof) break;
      // Descriptions in front of a definition are dropped, so that parseDefinition starts at a
      // keyword.
      if (t.Kind == TK::String || t.Kind == TK::BlockString) {
        next();
        continue;
      }
      trace("parseDocument");
      if (t.Kind != TK::Literal) {
        unexpectedError();
        break;
      }
      parseDefinition();
    }
  }

  using TokenCursor::takeError;

 private:
  // ---- token primitives beyond the cursor's ----

  bool peekExpectKind(TokenType kind) {
    const Token& t = peek();
    if (t.Kind == kind) return true;
    error(t, "Expected " + kind.String() + ", found " + t.Kind.String());
    return false;
  }

  // A wrong token is reported but not consumed.
  bool nextExpectKind(TokenType kind) {
    if (!peekExpectKind(kind)) return false;
    next();
    return true;
  }

  // Keywords are plain Literal tokens, so they are told by their text and only where a rule asks.
  // A field may therefore be called `type` or `input`.
  bool isWord(std::string_view word) {
    const Token& t = peek();
    return t.Kind == TK::Literal && t.Value == word;
  }

  void nextExpectValue(std::string_view word) {
    const Token& t = peek();
    if (t.Kind != TK::Literal || t.Value != word) {
      error(t, "Expected \"" + std::string(word) + "\", found " + t.String());
      return;
    }
    next();
  }

  // Returns the empty text on error. Callers go on with it, which does no harm as long as err_ is
  // checked before the element is stored.
  std::string nextExpectLiteral() {
    const Token& t = peek();
    if (t.Kind != TK::Literal) {
      error(t, "Expected literal, found " + t.String());
      return {};
    }
    return next().Value;
  }

  void unexpectedError() {
    const Token& t = peek();
    log::Debug().Str("kind", t.Kind.Name()).Str("tok", t.Value).Msg("unexpectedError");
    error(t, "Unexpected " + t.String());
  }

  void trace(const char* rule) {
    // The token's text is built only when trace lines are on.
    if (auto ev = log::Trace(); ev.Enabled()) ev.Str("token", peek().String()).Msg(rule);
  }

  void skipDescription() {
    const Token& t = peek();
    if (t.Kind == TK::String || t.Kind == TK::BlockString) next();
  }

  // Bounds the recursion of list types and values. Only brackets and braces
  // count, as in the toolkit's parser: the schema text is the toolkit's
  // print of a document it parsed, so the two must accept the same depth.
  struct Nesting {
    // Counts a level for as long as the object lives, so every return path gives it back. The
    // constructor counts before tooDeep() compares, so exactly kMaxNesting levels are accepted and
    // the next one is refused. An argument's type and its default value do not add up, as the
    // type's levels are closed before the value starts.
    SchemaParser& p;
    explicit Nesting(SchemaParser& parser) : p(parser) { ++p.depth_; }
    ~Nesting() { --p.depth_; }
    // `at`: the bracket or brace that opens the level.
    bool tooDeep(const Token& at) {
      if (p.depth_ <= kMaxNesting) return false;
      p.error(at, "nesting is too deep (more than " + std::to_string(kMaxNesting) + " levels)");
      return true;
    }
  };

  // ---- rules ----

  void parseDefinition() {
    bool extend = false;
    if (isWord("extend")) {
      next();
      extend = true;
    }
    const Token& kw = peek();
    if (kw.Kind != TK::Literal) {
      unexpectedError();
      return;
    }
    // The keyword is only peeked at here; the rule chosen consumes it with its first next().
    const std::string& w = kw.Value;
    if (w == "enum") {
      parseEnum(extend);
    } else if (w == "type") {
      parseType(extend);
    } else if (w == "input") {
      parseInput(extend);
    } else if (w == "union") {
      parseUnion(extend);
    } else if (w == "scalar") {
      parseScalar(extend);
    } else if (w == "schema") {
      parseSchema(extend);
    } else if (w == "directive") {
      parseDirectiveDefinition();
    } else if (w == "interface") {
      parseInterface(extend);
    } else {
      unexpectedError();
    }
  }

  // Stores a definition or merges an extension (see parser.h).
  template <typename M, typename E>
  void store(M& map, NameSet& extensionOnly, E elem, bool extend) {
    // Keeps half-read elements out of the document.
    if (err_) return;
    auto* existing = map.Find(elem.Name);
    if (extend) {
      if (existing) {
        mergeInto(*existing, elem);
      } else {
        // With no definition yet, the extension is stored as if it were one, and its name is noted
        // so that a later definition is merged with it instead of replacing it.
        extensionOnly.insert(elem.Name);
        std::string name = elem.Name;
        map.emplace(std::move(name), std::move(elem));
      }
      return;
    }
    // The definition comes after its extension. The definition becomes the base, so its members
    // are numbered first: `extend enum E { C }` followed by `enum E { A B }` gives A 0, B 1, C 2,
    // as in the usual order. Erasing the name makes any further definition a plain replacement.
    if (existing && extensionOnly.erase(elem.Name) > 0) {
      E ext = std::move(*existing);
      *existing = std::move(elem);
      mergeInto(*existing, ext);
      return;
    }
    // The key needs its own copy, since the element is moved in the same call. A second definition
    // of a name replaces the first one whole.
    std::string name = elem.Name;
    map.insert_or_assign(std::move(name), std::move(elem));
  }

  void parseScalar(bool extend) {
    trace("parseScalar");
    next();
    Scalar s;
    s.Name = nextExpectLiteral();
    s.Directives = parseDirectives();
    store(doc_.Scalars, extScalars_, std::move(s), extend);
  }

  void parseSchema(bool extend) {
    trace("parseSchema");
    next();
    DirectiveMap directives = parseDirectives();
    // Collected locally and moved to the document only after the error check below.
    OperationMap operations;
    // An extension may add directives alone.
    if (!extend || peek().Kind == TK::CurlyBracketOpen) {
      if (peekExpectKind(TK::CurlyBracketOpen)) {
        many(TK::CurlyBracketOpen, TK::CurlyBracketClose,
             [&] { parseOperationTypeDefinition(operations); });
      }
    }
    if (err_) return;
    if (extend) {
      // The extension's entries win over those already held, whether or not the definition has
      // been seen.
      for (auto& [k, v] : operations) doc_.Operations.insert_or_assign(k, std::move(v));
      mergeDirectives(doc_.SchemaDirectives, directives);
      return;
    }
    // Before the first definition, the document can hold only what extensions put there, so those
    // entries are laid over the definition's own. Once the flag is set, a further definition
    // replaces everything.
    if (!schemaDefined_) {
      // Extensions seen before the definition keep their additions.
      for (auto& [k, v] : doc_.Operations) operations.insert_or_assign(k, std::move(v));
      for (auto& [k, v] : doc_.SchemaDirectives) directives.insert_or_assign(k, std::move(v));
      schemaDefined_ = true;
    }
    doc_.Operations = std::move(operations);
    doc_.SchemaDirectives = std::move(directives);
  }

  void parseOperationTypeDefinition(OperationMap& operations) {
    std::string name = nextExpectLiteral();
    nextExpectKind(TK::Colon);
    const Token& t = next();
    // One check covers the name, the colon and the type name, so the test of the operation name
    // below never sees the empty text of a failed read.
    if (err_) return;
    if (name != "query" && name != "mutation" && name != "subscription") {
      error(t, "invalid schema");
      return;
    }
    operations.insert_or_assign(std::move(name), t.Value);
  }

  // With a null `out` the list is still read, which moves the cursor past it, and the names are
  // dropped.
  void parseImplements(std::vector<std::string>* out) {
    if (!isWord("implements")) return;
    next();
    std::string name = nextExpectLiteral();
    if (out) out->push_back(std::move(name));
    while (skip(TK::Ampersand)) {
      name = nextExpectLiteral();
      if (out) out->push_back(std::move(name));
    }
  }

  void parseType(bool extend) {
    trace("parseType");
    next();
    Type t;
    t.Name = nextExpectLiteral();
    // Object types carry __typename: String! as field 0, the default Index, and written fields
    // count from 1. Extensions get it as well, which is why mergeInto passes one builtin and skips
    // the name.
    Field typename_;
    typename_.Name = "__typename";
    typename_.Type.TypeName = "String";
    typename_.Type.Required = true;
    t.Fields.emplace("__typename", std::move(typename_));
    parseImplements(&t.Implements);
    t.Directives = parseDirectives();
    int index = 1;
    many(TK::CurlyBracketOpen, TK::CurlyBracketClose, [&] {
      Field f = parseField(false);
      f.Index = index++;
      std::string name = f.Name;
      t.Fields.insert_or_assign(t.Fields.end(), std::move(name), std::move(f));
    });
    store(doc_.Types, extTypes_, std::move(t), extend);
  }

  // Members are inserted with the end as the hint: printed schemas list them
  // in order, and then each insertion takes one comparison.
  template <typename E>
  void parseFieldsBlock(E& e, bool input) {
    // Counts the fields read, not those kept. When a name is repeated the last one stays with its
    // own number: a, b, a leaves b at 1 and a at 2.
    int index = 0;
    many(TK::CurlyBracketOpen, TK::CurlyBracketClose, [&] {
      Field f = parseField(input);
      f.Index = index++;
      std::string name = f.Name;
      e.Fields.insert_or_assign(e.Fields.end(), std::move(name), std::move(f));
    });
  }

  void parseInterface(bool extend) {
    trace("parseInterface");
    next();
    Interface i;
    i.Name = nextExpectLiteral();
    // The interfaces an interface implements are read but not kept: the
    // document records what an interface declares, not its ancestry.
    parseImplements(nullptr);
    i.Directives = parseDirectives();
    parseFieldsBlock(i, false);
    store(doc_.Interfaces, extInterfaces_, std::move(i), extend);
  }

  void parseInput(bool extend) {
    trace("parseInput");
    next();
    Input i;
    i.Name = nextExpectLiteral();
    i.Directives = parseDirectives();
    // `true` lets the fields have default values.
    parseFieldsBlock(i, true);
    store(doc_.Inputs, extInputs_, std::move(i), extend);
  }

  void parseEnum(bool extend) {
    trace("parseEnum");
    next();
    Enum e;
    e.Name = nextExpectLiteral();
    e.Directives = parseDirectives();
    int index = 0;
    many(TK::CurlyBracketOpen, TK::CurlyBracketClose, [&] {
      skipDescription();
      EnumValue v;
      v.Name = nextExpectLiteral();
      v.Directives = parseDirectives();
      // Numbered in the order written, although the map sorts by name: `enum E { B A }` gives B 0
      // and A 1.
      v.Index = index++;
      std::string name = v.Name;
      e.Values.insert_or_assign(e.Values.end(), std::move(name), std::move(v));
    });
    store(doc_.Enums, extEnums_, std::move(e), extend);
  }

  void parseUnion(bool extend) {
    trace("parseUnion");
    next();
    Union u;
    u.Name = nextExpectLiteral();
    u.Directives = parseDirectives();
    // An extension may add directives alone.
    if (!extend || peek().Kind == TK::Equal) {
      // A definition must have the equals sign; an extension gets here only when it has one.
      // Members count from 0, so `= A | B` gives A 0 and B 1.
      nextExpectKind(TK::Equal);
      int index = 0;
      auto member = [&] {
        const Token& t = next();
        if (err_) return;
        UnionValue v{t.Value, index++};
        u.Values.insert_or_assign(t.Value, std::move(v));
      };
      member();
      while (skip(TK::VerticalBar)) member();
    }
    store(doc_.Unions, extUnions_, std::move(u), extend);
  }

  void parseDirectiveDefinition() {
    trace("parseDirectiveDefinition");
    next();
    DirectiveDefinition d;
    nextExpectKind(TK::AtSign);
    d.Name = nextExpectLiteral();
    if (peek().Kind == TK::ParenOpen) d.Args = parseArgs();
    // Accepted but not recorded: DirectiveDefinition has no member for it.
    if (isWord("repeatable")) next();
    nextExpectValue("on");
    // Called once before the loop, so at least one location is required. Names the toolkit does
    // not know are errors, and the others keep the order of the text.
    auto location = [&] {
      std::string name = nextExpectLiteral();
      if (err_) return;
      if (!gql::IsDirectiveLocation(name)) {
        error(peek(), "invalid directive location " + name);
        return;
      }
      d.Locations.push_back(std::move(name));
    };
    location();
    while (skip(TK::VerticalBar)) location();
    if (err_) return;
    // Definitions of directives have no extensions, so they bypass store(), and a later one
    // replaces an earlier one of the same name.
    std::string name = d.Name;
    doc_.DirectiveDefinitions.insert_or_assign(std::move(name), std::move(d));
  }

  Field parseField(bool input) {
    trace("parseField");
    skipDescription();
    Field f;
    f.Name = nextExpectLiteral();
    if (peek().Kind == TK::ParenOpen) f.Args = parseArgs();
    nextExpectKind(TK::Colon);
    f.Type = parseTypeReference();
    f.Directives = parseDirectives();
    // Only input fields take a default value; for other fields an equals sign is left unread.
    // Directives after the default replace any read before it, and with none after it the earlier
    // ones stay.
    if (input) {
      if (skip(TK::Equal)) f.DefaultValue = parseValue();
      DirectiveMap after = parseDirectives();
      if (!after.empty()) f.Directives = std::move(after);
    }
    return f;
  }

  // Serves both fields and directive definitions. Arguments are numbered from 0 in the order
  // written.
  ArgumentMap parseArgs() {
    trace("parseArgs");
    ArgumentMap args;
    int index = 0;
    many(TK::ParenOpen, TK::ParenClose, [&] {
      trace("parseArg");
      skipDescription();
      Argument a;
      a.Name = nextExpectLiteral();
      nextExpectKind(TK::Colon);
      a.Type = parseTypeReference();
      if (skip(TK::Equal)) a.DefaultValue = parseValue();
      a.Directives = parseDirectives();
      a.Index = index++;
      std::string name = a.Name;
      args.insert_or_assign(std::move(name), std::move(a));
    });
    return args;
  }

  // Reads one level and calls itself for the inside of a list. For [String!]! the inner call takes
  // String and the first `!`, then this level takes `]` and the last `!`, so both levels are
  // Required.
  TypeDefinition parseTypeReference() {
    trace("parseTypeDefinition");
    TypeDefinition td;
    const Token& t = next();
    if (err_) return td;
    if (t.Kind == TK::SquareBracketOpen) {
      Nesting nesting(*this);
      if (nesting.tooDeep(t)) return td;
      td.List = std::make_unique<TypeDefinition>(parseTypeReference());
      nextExpectKind(TK::SquareBracketClose);
    } else if (t.Kind == TK::Literal) {
      td.TypeName = t.Value;
    } else {
      std::string message = "invalid parse type: " + t.Kind.String() + " - " + t.Value;
      error(peek(), std::move(message));
      return td;
    }
    // Any mark inside the brackets was taken by the inner call, so this one belongs to the current
    // level.
    if (skip(TK::Bang)) td.Required = true;
    if (auto ev = log::Trace(); ev.Enabled())
      ev.Str("type", td.String()).Msg("parseTypeDefinition::done");
    return td;
  }

  // A value as written: a list, an object, or one token kept as its text.
  AnyValue parseValue() {
    trace("parseInputValue");
    AnyValue v;
    const Token& t = peek();
    if (t.Kind == TK::SquareBracketOpen) {
      Nesting nesting(*this);
      if (nesting.tooDeep(t)) return v;
      // Set before the items are read, so that [] is an empty list and not an absent value.
      v.kind = AnyValue::Kind::List;
      many(TK::SquareBracketOpen, TK::SquareBracketClose, [&] { v.list.push_back(parseValue()); });
      return v;
    }
    if (t.Kind == TK::CurlyBracketOpen) {
      Nesting nesting(*this);
      if (nesting.tooDeep(t)) return v;
      v.kind = AnyValue::Kind::Map;
      many(TK::CurlyBracketOpen, TK::CurlyBracketClose, [&] {
        skipDescription();
        std::string name = nextExpectLiteral();
        nextExpectKind(TK::Colon);
        AnyValue item = parseValue();
        // After an error the name or the item may be empty, so the pair is dropped.
        if (!err_) v.map.insert_or_assign(std::move(name), std::move(item));
      });
      return v;
    }
    // A value is never the end of the text; taking it as one would let an
    // unclosed list read the end of the text for ever.
    if (t.Kind == TK::Eof) {
      unexpectedError();
      return v;
    }
    return AnyValue::Str(next().Value);
  }

  // Gives an empty map when no @ follows. A directive used twice on one element is kept once, with
  // the arguments of its last use.
  DirectiveMap parseDirectives() {
    DirectiveMap m;
    while (!err_ && peek().Kind == TK::AtSign) {
      next();
      Directive d;
      d.Name = nextExpectLiteral();
      if (peek().Kind == TK::ParenOpen) d.Args = parseDirectiveUsageArgs();
      if (err_) break;
      std::string name = d.Name;
      m.insert_or_assign(std::move(name), std::move(d));
    }
    return m;
  }

  DirectiveArgumentMap parseDirectiveUsageArgs() {
    trace("parseDirectiveUsageArgs");
    DirectiveArgumentMap args;
    int index = 0;
    many(TK::ParenOpen, TK::ParenClose, [&] {
      trace("parseDirectiveUsageArg");
      skipDescription();
      DirectiveArgument a;
      a.Name = nextExpectLiteral();
      nextExpectKind(TK::Colon);
      // The value is taken without looking at the directive's definition, which may come later in
      // the text.
      a.Value = parseValue();
      a.Index = index++;
      std::string name = a.Name;
      args.insert_or_assign(std::move(name), std::move(a));
    });
    return args;
  }

  // Levels of brackets and braces now open, changed only by Nesting.
  int depth_ = 0;

  SchemaDocument& doc_;
  // Set by the first schema definition that is not an extension.
  bool schemaDefined_ = false;
  // Names so far seen only in extensions, with one set for each kind of element because each kind
  // has its own map.
  NameSet extScalars_, extTypes_, extInterfaces_, extInputs_, extEnums_, extUnions_;
};

}  // namespace

// Empties `doc` first, so nothing from an earlier parse is mixed in. On an error `doc` keeps the
// elements completed before it, so callers must look at the result before using the document.
std::optional<SyntaxError> Parse(const Source& source, SchemaDocument& doc) {
  doc = SchemaDocument{};
  SchemaParser p(source, doc);
  p.parseDocument();
  return p.takeError();
}

}  // namespace tarvo::schema
