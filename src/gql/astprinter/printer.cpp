#include "gql/astprinter/printer.h"

namespace tarvo::gql::astprinter {

using ast::Node;
using ast::NodeKind;
using ast::Ref;
using ast::RefList;

namespace {

bool isFirst(const ast::Document& d, RefList list, Ref ref) {
  return list.count > 0 && d.at(list, 0) == ref;
}

bool isLast(const ast::Document& d, RefList list, Ref ref) {
  return list.count > 0 && d.at(list, list.count - 1) == ref;
}

RefList directivesOf(const ast::Document& d, Node n) {
  switch (n.kind) {
    case NodeKind::OperationDefinition:
      return d.operations[n.ref].directives;
    case NodeKind::FragmentDefinition:
      return d.fragments[n.ref].directives;
    case NodeKind::VariableDefinition:
      return d.variableDefinitions[n.ref].directives;
    case NodeKind::Field:
      return d.fields[n.ref].directives;
    case NodeKind::FragmentSpread:
      return d.fragmentSpreads[n.ref].directives;
    case NodeKind::InlineFragment:
      return d.inlineFragments[n.ref].directives;
    default:
      return {};
  }
}

}  // namespace

void PrintVisitor::Reset(const ast::Document& document, Sink& sink) {
  document_ = &document;
  out_ = &sink;
  err_ = tarvo::Error();
  wroteDefinition_ = false;
  buf_.clear();
}

void PrintVisitor::write(std::string_view text) {
  buf_ += text;
  flush();
}

void PrintVisitor::flush() {
  if (buf_.size() >= kChunk) Finish();
}

void PrintVisitor::Finish() {
  if (!err_ && !buf_.empty()) {
    err_ = out_->Write(buf_);
    if (err_) walker_->Stop();
  }
  buf_.clear();
}

void PrintVisitor::EnterOperationDefinition(Ref ref) {
  const ast::OperationDefinition& op = document_->operations[ref];
  if (wroteDefinition_) buf_ += ' ';
  wroteDefinition_ = true;
  // A query needs its keyword only when something stands between it and the
  // selection set.
  if (op.operationType != ast::OperationType::Query || !op.name.empty() || !op.variables.empty() ||
      !op.directives.empty()) {
    buf_ += ast::OperationTypeName(op.operationType);
  }
  if (!op.name.empty()) {
    buf_ += ' ';
    buf_ += op.name;
    if (op.variables.empty()) buf_ += ' ';
  }
  flush();
}

void PrintVisitor::EnterFragmentDefinition(Ref ref) {
  const ast::FragmentDefinition& f = document_->fragments[ref];
  if (wroteDefinition_) buf_ += ' ';
  wroteDefinition_ = true;
  buf_ += "fragment ";
  buf_ += f.name;
  buf_ += " on ";
  buf_ += document_->NamedTypeName(f.typeCondition);
  buf_ += ' ';
  flush();
}

void PrintVisitor::EnterVariableDefinition(Ref ref) {
  const ast::VariableDefinition& v = document_->variableDefinitions[ref];
  if (isFirst(*document_, document_->operations[parent().ref].variables, ref)) buf_ += '(';
  buf_ += '$';
  buf_ += v.name;
  buf_ += ": ";
  values_.AppendType(*document_, v.type, buf_);
  if (v.defaultValue != ast::kNone) {
    buf_ += " = ";
    values_.AppendValue(*document_, v.defaultValue, buf_);
  }
  if (!v.directives.empty()) buf_ += ' ';
  flush();
}

void PrintVisitor::LeaveVariableDefinition(Ref ref) {
  bool last = isLast(*document_, document_->operations[parent().ref].variables, ref);
  write(last ? ") " : ", ");
}

void PrintVisitor::EnterSelectionSet(Ref ref) {
  write(document_->selectionSets[ref].selections.empty() ? "{" : "{ ");
}

void PrintVisitor::LeaveSelectionSet(Ref ref) {
  write(document_->selectionSets[ref].selections.empty() ? "}" : " }");
}

void PrintVisitor::EnterField(Ref ref) {
  const ast::Field& f = document_->fields[ref];
  if (f.hasAlias()) {
    buf_ += f.alias;
    buf_ += ": ";
  }
  buf_ += f.name;
  if (!f.arguments.empty()) {
    buf_ += '(';
  } else if (f.selectionSet != ast::kNone || !f.directives.empty()) {
    buf_ += ' ';
  }
  flush();
}

void PrintVisitor::LeaveField(Ref ref) {
  if (document_->fields[ref].directives.empty() && followed()) write(" ");
}

void PrintVisitor::EnterFragmentSpread(Ref ref) {
  buf_ += "...";
  buf_ += document_->fragmentSpreads[ref].name;
  flush();
}

void PrintVisitor::LeaveFragmentSpread(Ref ref) {
  if (document_->fragmentSpreads[ref].directives.empty() && followed()) write(" ");
}

void PrintVisitor::EnterInlineFragment(Ref ref) {
  const ast::InlineFragment& f = document_->inlineFragments[ref];
  buf_ += "...";
  if (f.typeCondition != ast::kNone) {
    buf_ += " on ";
    buf_ += document_->NamedTypeName(f.typeCondition);
    buf_ += ' ';
  } else if (!f.directives.empty()) {
    buf_ += ' ';
  }
  flush();
}

void PrintVisitor::LeaveInlineFragment(Ref) {
  if (followed()) write(" ");
}

void PrintVisitor::EnterDirective(Ref ref) {
  const ast::Directive& d = document_->directives[ref];
  buf_ += '@';
  buf_ += d.name;
  if (!d.arguments.empty()) buf_ += '(';
  flush();
}

void PrintVisitor::LeaveDirective(Ref ref) {
  Node owner = parent();
  bool last = isLast(*document_, directivesOf(*document_, owner), ref);
  bool space = true;
  switch (owner.kind) {
    case NodeKind::VariableDefinition: {
      // Only the last directive of the last variable is followed by a space
      // (before the closing parenthesis).
      const auto& ancestors = walker_->Ancestors();
      Ref op = ancestors[ancestors.size() - 2].ref;
      space = !last || isLast(*document_, document_->operations[op].variables, owner.ref);
      break;
    }
    case NodeKind::Field:
      space = !last || document_->fields[owner.ref].selectionSet != ast::kNone || followed();
      break;
    case NodeKind::InlineFragment:
      space = !last || followed();
      break;
    default:  // operations, fragment definitions and spreads: after every directive
      break;
  }
  if (space) write(" ");
}

void PrintVisitor::EnterArgument(Ref ref) {
  const ast::Argument& a = document_->arguments[ref];
  buf_ += a.name;
  buf_ += ": ";
  values_.AppendValue(*document_, a.value, buf_);
  flush();
}

void PrintVisitor::LeaveArgument(Ref ref) {
  Node owner = parent();
  RefList list = owner.kind == NodeKind::Field ? document_->fields[owner.ref].arguments
                                               : document_->directives[owner.ref].arguments;
  if (!isLast(*document_, list, ref)) {
    write(", ");
  } else if (owner.kind == NodeKind::Field &&
             document_->fields[owner.ref].selectionSet != ast::kNone) {
    write(") ");
  } else {
    write(")");
  }
}

tarvo::Error Printer::Print(const ast::Document& document, Sink& sink) {
  if (!registered_) {
    walker_.SetVisitor(&visitor_);
    registered_ = true;
  }
  visitor_.Reset(document, sink);
  report_.Reset();
  walker_.Walk(document, report_);
  visitor_.Finish();
  return visitor_.err();
}

PrintedText PrintString(const ast::Document& document, const ast::Document* /*schema*/) {
  PrintedText result;
  StringSink sink(result.text);
  Printer printer;
  result.error = printer.Print(document, sink);
  return result;
}

}  // namespace tarvo::gql::astprinter
