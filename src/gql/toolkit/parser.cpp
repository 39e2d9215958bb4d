/*
 * Turns GraphQL text into the arrays of an ast::Document, holding one current token and at most
 * one peeked token. ParseDocument calls Parser::Parse, which resets the document, scratch stack
 * and lexer; a new ParserImpl then dispatches on the leading word of each definition until the
 * input ends. Nodes refer to one another by index, and child lists gather on a shared scratch
 * stack before being copied as contiguous runs into doc_.refs. Nodes with nested content are
 * mostly reserved first, filled as locals and written back by index. The first syntax error
 * unwinds the whole parse and becomes one report entry.
 */
#include "gql/toolkit/parser.h"

#include <exception>
#include <string>

#include "gql/toolkit/directive_locations.h"
#include "gql/toolkit/strings.h"

namespace tarvo::gql {

using ast::kNone;
using ast::Ref;
using ast::RefList;

namespace {

// Punctuators are quoted and other kinds are left bare, so messages read `Expected "{"` but
// `Expected Name`.
std::string kindDescription(TokenKind k) {
  if (IsPunctuator(k)) return "\"" + std::string(TokenKindName(k)) + "\"";
  return std::string(TokenKindName(k));
}

}  // namespace

// One parse: the recursive descent over the token stream. Errors are thrown
// as SyntaxError and turned into a report entry by Parser::Parse.
class ParserImpl {
 public:
  // The lexer and scratch stack are borrowed from the Parser, while depth and peek state start
  // afresh with each instance. That is why an exception may leave depth_ raised or a token peeked
  // without affecting the next parse.
  ParserImpl(Parser& p, ast::Document& doc, const ParseOptions& options)
      : lexer_(p.lexer_), doc_(doc), scratch_(p.scratch_), maxDepth_(options.maxDepth) {}

  void parseDocument() {
    // Loads the first token; every parse method below expects tok_ to be the first token it has
    // not yet consumed.
    advance();
    // A source of nothing but white space and comments is an error, since a document needs at
    // least one definition.
    if (tok_.kind == TokenKind::Eof) unexpected(tok_);
    do {
      parseDefinition();
    } while (tok_.kind != TokenKind::Eof);
  }

 private:
  using K = TokenKind;

  // ---- tokens ----
  void advance() {
    // A peeked token has already been taken from the lexer, so it must be used up before the lexer
    // is asked for another; otherwise tokens would arrive out of order.
    if (hasPeeked_) {
      tok_ = peeked_;
      hasPeeked_ = false;
    } else {
      lexer_.Next(tok_);
    }
  }
  // Reads one token ahead without consuming tok_. Repeated calls return the same token until
  // advance() takes it. At the end of input it returns tok_ itself, so the lexer is not read past
  // Eof.
  const Token& lookahead() {
    if (tok_.kind == K::Eof) return tok_;
    if (!hasPeeked_) {
      lexer_.Next(peeked_);
      hasPeeked_ = true;
    }
    return peeked_;
  }
  [[noreturn]] void fail(uint32_t position, std::string message) {
    throw SyntaxError{position, std::move(message)};
  }
  [[noreturn]] void unexpected(const Token& t) {
    fail(t.start, "Unexpected " + DescribeToken(t) + ".");
  }
  bool peek(K k) const { return tok_.kind == k; }
  // Kept cold and out of line so that building the message adds no code to the success path of
  // expect() and expectName().
  [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void expected(K k) {
    fail(tok_.start, "Expected " + kindDescription(k) + ", found " + DescribeToken(tok_) + ".");
  }
  void expect(K k) {
    if (tok_.kind != k) expected(k);
    advance();
  }
  bool optional(K k) {
    if (tok_.kind != k) return false;
    advance();
    return true;
  }
  // Keywords are ordinary Name tokens recognised by their text where the grammar wants them, so a
  // field may be called `type`. The kind check keeps the string "type" from matching.
  bool isKeyword(const Token& t, std::string_view word) const {
    return t.kind == K::Name && t.text == word;
  }
  void expectKeyword(std::string_view word) {
    if (!isKeyword(tok_, word)) {
      fail(tok_.start,
           "Expected \"" + std::string(word) + "\", found " + DescribeToken(tok_) + ".");
    }
    advance();
  }
  bool optionalKeyword(std::string_view word) {
    if (!isKeyword(tok_, word)) return false;
    advance();
    return true;
  }
  // Whether the token's value (a decoded value for strings) is `word`.
  bool valueIs(const Token& t, std::string_view word) const {
    if (t.kind == K::Name) return t.text == word;
    if (t.kind == K::String) {
      // Decoding comes first, so a string that spells the word through escapes matches too; a
      // string that fails to decode matches nothing.
      std::string v;
      return DecodeString(t.text, v) && v == word;
    }
    if (t.kind == K::BlockString) return DecodeBlockString(t.text) == word;
    return false;
  }
  std::string_view expectName() {
    if (tok_.kind != K::Name) expected(K::Name);
    // Taken before advance() overwrites tok_. The view points into the source text, not into the
    // token, so it stays valid afterwards.
    std::string_view n = tok_.text;
    advance();
    return n;
  }
  static ast::Loc loc(const Token& t) { return ast::Loc{t.line, t.column}; }

  // ---- nesting ----
  void enter(const Token& t) {
    // One counter covers selection sets, list and object values, and list types, which bounds the
    // recursion on deeply nested input. With maxDepth_ at 2, `{a{b{c}}}` fails at the third brace,
    // where depth_ becomes 3.
    if (++depth_ > maxDepth_) {
      fail(t.start,
           "Document nesting is too deep (more than " + std::to_string(maxDepth_) + " levels).");
    }
  }
  void leave() { --depth_; }

  // ---- lists built on the scratch stack ----
  size_t mark() const { return scratch_.size(); }
  void push(Ref r) { scratch_.push_back(r); }
  // Pops everything above the mark into doc_.refs as one contiguous run. Inner lists must finish
  // before the outer list pushes again, or their entries would mix. For `{ a { b c } d }` in an
  // empty document, b and c are copied first as start 0, count 2; a and d follow as start 2, count
  // 2.
  RefList finish(size_t m) {
    RefList l{static_cast<uint32_t>(doc_.refs.size()), static_cast<uint32_t>(scratch_.size() - m)};
    // An empty list still records the current end of doc_.refs as its start. Nothing lies above
    // the mark, so there is nothing to pop.
    if (l.count == 0) return l;
    doc_.refs.insert(doc_.refs.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(m),
                     scratch_.end());
    scratch_.resize(m);
    return l;
  }
  Ref addName(std::string_view n) {
    doc_.names.push_back(n);
    return static_cast<Ref>(doc_.names.size() - 1);
  }

  // ---- definitions ----
  void parseDefinition() {
    // A bare `{` is the shorthand for an anonymous query.
    if (peek(K::BraceL)) return parseOperation();
    bool hasDescription = peek(K::String) || peek(K::BlockString);
    // With a description in front, the deciding word is the token after it. The description stays
    // in tok_ so that the chosen method can record it and take its position as the start of the
    // definition.
    const Token& keyword = hasDescription ? lookahead() : tok_;
    if (keyword.kind == K::Name) {
      std::string_view w = keyword.text;
      if (w == "schema") return parseSchemaDefinition();
      if (w == "scalar") return parseTypeDefinition(ast::TypeDefinitionKind::Scalar, false);
      if (w == "type") return parseTypeDefinition(ast::TypeDefinitionKind::Object, false);
      if (w == "interface") return parseTypeDefinition(ast::TypeDefinitionKind::Interface, false);
      if (w == "union") return parseTypeDefinition(ast::TypeDefinitionKind::Union, false);
      if (w == "enum") return parseTypeDefinition(ast::TypeDefinitionKind::Enum, false);
      if (w == "input") return parseTypeDefinition(ast::TypeDefinitionKind::InputObject, false);
      if (w == "directive") return parseDirectiveDefinition();
      // Words that allow a description have returned by now, so `"x" query` ends here, reported at
      // the string. If a non-name follows the string, that following token is reported instead.
      if (hasDescription) {
        fail(tok_.start,
             "Unexpected description, descriptions are supported only on type definitions.");
      }
      if (w == "query" || w == "mutation" || w == "subscription") return parseOperation();
      if (w == "fragment") return parseFragmentDefinition();
      if (w == "extend") return parseExtension();
    }
    unexpected(keyword);
  }

  ast::OperationType parseOperationType() {
    if (tok_.kind != K::Name) expected(K::Name);
    // Copied because advance() replaces tok_, and the error at the end must still name the
    // offending word, as in `schema { foo: Query }`.
    Token t = tok_;
    advance();
    if (t.text == "query") return ast::OperationType::Query;
    if (t.text == "mutation") return ast::OperationType::Mutation;
    if (t.text == "subscription") return ast::OperationType::Subscription;
    unexpected(t);
  }

  void parseOperation() {
    const ast::Loc start = loc(tok_);
    // The slot and its root entry are made before the body is parsed, which keeps rootNodes in
    // source order. The body is filled in a local and stored by index once complete.
    Ref op = doc_.Add(doc_.operations, ast::OperationDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::OperationDefinition, op});
    ast::OperationDefinition o;
    o.loc = start;
    if (peek(K::BraceL)) {
      o.operationType = ast::OperationType::Query;
      // Nothing has been pushed since mark(), so this yields an empty list, which directives can
      // share.
      o.variables = finish(mark());
      o.directives = o.variables;
      o.selectionSet = parseSelectionSet();
      doc_.operations[op] = o;
      return;
    }
    o.operationType = parseOperationType();
    if (peek(K::Name)) o.name = expectName();
    size_t m = mark();
    if (optional(K::ParenL)) {
      // The body runs before the closing parenthesis is tested, so `query ()` fails on the missing
      // `$`. The other do-while lists here reject empty brackets in the same way.
      do {
        push(parseVariableDefinition());
      } while (!optional(K::ParenR));
    }
    o.variables = finish(m);
    o.directives = parseDirectives(false);
    o.selectionSet = parseSelectionSet();
    doc_.operations[op] = o;
  }

  Ref parseVariableDefinition() {
    const ast::Loc start = loc(tok_);
    ast::VariableDefinition v;
    v.loc = start;
    expect(K::Dollar);
    v.name = expectName();
    expect(K::Colon);
    v.type = parseTypeReference();
    // The true argument forbids variables inside the default value, at any depth.
    if (optional(K::Equals)) v.defaultValue = parseValue(true);
    v.directives = parseDirectives(true);
    return doc_.Add(doc_.variableDefinitions, v);
  }

  std::string_view parseFragmentName() {
    // `on` is refused as a fragment name because it introduces the type condition. A quoted "on"
    // would be rejected by expectName() anyway; checking it here only changes the message.
    if (valueIs(tok_, "on")) unexpected(tok_);
    return expectName();
  }

  void parseFragmentDefinition() {
    const ast::Loc start = loc(tok_);
    Ref fr = doc_.Add(doc_.fragments, ast::FragmentDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::FragmentDefinition, fr});
    ast::FragmentDefinition f;
    f.loc = start;
    expectKeyword("fragment");
    f.name = parseFragmentName();
    expectKeyword("on");
    f.typeCondition = parseNamedType();
    f.directives = parseDirectives(false);
    f.selectionSet = parseSelectionSet();
    doc_.fragments[fr] = f;
  }

  // ---- selections ----
  Ref parseSelectionSet() {
    // Does not consume the brace when it is present: tok_ must still be the brace for the depth
    // check and the location below.
    if (!peek(K::BraceL)) expect(K::BraceL);
    enter(tok_);
    Ref s = doc_.Add(doc_.selectionSets, ast::SelectionSet{{}, loc(tok_)});
    advance();
    size_t m = mark();
    do {
      ast::Selection sel;
      if (peek(K::Spread)) {
        sel = parseFragment();
      } else {
        sel = ast::Selection{ast::SelectionKind::Field, parseField()};
      }
      push(doc_.Add(doc_.selections, sel));
    } while (!optional(K::BraceR));
    // Indexed anew instead of through a kept reference, because nested selection sets have been
    // added to the same array in the meantime.
    doc_.selectionSets[s].selections = finish(m);
    leave();
    return s;
  }

  Ref parseField() {
    const ast::Loc start = loc(tok_);
    // Reserving before the sub-selections gives a parent a lower index than its children: in `{ a
    // { b } c }` the fields are added as a, b, c. Their Selection entries are added after each
    // field returns, so those come as b, a, c.
    Ref fr = doc_.Add(doc_.fields, ast::Field{});
    ast::Field f;
    f.loc = start;
    // Whether the first name is an alias is known only once the next token is seen: `x: name` has
    // alias x, while plain `name` leaves the alias at its default.
    std::string_view nameOrAlias = expectName();
    if (optional(K::Colon)) {
      f.alias = nameOrAlias;
      f.name = expectName();
    } else {
      f.name = nameOrAlias;
    }
    f.arguments = parseArguments(false);
    f.directives = parseDirectives(false);
    if (peek(K::BraceL)) f.selectionSet = parseSelectionSet();
    doc_.fields[fr] = f;
    return fr;
  }

  ast::Selection parseFragment() {
    const ast::Loc start = loc(tok_);
    advance();
    // After `...`, the word `on` starts a typed inline fragment and any other name is a spread.
    // Anything else, such as `... @include(if: $a) {` or `... {`, is an inline fragment without a
    // type condition.
    bool hasTypeCondition = optionalKeyword("on");
    if (!hasTypeCondition && peek(K::Name)) {
      ast::FragmentSpread s;
      s.loc = start;
      s.name = parseFragmentName();
      s.directives = parseDirectives(false);
      return ast::Selection{ast::SelectionKind::FragmentSpread, doc_.Add(doc_.fragmentSpreads, s)};
    }
    Ref ir = doc_.Add(doc_.inlineFragments, ast::InlineFragment{});
    ast::InlineFragment f;
    f.loc = start;
    if (hasTypeCondition) f.typeCondition = parseNamedType();
    f.directives = parseDirectives(false);
    f.selectionSet = parseSelectionSet();
    doc_.inlineFragments[ir] = f;
    return ast::Selection{ast::SelectionKind::InlineFragment, ir};
  }

  RefList parseArguments(bool isConst) {
    // The mark is taken even when no parenthesis follows, so a missing argument list comes out as
    // an empty one.
    size_t m = mark();
    if (optional(K::ParenL)) {
      do {
        const ast::Loc start = loc(tok_);
        ast::Argument a;
        a.loc = start;
        a.name = expectName();
        expect(K::Colon);
        a.value = parseValue(isConst);
        push(doc_.Add(doc_.arguments, a));
      } while (!optional(K::ParenR));
    }
    return finish(m);
  }

  RefList parseDirectives(bool isConst) {
    size_t m = mark();
    while (peek(K::At)) {
      const ast::Loc start = loc(tok_);
      advance();
      ast::Directive d;
      d.loc = start;
      d.name = expectName();
      // isConst is passed on to the argument values, so directives in type definitions and on
      // variable definitions cannot use variables.
      d.arguments = parseArguments(isConst);
      push(doc_.Add(doc_.directives, d));
    }
    return finish(m);
  }

  // ---- values and types ----
  Ref addValue(ast::ValueKind kind, const Token& t) {
    ast::Value v;
    v.kind = kind;
    v.text = t.text;
    v.loc = loc(t);
    return doc_.Add(doc_.values, v);
  }

  Ref parseStringLiteral() {
    Token t = tok_;
    advance();
    Ref r = addValue(ast::ValueKind::String, t);
    doc_.values[r].block = t.kind == K::BlockString;
    return r;
  }

  Ref parseValue(bool isConst) {
    // A copy, since the cases below advance before they build the value or report an error.
    Token t = tok_;
    switch (t.kind) {
      case K::BracketL: {
        enter(t);
        Ref r = addValue(ast::ValueKind::List, t);
        // Drops the bracket character that addValue() stored as text; a list is described by its
        // items alone.
        doc_.values[r].text = {};
        advance();
        size_t m = mark();
        while (!optional(K::BracketR)) push(parseValue(isConst));
        // Unlike argument lists, `[]` and `{}` are valid values, hence the while loops. Items
        // refer to doc_.values for a list but to doc_.objectFields for an object, so readers must
        // check the kind first.
        doc_.values[r].items = finish(m);
        leave();
        return r;
      }
      case K::BraceL: {
        enter(t);
        Ref r = addValue(ast::ValueKind::Object, t);
        doc_.values[r].text = {};
        advance();
        size_t m = mark();
        while (!optional(K::BraceR)) {
          const ast::Loc start = loc(tok_);
          ast::ObjectField f;
          f.loc = start;
          f.name = expectName();
          expect(K::Colon);
          f.value = parseValue(isConst);
          push(doc_.Add(doc_.objectFields, f));
        }
        doc_.values[r].items = finish(m);
        leave();
        return r;
      }
      case K::Int:
        advance();
        return addValue(ast::ValueKind::Int, t);
      case K::Float:
        advance();
        return addValue(ast::ValueKind::Float, t);
      case K::String:
      case K::BlockString:
        return parseStringLiteral();
      case K::Name: {
        advance();
        if (t.text == "true" || t.text == "false") {
          Ref r = addValue(ast::ValueKind::Boolean, t);
          doc_.values[r].boolean = t.text == "true";
          return r;
        }
        if (t.text == "null") return addValue(ast::ValueKind::Null, t);
        return addValue(ast::ValueKind::Enum, t);
      }
      case K::Dollar: {
        advance();
        if (isConst) {
          // For `$x` in a constant position the message names the variable; for a lone `$` it
          // reports just the unexpected token.
          if (peek(K::Name)) {
            fail(t.start,
                 "Unexpected variable \"$" + std::string(tok_.text) + "\" in constant value.");
          }
          unexpected(t);
        }
        std::string_view name = expectName();
        Ref r = addValue(ast::ValueKind::Variable, t);
        // The stored text is the name without `$`, while the location remains that of the `$`.
        doc_.values[r].text = name;
        return r;
      }
      default:
        unexpected(t);
    }
  }

  Ref parseNamedType() {
    ast::Type ty;
    ty.kind = ast::TypeKind::Named;
    ty.loc = loc(tok_);
    ty.name = expectName();
    return doc_.Add(doc_.types, ty);
  }

  // Builds from the inside out, each wrapper pointing at what it wraps. `[Int!]!` adds Int,
  // NonNull, List, NonNull in that order and returns the last. The outer two carry the position of
  // `[`, the inner two that of Int.
  Ref parseTypeReference() {
    const ast::Loc start = loc(tok_);
    Ref inner;
    if (peek(K::BracketL)) {
      enter(tok_);
      advance();
      Ref item = parseTypeReference();
      expect(K::BracketR);
      leave();
      ast::Type ty;
      ty.kind = ast::TypeKind::List;
      ty.ofType = item;
      ty.loc = start;
      inner = doc_.Add(doc_.types, ty);
    } else {
      inner = parseNamedType();
    }
    // At most one `!` is taken per level; a second one is left for the caller, which finds it
    // unexpected.
    if (optional(K::Bang)) {
      ast::Type ty;
      ty.kind = ast::TypeKind::NonNull;
      ty.ofType = inner;
      ty.loc = start;
      return doc_.Add(doc_.types, ty);
    }
    return inner;
  }

  // ---- type system ----
  Ref parseDescription() {
    if (peek(K::String) || peek(K::BlockString)) return parseStringLiteral();
    return kNone;
  }

  Ref parseRootOperationType() {
    const ast::Loc start = loc(tok_);
    ast::RootOperationTypeDefinition r;
    r.loc = start;
    r.operationType = parseOperationType();
    expect(K::Colon);
    r.namedType = expectName();
    return doc_.Add(doc_.rootOperationTypes, r);
  }

  void parseSchemaDefinition() {
    const ast::Loc start = loc(tok_);
    Ref sr = doc_.Add(doc_.schemaDefinitions, ast::SchemaDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::SchemaDefinition, sr});
    ast::SchemaDefinition s;
    s.loc = start;
    s.description = parseDescription();
    expectKeyword("schema");
    s.directives = parseDirectives(true);
    expect(K::BraceL);
    size_t m = mark();
    do {
      push(parseRootOperationType());
    } while (!optional(K::BraceR));
    s.rootOperationTypes = finish(m);
    doc_.schemaDefinitions[sr] = s;
  }

  void parseSchemaExtension() {
    const ast::Loc start = loc(tok_);
    Ref sr = doc_.Add(doc_.schemaDefinitions, ast::SchemaDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::SchemaDefinition, sr});
    ast::SchemaDefinition s;
    // Extensions share the array and node kind of full definitions, so this flag is what tells
    // them apart.
    s.extension = true;
    s.loc = start;
    expectKeyword("extend");
    expectKeyword("schema");
    s.directives = parseDirectives(true);
    size_t m = mark();
    if (optional(K::BraceL)) {
      do {
        push(parseRootOperationType());
      } while (!optional(K::BraceR));
    }
    s.rootOperationTypes = finish(m);
    // An extension must add something. `extend schema` alone is reported at the token that follows
    // it.
    if (s.directives.empty() && s.rootOperationTypes.empty()) unexpected(tok_);
    doc_.schemaDefinitions[sr] = s;
  }

  // A list of names separated by `delimiter`, which may also lead.
  RefList parseDelimitedNames(K delimiter, bool directiveLocations) {
    size_t m = mark();
    // Allows a leading delimiter, as in `= | A | B`. A trailing one fails, because a name must
    // follow each later delimiter.
    optional(delimiter);
    do {
      // Saved before expectName() moves on, so that an unknown directive location is reported at
      // its own position.
      Token start = tok_;
      std::string_view n = expectName();
      if (directiveLocations && !IsDirectiveLocation(n)) unexpected(start);
      push(addName(n));
    } while (optional(delimiter));
    return finish(m);
  }

  // Serves both field or directive arguments, in parentheses, and input object fields, in braces;
  // the caller picks the pair.
  RefList parseInputValueDefinitions(K open, K close) {
    size_t m = mark();
    if (optional(open)) {
      do {
        const ast::Loc start = loc(tok_);
        ast::InputValueDefinition v;
        v.loc = start;
        v.description = parseDescription();
        v.name = expectName();
        expect(K::Colon);
        v.type = parseTypeReference();
        if (optional(K::Equals)) v.defaultValue = parseValue(true);
        v.directives = parseDirectives(true);
        push(doc_.Add(doc_.inputValueDefinitions, v));
      } while (!optional(close));
    }
    return finish(m);
  }

  RefList parseFieldDefinitions() {
    size_t m = mark();
    if (optional(K::BraceL)) {
      do {
        const ast::Loc start = loc(tok_);
        Ref fr = doc_.Add(doc_.fieldDefinitions, ast::FieldDefinition{});
        ast::FieldDefinition f;
        f.loc = start;
        f.description = parseDescription();
        f.name = expectName();
        f.arguments = parseInputValueDefinitions(K::ParenL, K::ParenR);
        expect(K::Colon);
        f.type = parseTypeReference();
        f.directives = parseDirectives(true);
        doc_.fieldDefinitions[fr] = f;
        push(fr);
      } while (!optional(K::BraceR));
    }
    return finish(m);
  }

  RefList parseEnumValueDefinitions() {
    size_t m = mark();
    if (optional(K::BraceL)) {
      do {
        const ast::Loc start = loc(tok_);
        ast::EnumValueDefinition v;
        v.loc = start;
        v.description = parseDescription();
        // These words would read as boolean or null literals in parseValue(), so an enum value
        // with such a name could not be written. `enum E { true }` gives `Name "true" is reserved
        // and cannot be used for an enum value.`
        if (valueIs(tok_, "true") || valueIs(tok_, "false") || valueIs(tok_, "null")) {
          fail(tok_.start,
               DescribeToken(tok_) + " is reserved and cannot be used for an enum value.");
        }
        v.name = expectName();
        v.directives = parseDirectives(true);
        push(doc_.Add(doc_.enumValueDefinitions, v));
      } while (!optional(K::BraceR));
    }
    return finish(m);
  }

  void parseTypeDefinition(ast::TypeDefinitionKind kind, bool extension) {
    using TK = ast::TypeDefinitionKind;
    const ast::Loc start = loc(tok_);
    Ref tr = doc_.Add(doc_.typeDefinitions, ast::TypeDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::TypeDefinition, tr});
    ast::TypeDefinition t;
    t.kind = kind;
    t.extension = extension;
    t.loc = start;
    // Extensions take no description. Here tok_ is still `extend`, because parseExtension() only
    // peeked at the word after it.
    if (extension) {
      expectKeyword("extend");
    } else {
      t.description = parseDescription();
    }
    switch (kind) {
      case TK::Scalar:
        expectKeyword("scalar");
        break;
      case TK::Object:
        expectKeyword("type");
        break;
      case TK::Interface:
        expectKeyword("interface");
        break;
      case TK::Union:
        expectKeyword("union");
        break;
      case TK::Enum:
        expectKeyword("enum");
        break;
      case TK::InputObject:
        expectKeyword("input");
        break;
    }
    t.name = expectName();
    t.interfaces = finish(mark());
    // Every list gets the same valid empty value, so those that do not belong to this kind need no
    // special treatment.
    t.fields = t.unionMembers = t.enumValues = t.inputFields = t.interfaces;
    bool empty = true;
    if (kind == TK::Object || kind == TK::Interface) {
      // Only object and interface types read `implements`. After a scalar's name the word is left
      // over and fails as the start of the next definition.
      if (optionalKeyword("implements")) t.interfaces = parseDelimitedNames(K::Amp, false);
    }
    t.directives = parseDirectives(true);
    switch (kind) {
      case TK::Scalar:
        empty = t.directives.empty();
        break;
      case TK::Object:
      case TK::Interface:
        t.fields = parseFieldDefinitions();
        empty = t.interfaces.empty() && t.directives.empty() && t.fields.empty();
        break;
      case TK::Union:
        if (optional(K::Equals)) t.unionMembers = parseDelimitedNames(K::Pipe, false);
        empty = t.directives.empty() && t.unionMembers.empty();
        break;
      case TK::Enum:
        t.enumValues = parseEnumValueDefinitions();
        empty = t.directives.empty() && t.enumValues.empty();
        break;
      case TK::InputObject:
        t.inputFields = parseInputValueDefinitions(K::BraceL, K::BraceR);
        empty = t.directives.empty() && t.inputFields.empty();
        break;
    }
    // `type Foo` without a body is accepted, but `extend type Foo` must add at least one
    // interface, directive or field. The error points at the token after the name.
    if (extension && empty) unexpected(tok_);
    doc_.typeDefinitions[tr] = t;
  }

  void parseDirectiveDefinition() {
    const ast::Loc start = loc(tok_);
    Ref dr = doc_.Add(doc_.directiveDefinitions, ast::DirectiveDefinition{});
    doc_.rootNodes.push_back(ast::Node{ast::NodeKind::DirectiveDefinition, dr});
    ast::DirectiveDefinition d;
    d.loc = start;
    d.description = parseDescription();
    expectKeyword("directive");
    expect(K::At);
    d.name = expectName();
    d.arguments = parseInputValueDefinitions(K::ParenL, K::ParenR);
    // Optional and read before `on`, the order the grammar fixes: `directive @a repeatable on
    // FIELD`.
    d.repeatable = optionalKeyword("repeatable");
    expectKeyword("on");
    d.locations = parseDelimitedNames(K::Pipe, true);
    doc_.directiveDefinitions[dr] = d;
  }

  void parseExtension() {
    // tok_ is `extend`, which stays unconsumed so that the chosen method records its position as
    // the start.
    const Token& keyword = lookahead();
    if (keyword.kind == K::Name) {
      std::string_view w = keyword.text;
      if (w == "schema") return parseSchemaExtension();
      if (w == "scalar") return parseTypeDefinition(ast::TypeDefinitionKind::Scalar, true);
      if (w == "type") return parseTypeDefinition(ast::TypeDefinitionKind::Object, true);
      if (w == "interface") return parseTypeDefinition(ast::TypeDefinitionKind::Interface, true);
      if (w == "union") return parseTypeDefinition(ast::TypeDefinitionKind::Union, true);
      if (w == "enum") return parseTypeDefinition(ast::TypeDefinitionKind::Enum, true);
      if (w == "input") return parseTypeDefinition(ast::TypeDefinitionKind::InputObject, true);
    }
    unexpected(keyword);
  }

  Lexer& lexer_;
  ast::Document& doc_;
  // Lists in progress, innermost on top; each list owns the entries above its own mark.
  std::vector<Ref>& scratch_;
  uint32_t maxDepth_;
  uint32_t depth_ = 0;
  Token tok_;
  Token peeked_;
  bool hasPeeked_ = false;
};

void Parser::Parse(std::string_view source, ast::Document& doc, Report& report,
                   const ParseOptions& options) {
  doc.Reset();
  // A parse that threw never reached its finish() calls, so stale entries may remain from the
  // previous run.
  scratch_.clear();
  lexer_.Reset(source);
  try {
    ParserImpl impl(*this, doc, options);
    impl.parseDocument();
    // Reached only when the whole source parsed. After an error the document keeps whatever was
    // added so far, including reserved entries still at their defaults, so callers must consult
    // the report.
    doc.RebuildIndex();
  } catch (const SyntaxError& e) {
    ExternalError err;
    err.message = "Syntax Error: " + e.message;
    // The error carries a byte offset, which is converted to a line and column here, only when an
    // error occurs.
    err.locations.push_back(LocationAt(source, e.position));
    report.AddExternal(std::move(err));
  } catch (const std::exception& e) {
    report.AddInternal(std::string("parse: ") + e.what());
  }
}

bool ParseDocument(std::string_view source, ast::Document& doc, Report& report,
                   const ParseOptions& options) {
  // One parser per thread lets the scratch storage be reused between calls without locking.
  thread_local Parser parser;
  // Compares counts instead of testing for emptiness, so errors already in the report do not
  // matter: with two beforehand and two afterwards, the result is true.
  size_t before = report.externalErrors.size() + report.internalErrors.size();
  parser.Parse(source, doc, report, options);
  return report.externalErrors.size() + report.internalErrors.size() == before;
}

}  // namespace tarvo::gql
