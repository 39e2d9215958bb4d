/*
 * Appends the text of a value or a type to a string without recursion, so deep nesting uses no
 * call stack. AppendValue keeps the lists and objects still open on a stack of its own; begin
 * writes a scalar whole or pushes a container there. AppendType collects the wrappers on the way
 * in and closes them in reverse.
 */
#include "gql/astprinter/value_printer.h"

namespace tarvo::gql::astprinter {

using ast::ValueKind;

void ValuePrinter::begin(const ast::Document& doc, ast::Ref value, std::string& out) {
  const ast::Value& v = doc.values[value];
  switch (v.kind) {
    case ValueKind::Variable:
      out += '$';
      out += v.text;
      return;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum:
      out += v.text;
      return;
    case ValueKind::String:
      out += v.block ? "\"\"\"" : "\"";
      out += v.text;
      out += v.block ? "\"\"\"" : "\"";
      return;
    case ValueKind::Boolean:
      out += v.boolean ? "true" : "false";
      return;
    case ValueKind::Null:
      out += "null";
      return;
    case ValueKind::List:
      out += '[';
      open_.push_back({value, 0});
      return;
    case ValueKind::Object:
      out += '{';
      open_.push_back({value, 0});
      return;
  }
}

void ValuePrinter::AppendValue(const ast::Document& doc, ast::Ref value, std::string& out) {
  if (value == ast::kNone) return;
  open_.clear();
  begin(doc, value, out);
  while (!open_.empty()) {
    Open top = open_.back();
    const ast::Value& v = doc.values[top.value];
    if (top.next == v.items.count) {
      out += v.kind == ValueKind::List ? ']' : '}';
      open_.pop_back();
      continue;
    }
    // Items are parted by a bare comma, so an object reads "{a: 1,b: 2}".
    if (top.next > 0) out += ',';
    // Advanced before begin runs, because begin may push a nested container, after which back() is
    // the child. The copy in top keeps the index to read.
    ++open_.back().next;
    ast::Ref item = doc.at(v.items, top.next);
    if (v.kind == ValueKind::List) {
      begin(doc, item, out);
    } else {
      const ast::ObjectField& field = doc.objectFields[item];
      out += field.name;
      out += ": ";
      begin(doc, field.value, out);
    }
  }
}

void ValuePrinter::AppendType(const ast::Document& doc, ast::Ref type, std::string& out) {
  wrappers_.clear();
  while (type != ast::kNone && doc.types[type].kind != ast::TypeKind::Named) {
    wrappers_.push_back(doc.types[type].kind);
    if (doc.types[type].kind == ast::TypeKind::List) out += '[';
    type = doc.types[type].ofType;
  }
  if (type != ast::kNone) out += doc.types[type].name;
  // For "[ID!]!" the loop above collects non-null, list, non-null, and "[ID" is written; read
  // backwards, the wrappers add "!", "]" and "!".
  for (size_t i = wrappers_.size(); i-- > 0;) {
    out += wrappers_[i] == ast::TypeKind::List ? ']' : '!';
  }
}

}  // namespace tarvo::gql::astprinter
