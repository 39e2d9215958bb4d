/*
 * Turns an arena document back into GraphQL text by recursive descent: the methods follow the
 * document's refs from definitions down to names and values and append to one shared output
 * string. The current block depth is the other shared state; it is raised around the items of a
 * block and read at each line break. Where the layout depends on width or on line breaks, the text
 * is printed first, measured in place, then cut off and printed again if it does not fit. String
 * values are decoded and encoded again on the way, so their escapes may differ from the source.
 */
#include "gql/toolkit/printer/printer.h"

#include <cstdint>

#include "gql/toolkit/strings.h"

namespace tarvo::gql {

namespace {

using ast::kNone;
using ast::Ref;
using ast::RefList;

// Executable fields whose argument list would run past this many UTF-16 code
// units print one argument per line.
constexpr size_t kMaxLineLength = 80;
// Block strings longer than this always get their own lines.
constexpr size_t kMaxInlineBlockString = 70;

// Length in UTF-16 code units, the unit the layout rules count in.
size_t utf16Length(std::string_view s) {
  // U+0061, U+00E9 and U+1F600 take 1 + 2 + 4 = 7 bytes in UTF-8 but count 1 + 1 + 2 = 4 units
  // here. The count relies on well-formed UTF-8, since it looks at bytes one by one.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // first byte of a character
    if (c >= 0xF0) ++n;           // four-byte characters need a surrogate pair
  }
  return n;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Keeps references to the document, the options and the output string, so all three must outlive
// it. Methods append to the output or cut it back to a position they noted themselves, so text
// written earlier stays untouched.
class Printer {
 public:
  Printer(const ast::Document& doc, const PrintOptions& options, std::string& out)
      : doc_(doc), options_(options), out_(out) {}

  void document() {
    bool first = true;
    for (const ast::Node& n : doc_.rootNodes) {
      // `mark` lies before the separator and `start` after it. Cutting back to `mark` removes the
      // separator along with the empty definition, and `first` stays true if nothing has been
      // printed yet, so the text cannot begin with a blank line.
      size_t mark = out_.size();
      if (!first) out_ += "\n\n";
      size_t start = out_.size();
      node(n);
      if (out_.size() == start) {
        out_.resize(mark);
      } else {
        first = false;
      }
    }
  }

  void node(ast::Node n) {
    using K = ast::NodeKind;
    const Ref r = n.ref;
    // Has to come before the switch: most cases use r as an index straight away, and methods such
    // as argument() and objectField() do not check it themselves.
    if (r == kNone) return;
    switch (n.kind) {
      // clang-format off
      case K::OperationDefinition:         return operation(doc_.operations[r]);
      case K::FragmentDefinition:          return fragment(doc_.fragments[r]);
      case K::VariableDefinition:          return variableDefinition(doc_.variableDefinitions[r]);
      case K::SelectionSet:                return selectionSet(r);
      case K::Field:                       return field(doc_.fields[r]);
      case K::FragmentSpread:              return fragmentSpread(doc_.fragmentSpreads[r]);
      case K::InlineFragment:              return inlineFragment(doc_.inlineFragments[r]);
      case K::Directive:                   return directive(doc_.directives[r]);
      case K::Argument:                    return argument(r);
      case K::Value:                       return value(r);
      case K::ObjectField:                 return objectField(r);
      case K::Type:                        return type(r);
      case K::SchemaDefinition:            return schemaDefinition(doc_.schemaDefinitions[r]);
      case K::RootOperationTypeDefinition: return rootOperationType(r);
      case K::TypeDefinition:              return typeDefinition(doc_.typeDefinitions[r]);
      case K::FieldDefinition:             return fieldDefinition(doc_.fieldDefinitions[r]);
      case K::InputValueDefinition:        return inputValueDefinition(r);
      case K::EnumValueDefinition:         return enumValueDefinition(doc_.enumValueDefinitions[r]);
      case K::DirectiveDefinition:         return directiveDefinition(doc_.directiveDefinitions[r]);
      case K::Unknown: return;
        // clang-format on
    }
  }

 private:
  // A line break followed by the indentation of the current block level.
  // Every line break goes through here, those inside block strings
  // included, so nested text is indented exactly once per enclosing block.
  void newline() {
    out_ += '\n';
    out_.append(2 * static_cast<size_t>(level_), ' ');
  }

  // Appends each piece in turn.
  template <typename... Pieces>
  void put(const Pieces&... pieces) {
    ((out_ += pieces), ...);
  }

  // Replaces each '\n' with newline(), so at level 1 the blank line in "a\n\nb" receives two
  // spaces as well. DecodeBlockString leaves blank lines out when it finds the common indent and
  // strips that indent from them, so the added spaces disappear on reading.
  void text(std::string_view s) {
    size_t from = 0;
    for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', from)) {
      out_.append(s.substr(from, i - from));
      newline();
      from = i + 1;
    }
    out_.append(s.substr(from));
  }

  // Separators go between items, so an empty list appends nothing; brackets are up to the caller.
  // `fn` receives the ref stored at position i, not i itself.
  template <typename Fn>
  void list(RefList l, std::string_view separator, Fn fn) {
    for (uint32_t i = 0; i < l.count; ++i) {
      if (i > 0) out_ += separator;
      fn(doc_.at(l, i));
    }
  }

  // `open`, one item per line one level deeper, `close`.
  template <typename Fn>
  void lines(RefList l, char open, char close, Fn fn) {
    // An empty list would still put the closing bracket on a line of its own, so block(), field()
    // and argumentDefinitions() each test for one before calling.
    out_ += open;
    ++level_;
    for (uint32_t i = 0; i < l.count; ++i) {
      newline();
      fn(doc_.at(l, i));
    }
    // The level drops before the last line break so that the closing bracket lines up with the
    // line that opened the block.
    --level_;
    newline();
    out_ += close;
  }

  // `{`, one item per line one level deeper, `}`; nothing for no items.
  template <typename Fn>
  void block(RefList l, Fn fn) {
    if (!l.empty()) lines(l, '{', '}', fn);
  }

  // field() and inlineFragment() ask this before writing the space in front of `{`; block() prints
  // nothing for an empty set, and the space would be left dangling.
  bool hasSelections(Ref selectionSet) const {
    return selectionSet != kNone && !doc_.selectionSets[selectionSet].selections.empty();
  }

  void directives(RefList l) {
    list(l, " ", [&](Ref r) { directive(doc_.directives[r]); });
  }
  // " @a @b" or nothing.
  void spacedDirectives(RefList l) {
    if (l.empty()) return;
    out_ += ' ';
    directives(l);
  }

  // The closing newline() uses the current level, which puts the described item directly under its
  // description. That '\n' is also what makes argumentDefinitions() switch to one argument per
  // line.
  void description(Ref d) {
    if (d == kNone || options_.omitDescriptions) return;
    value(d);
    newline();
  }

  // ---- executable definitions ----

  void operation(const ast::OperationDefinition& op) {
    // An unknown operation type is treated as a query, both for the keyword and for the shorthand
    // test below.
    std::string_view word = op.operationType == ast::OperationType::Unknown
                                ? std::string_view("query")
                                : ast::OperationTypeName(op.operationType);
    bool shorthand =
        word == "query" && op.name.empty() && op.variables.empty() && op.directives.empty();
    if (!shorthand) {
      out_ += word;
      // An anonymous operation with variables prints as `query ($id: ID)`, a named one as `query
      // Q($id: ID)`; with neither, the next space comes from the directives or from the one before
      // the selection set.
      if (!op.name.empty() || !op.variables.empty()) out_ += ' ';
      out_ += op.name;
      if (!op.variables.empty()) {
        out_ += '(';
        list(op.variables, ", ", [&](Ref r) { variableDefinition(doc_.variableDefinitions[r]); });
        out_ += ')';
      }
      spacedDirectives(op.directives);
      out_ += ' ';
    }
    selectionSet(op.selectionSet);
  }

  void fragment(const ast::FragmentDefinition& f) {
    put("fragment ", f.name, " on ");
    type(f.typeCondition);
    spacedDirectives(f.directives);
    out_ += ' ';
    selectionSet(f.selectionSet);
  }

  void variableDefinition(const ast::VariableDefinition& v) {
    put('$', v.name, ": ");
    type(v.type);
    if (v.defaultValue != kNone) {
      out_ += " = ";
      value(v.defaultValue);
    }
    spacedDirectives(v.directives);
  }

  void selectionSet(Ref r) {
    if (r == kNone) return;
    block(doc_.selectionSets[r].selections, [&](Ref s) { selection(doc_.selections[s]); });
  }

  void selection(const ast::Selection& s) {
    if (s.ref == kNone) return;
    switch (s.kind) {
      case ast::SelectionKind::Field:
        field(doc_.fields[s.ref]);
        break;
      case ast::SelectionKind::FragmentSpread:
        fragmentSpread(doc_.fragmentSpreads[s.ref]);
        break;
      case ast::SelectionKind::InlineFragment:
        inlineFragment(doc_.inlineFragments[s.ref]);
        break;
    }
  }

  // `start` lies before the alias, so alias and name count towards the line limit. Directives and
  // the selection set do not, because they are appended after the measurement.
  void field(const ast::Field& f) {
    size_t start = out_.size();
    if (f.hasAlias()) {
      put(f.alias, ": ");
    }
    out_ += f.name;
    if (!f.arguments.empty()) {
      // The rule measures the argument line as it reads before the block
      // levels around it indent its line breaks: print it at level 0 first.
      size_t argsAt = out_.size();
      int level = level_;
      level_ = 0;
      inlineArguments(f.arguments);
      level_ = level;
      // This view points into out_, so both tests on it must be finished before out_ is changed
      // below.
      std::string_view line(out_.data() + start, out_.size() - start);
      bool tooLong = utf16Length(line) > kMaxLineLength;
      bool breaks = line.find('\n') != std::string_view::npos;
      // The trial text stays when it is short and has no line break, or when it has breaks but
      // level 0 is the real level. A text of 80 units fits and one of 81 is broken up. The length
      // covers the whole text, so a block string argument counts with all its lines. A short text
      // with breaks inside a block is printed inline again, this time with the real indentation.
      if (tooLong || (breaks && level_ > 0)) {
        out_.resize(argsAt);
        if (tooLong) {
          lines(f.arguments, '(', ')', [&](Ref r) { argument(r); });
        } else {
          inlineArguments(f.arguments);
        }
      }
    }
    spacedDirectives(f.directives);
    if (hasSelections(f.selectionSet)) {
      out_ += ' ';
      selectionSet(f.selectionSet);
    }
  }

  void inlineArguments(RefList args) {
    out_ += '(';
    list(args, ", ", [&](Ref r) { argument(r); });
    out_ += ')';
  }

  void argument(Ref r) {
    const ast::Argument& a = doc_.arguments[r];
    put(a.name, ": ");
    value(a.value);
  }

  void fragmentSpread(const ast::FragmentSpread& s) {
    put("...", s.name);
    spacedDirectives(s.directives);
  }

  void inlineFragment(const ast::InlineFragment& f) {
    out_ += "...";
    // Without a type condition the dots are followed directly by the directives or the selections,
    // as in `... @include(if: $a) {`.
    if (f.typeCondition != kNone) {
      out_ += " on ";
      type(f.typeCondition);
    }
    spacedDirectives(f.directives);
    if (hasSelections(f.selectionSet)) {
      out_ += ' ';
      selectionSet(f.selectionSet);
    }
  }

  void directive(const ast::Directive& d) {
    put('@', d.name);
    // Directive arguments stay inline whatever their width; the limit in field() is not applied to
    // them.
    if (!d.arguments.empty()) inlineArguments(d.arguments);
  }

  // ---- values and types ----

  void value(Ref r) {
    if (r == kNone) return;
    const ast::Value& v = doc_.values[r];
    switch (v.kind) {
      case ast::ValueKind::Variable:
        put('$', v.text);
        break;
      case ast::ValueKind::Int:
      case ast::ValueKind::Float:
      case ast::ValueKind::Enum:
        // Printed from the stored text, so a number keeps its spelling: `1e3` does not become
        // `1000`.
        out_ += v.text;
        break;
      case ast::ValueKind::String: {
        std::string decoded = DecodeStringValue(v);
        if (v.block) {
          text(PrintBlockString(decoded));
        } else {
          out_ += PrintString(decoded);
        }
        break;
      }
      case ast::ValueKind::Boolean:
        out_ += v.boolean ? "true" : "false";
        break;
      case ast::ValueKind::Null:
        out_ += "null";
        break;
      case ast::ValueKind::List:
        out_ += '[';
        list(v.items, ", ", [&](Ref item) { value(item); });
        out_ += ']';
        break;
      case ast::ValueKind::Object:
        out_ += '{';
        list(v.items, ", ", [&](Ref f) { objectField(f); });
        out_ += '}';
        break;
    }
  }

  void objectField(Ref r) {
    const ast::ObjectField& f = doc_.objectFields[r];
    put(f.name, ": ");
    value(f.value);
  }

  // Wrappers recurse into ofType and add their marks around the result. A non-null list of
  // non-null Int prints `[`, then `Int`, `!`, `]` and at last the outer `!`, giving `[Int!]!`.
  void type(Ref r) {
    if (r == kNone) return;
    const ast::Type& t = doc_.types[r];
    switch (t.kind) {
      case ast::TypeKind::Named:
        out_ += t.name;
        break;
      case ast::TypeKind::List:
        out_ += '[';
        type(t.ofType);
        out_ += ']';
        break;
      case ast::TypeKind::NonNull:
        type(t.ofType);
        out_ += '!';
        break;
    }
  }

  // ---- type-system definitions ----

  void schemaDefinition(const ast::SchemaDefinition& s) {
    // The grammar gives extensions no description, so one stored on an extension is not printed;
    // typeDefinition() does the same.
    if (s.extension) {
      out_ += "extend schema";
    } else {
      description(s.description);
      out_ += "schema";
    }
    spacedDirectives(s.directives);
    if (!s.rootOperationTypes.empty()) {
      out_ += ' ';
      block(s.rootOperationTypes, [&](Ref r) { rootOperationType(r); });
    }
  }

  void rootOperationType(Ref r) {
    const ast::RootOperationTypeDefinition& o = doc_.rootOperationTypes[r];
    put(ast::OperationTypeName(o.operationType), ": ", o.namedType);
  }

  static std::string_view keyword(ast::TypeDefinitionKind k) {
    switch (k) {
      case ast::TypeDefinitionKind::Scalar:
        return "scalar";
      case ast::TypeDefinitionKind::Object:
        return "type";
      case ast::TypeDefinitionKind::Interface:
        return "interface";
      case ast::TypeDefinitionKind::Union:
        return "union";
      case ast::TypeDefinitionKind::Enum:
        return "enum";
      case ast::TypeDefinitionKind::InputObject:
        return "input";
    }
    // Reached for a kind the switch does not name; put() then appends nothing for the keyword.
    return {};
  }

  // These refs index the document's name strings rather than nodes, which is why list() with a
  // node printer does not fit. Interfaces, union members and directive locations are stored this
  // way.
  void names(RefList l, std::string_view separator) {
    for (uint32_t i = 0; i < l.count; ++i) {
      if (i > 0) out_ += separator;
      out_ += doc_.names[doc_.at(l, i)];
    }
  }

  void typeDefinition(const ast::TypeDefinition& t) {
    if (t.extension) {
      out_ += "extend ";
    } else {
      description(t.description);
    }
    put(keyword(t.kind), ' ', t.name);
    using K = ast::TypeDefinitionKind;
    bool hasInterfaces = t.kind == K::Object || t.kind == K::Interface;
    if (hasInterfaces && !t.interfaces.empty()) {
      out_ += " implements ";
      names(t.interfaces, " & ");
    }
    spacedDirectives(t.directives);
    // A union's field list is bookkeeping for lookups, never part of its text.
    RefList members = t.kind == K::Object || t.kind == K::Interface ? t.fields
                      : t.kind == K::Enum                           ? t.enumValues
                      : t.kind == K::InputObject                    ? t.inputFields
                                                                    : RefList{};
    if (!members.empty()) {
      out_ += ' ';
      // A ref in `members` indexes a different vector for each kind, so these branches must agree
      // with the choice of list above. A new kind with members needs a change in both places.
      block(members, [&](Ref r) {
        if (t.kind == K::Enum) {
          enumValueDefinition(doc_.enumValueDefinitions[r]);
        } else if (t.kind == K::InputObject) {
          inputValueDefinition(r);
        } else {
          fieldDefinition(doc_.fieldDefinitions[r]);
        }
      });
    }
    if (t.kind == K::Union && !t.unionMembers.empty()) {
      out_ += " = ";
      names(t.unionMembers, " | ");
    }
  }

  // Argument definitions on one line, or one per line when any of them
  // spans lines (a description, a block string default value).
  void argumentDefinitions(RefList args) {
    if (args.empty()) return;
    // Trial print at level 0, as in field(), but with no width limit: a long list without line
    // breaks stays on one line. Such a text contains no indentation, so it can be kept as it is at
    // any level.
    size_t start = out_.size();
    int level = level_;
    level_ = 0;
    inlineArgumentDefinitions(args);
    level_ = level;
    // The search begins at `start` because out_ may already hold line breaks from earlier text.
    if (out_.find('\n', start) == std::string::npos) return;
    out_.resize(start);
    lines(args, '(', ')', [&](Ref r) { inputValueDefinition(r); });
  }

  void inlineArgumentDefinitions(RefList args) {
    out_ += '(';
    list(args, ", ", [&](Ref r) { inputValueDefinition(r); });
    out_ += ')';
  }

  void fieldDefinition(const ast::FieldDefinition& f) {
    description(f.description);
    out_ += f.name;
    argumentDefinitions(f.arguments);
    out_ += ": ";
    type(f.type);
    spacedDirectives(f.directives);
  }

  // Prints both arguments and input object fields. The caller sets the level: 0 during the trial
  // in argumentDefinitions(), the block's own level inside lines().
  void inputValueDefinition(Ref r) {
    const ast::InputValueDefinition& v = doc_.inputValueDefinitions[r];
    description(v.description);
    put(v.name, ": ");
    type(v.type);
    if (v.defaultValue != kNone) {
      out_ += " = ";
      value(v.defaultValue);
    }
    spacedDirectives(v.directives);
  }

  void enumValueDefinition(const ast::EnumValueDefinition& e) {
    description(e.description);
    out_ += e.name;
    spacedDirectives(e.directives);
  }

  void directiveDefinition(const ast::DirectiveDefinition& d) {
    description(d.description);
    put("directive @", d.name);
    argumentDefinitions(d.arguments);
    // The grammar fixes this place for the word, between the arguments and `on`.
    if (d.repeatable) out_ += " repeatable";
    out_ += " on ";
    names(d.locations, " | ");
  }

  const ast::Document& doc_;
  const PrintOptions& options_;
  std::string& out_;
  // Counts enclosing blocks, not columns. field() and argumentDefinitions() set it to 0 for a
  // trial print and must restore it before printing anything else.
  int level_ = 0;
};

}  // namespace

std::string Print(const ast::Document& doc, const PrintOptions& options) {
  std::string out;
  Printer(doc, options, out).document();
  return out;
}

// A node with the ref kNone or the kind Unknown gives an empty string.
std::string PrintNode(const ast::Document& doc, ast::Node node, const PrintOptions& options) {
  std::string out;
  Printer(doc, options, out).node(node);
  return out;
}

std::string PrintString(std::string_view value) { return QuoteString(value); }

std::string PrintBlockString(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    // Matches do not overlap: of five quotes in a row the first three are escaped and the last two
    // copied. Near the end compare() sees fewer than three characters and cannot match.
    if (value.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped += value[i];
    }
  }

  // Lines as a reader of the block string sees them: split at \r\n, \n, \r.
  bool singleLine = true;
  bool laterLinesIndented = true;  // every line after the first empty or indented
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
    singleLine = false;
    // A break at the very end has no next character, so the empty last line leaves the flag alone.
    if (i + 1 < escaped.size()) {
      char next = escaped[i + 1];
      if (next != '\n' && next != '\r' && !isBlank(next)) laterLinesIndented = false;
    }
  }
  // For "a\n b" the reader ignores the first line when it finds the common indent, so without a
  // leading break it would strip one space and yield "a\nb". With the break, `a` is no longer the
  // first line, the common indent becomes 0 and the space survives.
  bool forceLeadingNewline = !singleLine && laterLinesIndented;

  std::string_view esc(escaped);
  bool trailingTripleQuotes = esc.ends_with("\\\"\"\"");
  bool trailingQuote = value.ends_with('"') && !trailingTripleQuotes;
  bool trailingSlash = value.ends_with('\\');
  // A final `"` would run into the closing quotes, and a final `\` would turn them into an escaped
  // `\"""`. The line break keeps them apart, and the reader drops the blank last line it creates.
  bool forceTrailingNewline = trailingQuote || trailingSlash;

  bool multipleLines = !singleLine || utf16Length(value) > kMaxInlineBlockString ||
                       forceTrailingNewline || forceLeadingNewline || trailingTripleQuotes;
  // Leading blanks of a one-line value survive on the opening line, which the reader does not
  // dedent. On a line of their own they would be taken for common indent and lost.
  bool skipLeadingNewline = singleLine && !value.empty() && isBlank(value.front());

  std::string out = "\"\"\"";
  if ((multipleLines && !skipLeadingNewline) || forceLeadingNewline) out += '\n';
  out += escaped;
  if (multipleLines || forceTrailingNewline) out += '\n';
  out += "\"\"\"";
  return out;
}

}  // namespace tarvo::gql
