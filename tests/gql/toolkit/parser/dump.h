// A canonical text form of a parsed document, the same form that
// oracle/dump.mjs writes for graphql-js, so that the two parsers' trees can be
// compared node by node (kinds, start line:column, names, decoded values).
#pragma once

#include <string>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/strings.h"

namespace tarvo::gql::testing {

// Walks a parsed document from its root nodes down and writes each node as a parenthesised group:
// a label, the start position, then the members in a fixed order. Nodes refer to each other by
// index, so each method takes a ref or a list of refs, looks it up in the matching array of the
// document and returns text for its caller to join. Absent members become a dash and empty lists
// become [], which keeps every member at its place. For example, the field in { a } gives
// (field@1:3 - a [] [] -), with no alias, arguments, directives or selection set.
class Dumper {
 public:
  explicit Dumper(const ast::Document& d) : d_(d) {}

  // Writes one line per root node in document order. The line break goes in front of each node but
  // the first, so there is none at the end, and an empty document gives an empty string.
  std::string Document() {
    std::string out;
    for (const ast::Node& n : d_.rootNodes) {
      if (!out.empty()) out += '\n';
      root(n, out);
    }
    return out;
  }

 private:
  static std::string at(ast::Loc l) {
    return "@" + std::to_string(l.line) + ":" + std::to_string(l.column);
  }
  // Escapes quotes, backslashes and control characters, so a string value with a line break in it
  // cannot split the line of its root node. Other bytes, UTF-8 sequences included, are copied as
  // they are.
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and
    // would be taken for control characters.
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  // Calls f with the ref stored at each position, not with the position itself, and puts single
  // spaces between the results. The caller's f decides which array the ref belongs to.
  template <typename F>
  std::string list(ast::RefList l, F f) {
    std::string out = "[";
    for (uint32_t i = 0; i < l.count; ++i) {
      if (i) out += ' ';
      out += f(d_.at(l, i));
    }
    return out + "]";
  }
  // Serves lists whose refs point straight into the names array: interfaces, union members and
  // directive locations. These entries are written without a position.
  std::string names(ast::RefList l) {
    return list(l, [&](ast::Ref r) { return std::string(d_.names[r]); });
  }
  std::string dirs(ast::RefList l) {
    return list(l, [&](ast::Ref r) {
      const ast::Directive& x = d_.directives[r];
      return "(dir" + at(x.loc) + " " + std::string(x.name) + " " + args(x.arguments) + ")";
    });
  }
  std::string args(ast::RefList l) {
    return list(l, [&](ast::Ref r) {
      const ast::Argument& x = d_.arguments[r];
      return "(arg" + at(x.loc) + " " + std::string(x.name) + " " + value(x.value) + ")";
    });
  }
  // Takes the writer as a member pointer, so one check for kNone serves values, types and
  // selection sets. The writers themselves index at once and must not be given kNone.
  std::string opt(ast::Ref r, std::string (Dumper::*f)(ast::Ref)) {
    return r == ast::kNone ? "-" : (this->*f)(r);
  }
  std::string value(ast::Ref r) {
    const ast::Value& v = d_.values[r];
    std::string a = at(v.loc);
    switch (v.kind) {
      case ast::ValueKind::Variable:
        return "(var" + a + " " + std::string(v.text) + ")";
      // Numbers are written as the text the node holds and are not converted, so two spellings of
      // the same number stay different in the dump.
      case ast::ValueKind::Int:
        return "(int" + a + " " + std::string(v.text) + ")";
      case ast::ValueKind::Float:
        return "(float" + a + " " + std::string(v.text) + ")";
      case ast::ValueKind::String:
        // Writes the decoded content, so escapes and block indentation are compared by their
        // result. The word block or quoted still tells apart two strings that have the same
        // content but different delimiters.
        return "(str" + a + (v.block ? " block " : " quoted ") + quote(DecodeStringValue(v)) + ")";
      case ast::ValueKind::Boolean:
        return "(bool" + a + (v.boolean ? " true)" : " false)");
      case ast::ValueKind::Null:
        return "(null" + a + ")";
      case ast::ValueKind::Enum:
        return "(enum" + a + " " + std::string(v.text) + ")";
      case ast::ValueKind::List:
        // The items of a list value are refs into the values array, so they go straight back into
        // this method.
        return "(list" + a + " " + list(v.items, [&](ast::Ref i) { return value(i); }) + ")";
      case ast::ValueKind::Object:
        // The items of an object value are refs into objectFields instead, and only the value of
        // each field leads back here.
        return "(obj" + a + " " +
               list(v.items,
                    [&](ast::Ref i) {
                      const ast::ObjectField& f = d_.objectFields[i];
                      return "(objfield" + at(f.loc) + " " + std::string(f.name) + " " +
                             value(f.value) + ")";
                    }) +
               ")";
    }
    // Reached only if the kind is none of the enumerators above. The mark keeps such a node
    // visible in the dump.
    return "?";
  }
  // Follows ofType inward until it reaches a named type, so [Int!] comes out as a listtype around
  // a nonnull around a named, each with its own position.
  std::string type(ast::Ref r) {
    const ast::Type& t = d_.types[r];
    switch (t.kind) {
      case ast::TypeKind::Named:
        return "(named" + at(t.loc) + " " + std::string(t.name) + ")";
      case ast::TypeKind::List:
        return "(listtype" + at(t.loc) + " " + type(t.ofType) + ")";
      case ast::TypeKind::NonNull:
        return "(nonnull" + at(t.loc) + " " + type(t.ofType) + ")";
    }
    return "?";
  }
  std::string selectionSet(ast::Ref r) {
    const ast::SelectionSet& s = d_.selectionSets[r];
    return "(sel" + at(s.loc) + " " +
           list(s.selections, [&](ast::Ref i) { return selection(d_.selections[i]); }) + ")";
  }
  // The ref has a meaning only together with the kind, which selects the array it points into.
  std::string selection(ast::Selection s) {
    switch (s.kind) {
      case ast::SelectionKind::Field: {
        const ast::Field& f = d_.fields[s.ref];
        return "(field" + at(f.loc) + " " + (f.hasAlias() ? std::string(f.alias) : "-") + " " +
               std::string(f.name) + " " + args(f.arguments) + " " + dirs(f.directives) + " " +
               opt(f.selectionSet, &Dumper::selectionSet) + ")";
      }
      case ast::SelectionKind::FragmentSpread: {
        const ast::FragmentSpread& f = d_.fragmentSpreads[s.ref];
        return "(spread" + at(f.loc) + " " + std::string(f.name) + " " + dirs(f.directives) + ")";
      }
      case ast::SelectionKind::InlineFragment: {
        const ast::InlineFragment& f = d_.inlineFragments[s.ref];
        // The type condition may be absent, as in ... { a }, and then shows as a dash. The
        // selection set is written without that check.
        return "(inline" + at(f.loc) + " " + opt(f.typeCondition, &Dumper::type) + " " +
               dirs(f.directives) + " " + selectionSet(f.selectionSet) + ")";
      }
    }
    return "?";
  }
  // Shared by field arguments, directive arguments and the fields of input types, which all have
  // the same node form.
  std::string inputValues(ast::RefList l) {
    return list(l, [&](ast::Ref r) {
      const ast::InputValueDefinition& v = d_.inputValueDefinitions[r];
      return "(inputdef" + at(v.loc) + " " + opt(v.description, &Dumper::value) + " " +
             std::string(v.name) + " " + type(v.type) + " " + opt(v.defaultValue, &Dumper::value) +
             " " + dirs(v.directives) + ")";
    });
  }
  // Appends to out instead of returning text, so the line break that Document has just added stays
  // in front of the node.
  void root(ast::Node n, std::string& out) {
    using ast::NodeKind;
    switch (n.kind) {
      case NodeKind::OperationDefinition: {
        const ast::OperationDefinition& o = d_.operations[n.ref];
        // An operation without a name gets a dash, so the variable list after it keeps its place.
        out += "(op" + at(o.loc) + " " + std::string(ast::OperationTypeName(o.operationType)) +
               " " + (o.name.empty() ? "-" : std::string(o.name)) + " " +
               list(o.variables,
                    [&](ast::Ref r) {
                      const ast::VariableDefinition& v = d_.variableDefinitions[r];
                      return "(vardef" + at(v.loc) + " " + std::string(v.name) + " " +
                             type(v.type) + " " + opt(v.defaultValue, &Dumper::value) + " " +
                             dirs(v.directives) + ")";
                    }) +
               " " + dirs(o.directives) + " " + selectionSet(o.selectionSet) + ")";
        return;
      }
      case NodeKind::FragmentDefinition: {
        const ast::FragmentDefinition& f = d_.fragments[n.ref];
        out += "(fragment" + at(f.loc) + " " + std::string(f.name) + " " + type(f.typeCondition) +
               " " + dirs(f.directives) + " " + selectionSet(f.selectionSet) + ")";
        return;
      }
      case NodeKind::SchemaDefinition: {
        const ast::SchemaDefinition& s = d_.schemaDefinitions[n.ref];
        // A schema definition and its extension are the same node type, told apart here by the
        // word def or ext.
        out += "(schema" + at(s.loc) + (s.extension ? " ext " : " def ") +
               opt(s.description, &Dumper::value) + " " + dirs(s.directives) + " " +
               list(s.rootOperationTypes,
                    [&](ast::Ref r) {
                      const ast::RootOperationTypeDefinition& t = d_.rootOperationTypes[r];
                      return "(root" + at(t.loc) + " " +
                             std::string(ast::OperationTypeName(t.operationType)) + " " +
                             std::string(t.namedType) + ")";
                    }) +
               ")";
        return;
      }
      case NodeKind::TypeDefinition: {
        // Indexed by the numeric value of the type kind, so the names must stay in the order of
        // that enumeration, and a new kind needs an entry here.
        static const char* kKinds[] = {"scalar", "object", "interface", "union", "enum", "input"};
        const ast::TypeDefinition& t = d_.typeDefinitions[n.ref];
        // All kinds of type share this one form. The lists for interfaces, fields, union members,
        // enum values and input fields are written each time, and those that a kind does not use
        // appear as [].
        out += "(typedef" + at(t.loc) + " " + kKinds[static_cast<int>(t.kind)] +
               (t.extension ? " ext " : " def ") + opt(t.description, &Dumper::value) + " " +
               std::string(t.name) + " " + names(t.interfaces) + " " + dirs(t.directives) + " " +
               list(t.fields,
                    [&](ast::Ref r) {
                      const ast::FieldDefinition& f = d_.fieldDefinitions[r];
                      return "(fielddef" + at(f.loc) + " " + opt(f.description, &Dumper::value) +
                             " " + std::string(f.name) + " " + inputValues(f.arguments) + " " +
                             type(f.type) + " " + dirs(f.directives) + ")";
                    }) +
               " " + names(t.unionMembers) + " " +
               list(t.enumValues,
                    [&](ast::Ref r) {
                      const ast::EnumValueDefinition& v = d_.enumValueDefinitions[r];
                      return "(enumdef" + at(v.loc) + " " + opt(v.description, &Dumper::value) +
                             " " + std::string(v.name) + " " + dirs(v.directives) + ")";
                    }) +
               " " + inputValues(t.inputFields) + ")";
        return;
      }
      case NodeKind::DirectiveDefinition: {
        const ast::DirectiveDefinition& d = d_.directiveDefinitions[n.ref];
        // The word for repeatable carries its own trailing space, which separates it from the list
        // of locations.
        out += "(directivedef" + at(d.loc) + " " + opt(d.description, &Dumper::value) + " " +
               std::string(d.name) + " " + inputValues(d.arguments) + " " +
               (d.repeatable ? "true " : "false ") + names(d.locations) + ")";
        return;
      }
      default:
        // An unhandled kind still produces text, so the dump keeps one line for each root node.
        out += "(?)";
    }
  }

  // Held by reference, not copied, so the document must outlive the Dumper.
  const ast::Document& d_;
};

// The Dumper lives only for this call, and the returned string does not depend on the document any
// more.
inline std::string DumpDocument(const ast::Document& d) { return Dumper(d).Document(); }

}  // namespace tarvo::gql::testing
