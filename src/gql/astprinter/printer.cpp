/*
 * Turns an executable GraphQL document into compact text in two ways that have to produce the same
 * characters. Printer::Print first lets DirectPrinter recurse over the document into a string, and
 * hands that string to the sink in chunks once it is complete. When the nesting is too deep, the
 * partial string is dropped and PrintWalked starts over with the walker, whose callbacks reach
 * PrintVisitor. Both ways choose separators by asking whether a ref is first or last in its list
 * and whether a selection set or another selection follows, so a change of spacing in one must be
 * made in the other.
 */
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

// The count test runs first, so an empty list gives false without reading index count - 1.
// Position is judged by comparing refs because the visitor's callbacks are handed a ref and no
// index.
bool isLast(const ast::Document& d, RefList list, Ref ref) {
  return list.count > 0 && d.at(list, list.count - 1) == ref;
}

// The same text as the walker-driven PrintVisitor, written by plain
// recursion over the document: most documents are shallow, and this avoids
// the walker's bookkeeping and a virtual call per node. A document nested
// deeper than kMaxDepth selection sets is left to the walker (which needs no
// stack for depth): Print then returns false, having written nothing useful.
class DirectPrinter {
 public:
  static constexpr int kMaxDepth = 128;

  DirectPrinter(const ast::Document& d, ValuePrinter& values, std::string& out)
      : d_(d), values_(values), out_(out) {}

  // A false from a selection set ends the run at once and leaves the text so far in out_, which
  // the caller must discard. Root nodes of other kinds are skipped without touching
  // wroteDefinition, so they leave no stray space between the definitions around them.
  bool Print() {
    bool wroteDefinition = false;
    for (const Node& root : d_.rootNodes) {
      if (root.kind == NodeKind::OperationDefinition) {
        if (wroteDefinition) out_ += ' ';
        wroteDefinition = true;
        if (!operation(root.ref)) return false;
      } else if (root.kind == NodeKind::FragmentDefinition) {
        if (wroteDefinition) out_ += ' ';
        wroteDefinition = true;
        const ast::FragmentDefinition& f = d_.fragments[root.ref];
        out_ += "fragment ";
        out_ += f.name;
        out_ += " on ";
        out_ += d_.NamedTypeName(f.typeCondition);
        out_ += ' ';
        directives(f.directives, Node{NodeKind::FragmentDefinition, root.ref}, false);
        if (f.selectionSet != ast::kNone && !selectionSet(f.selectionSet, 0)) return false;
      }
    }
    return true;
  }

 private:
  bool operation(Ref ref) {
    const ast::OperationDefinition& op = d_.operations[ref];
    if (op.operationType != ast::OperationType::Query || !op.name.empty() ||
        !op.variables.empty() || !op.directives.empty()) {
      out_ += ast::OperationTypeName(op.operationType);
    }
    if (!op.name.empty()) {
      out_ += ' ';
      out_ += op.name;
      if (op.variables.empty()) out_ += ' ';
    }
    for (uint32_t i = 0; i < op.variables.count; ++i) {
      const Ref vref = d_.at(op.variables, i);
      const ast::VariableDefinition& v = d_.variableDefinitions[vref];
      if (isFirst(d_, op.variables, vref)) out_ += '(';
      out_ += '$';
      out_ += v.name;
      out_ += ": ";
      values_.AppendType(d_, v.type, out_);
      if (v.defaultValue != ast::kNone) {
        out_ += " = ";
        values_.AppendValue(d_, v.defaultValue, out_);
      }
      if (!v.directives.empty()) {
        out_ += ' ';
        const bool lastVariable = isLast(d_, op.variables, vref);
        for (uint32_t k = 0; k < v.directives.count; ++k) {
          const Ref dref = d_.at(v.directives, k);
          directive(dref);
          // Only the last directive of the last variable is followed by a
          // space (before the closing parenthesis).
          if (!isLast(d_, v.directives, dref) || lastVariable) out_ += ' ';
        }
      }
      // The last variable closes the parenthesis that the first one opened, so two variables come
      // out as "($a: ID!, $b: Int) " with the space before the selection set included.
      out_ += isLast(d_, op.variables, vref) ? ") " : ", ";
    }
    directives(op.directives, Node{NodeKind::OperationDefinition, ref}, false);
    return op.selectionSet == ast::kNone || selectionSet(op.selectionSet, 0);
  }

  // Directives followed by a space: after every one for operations,
  // fragment definitions and spreads; for fields and inline fragments after
  // all but the last, and after the last when `spaceAfterLast`.
  void directives(RefList list, Node owner, bool spaceAfterLast) {
    for (uint32_t k = 0; k < list.count; ++k) {
      const Ref dref = d_.at(list, k);
      directive(dref);
      bool space = true;
      // Other owners get a space after the last directive whatever follows. A field's last
      // directive gets one on request: "a @x b" needs it, whereas in "{ a @x }" the closing " }"
      // brings its own.
      if (owner.kind == NodeKind::Field || owner.kind == NodeKind::InlineFragment) {
        space = !isLast(d_, list, dref) || spaceAfterLast;
      }
      if (space) out_ += ' ';
    }
  }

  void directive(Ref ref) {
    const ast::Directive& dir = d_.directives[ref];
    out_ += '@';
    out_ += dir.name;
    if (dir.arguments.empty()) return;
    out_ += '(';
    for (uint32_t i = 0; i < dir.arguments.count; ++i) {
      const Ref aref = d_.at(dir.arguments, i);
      argument(aref);
      out_ += isLast(d_, dir.arguments, aref) ? ")" : ", ";
    }
  }

  void argument(Ref ref) {
    const ast::Argument& a = d_.arguments[ref];
    out_ += a.name;
    out_ += ": ";
    values_.AppendValue(d_, a.value, out_);
  }

  bool selectionSet(Ref ref, int depth) {
    // A definition's outermost set has depth 0 and each enclosing field or inline fragment adds
    // one, so 128 nested sets print and the 129th stops the run. A spread writes the fragment's
    // name without entering it, so fragments that spread each other cannot make this recurse.
    if (depth >= kMaxDepth) return false;
    const RefList list = d_.selectionSets[ref].selections;
    if (list.count == 0) {
      out_ += "{}";
      return true;
    }
    out_ += "{ ";
    for (uint32_t i = 0; i < list.count; ++i) {
      const bool followed = i + 1 < list.count;
      const ast::Selection sel = d_.selections[d_.at(list, i)];
      switch (sel.kind) {
        case ast::SelectionKind::Field:
          if (!field(sel.ref, followed, depth)) return false;
          break;
        case ast::SelectionKind::FragmentSpread: {
          const ast::FragmentSpread& f = d_.fragmentSpreads[sel.ref];
          out_ += "...";
          out_ += f.name;
          directives(f.directives, Node{NodeKind::FragmentSpread, sel.ref}, false);
          if (f.directives.empty() && followed) out_ += ' ';
          break;
        }
        case ast::SelectionKind::InlineFragment: {
          const ast::InlineFragment& f = d_.inlineFragments[sel.ref];
          out_ += "...";
          if (f.typeCondition != ast::kNone) {
            out_ += " on ";
            out_ += d_.NamedTypeName(f.typeCondition);
            out_ += ' ';
          } else if (!f.directives.empty()) {
            out_ += ' ';
          }
          directives(f.directives, Node{NodeKind::InlineFragment, sel.ref}, followed);
          if (f.selectionSet != ast::kNone && !selectionSet(f.selectionSet, depth + 1)) {
            return false;
          }
          if (followed) out_ += ' ';
          break;
        }
      }
    }
    out_ += " }";
    return true;
  }

  bool field(Ref ref, bool followed, int depth) {
    const ast::Field& f = d_.fields[ref];
    if (f.hasAlias()) {
      out_ += f.alias;
      out_ += ": ";
    }
    out_ += f.name;
    const bool hasSet = f.selectionSet != ast::kNone;
    if (!f.arguments.empty()) {
      out_ += '(';
      for (uint32_t i = 0; i < f.arguments.count; ++i) {
        const Ref aref = d_.at(f.arguments, i);
        argument(aref);
        if (!isLast(d_, f.arguments, aref)) {
          out_ += ", ";
        } else {
          // A selection set needs a space before its brace, and with arguments it goes after the
          // parenthesis: "user(id: 1) { name }". Without arguments the branch below writes it
          // after the name.
          out_ += hasSet ? ") " : ")";
        }
      }
    } else if (hasSet || !f.directives.empty()) {
      out_ += ' ';
    }
    directives(f.directives, Node{NodeKind::Field, ref}, hasSet || followed);
    if (hasSet && !selectionSet(f.selectionSet, depth + 1)) return false;
    // In "{ a b }" the space between the names comes from this line; b adds none, as nothing
    // follows it, and the set's " }" brings the last one.
    if (f.directives.empty() && followed) out_ += ' ';
    return true;
  }

  const ast::Document& d_;
  ValuePrinter& values_;
  std::string& out_;
};

}  // namespace

// Must run before each walk. The visitor keeps pointers, so the document and the sink have to
// outlive the walk and the closing Finish. An err_ left over from the last document would keep
// Finish from writing.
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

// Text goes out once buf_ holds at least kChunk bytes, so a chunk may be longer than that: 4090
// bytes gathered plus a 20-byte name leave as one write of 4110.
void PrintVisitor::flush() {
  if (buf_.size() >= kChunk) Finish();
}

// Serves both a full buffer and the remainder at the end. The first write error stays in err_ and
// stops the walker; buf_ is cleared even then, so text from callbacks that may still arrive is
// dropped and does not pile up.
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
  // The parent must be an operation, since its ref is used to index operations. The first variable
  // opens the parenthesis and LeaveVariableDefinition closes it at the last one.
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

// The owner decides the space. For fields and inline fragments the tests must match the flag that
// DirectPrinter passes to directives().
void PrintVisitor::LeaveDirective(Ref ref) {
  Node owner = parent();
  bool last = isLast(*document_, ast::DirectivesOf(*document_, owner), ref);
  bool space = true;
  switch (owner.kind) {
    case NodeKind::VariableDefinition: {
      // Only the last directive of the last variable is followed by a space
      // (before the closing parenthesis).
      const auto& ancestors = walker_->Ancestors();
      // The last ancestor is the variable definition itself, so the operation holding it is the
      // one before.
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
  // An owner that is not a field is taken to be a directive, so a further kind of owner would read
  // the wrong array here.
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

// Nothing reaches the sink until the whole text is ready, which is what lets PrintWalked start
// afresh after a false from DirectPrinter without text being sent twice.
tarvo::Error Printer::Print(const ast::Document& document, Sink& sink) {
  direct_.clear();
  const bool printed = DirectPrinter(document, values_, direct_).Print();
  tarvo::Error err;
  // The sink sees the text in chunks of about the visitor's size.
  for (size_t at = 0; printed && at < direct_.size() && !err; at += kChunk) {
    // The text is cut by byte count: 10000 bytes go out as 4096, 4096 and 1808. A cut may fall
    // inside a token or a multi-byte character, so a sink must treat the pieces as one stream. An
    // empty text causes no write.
    err = sink.Write(std::string_view(direct_).substr(at, kChunk));
  }
  // A huge document's buffer is not kept for the next one, nor the part
  // printed of a document too deep to finish directly.
  if (direct_.capacity() > kKeptCapacity) std::string().swap(direct_);
  return printed ? err : PrintWalked(document, sink);
}

tarvo::Error Printer::PrintWalked(const ast::Document& document, Sink& sink) {
  if (!registered_) {
    walker_.SetVisitor(&visitor_);
    registered_ = true;
  }
  visitor_.Reset(document, sink);
  report_.Reset();
  walker_.Walk(document, report_);
  // What is left in buf_ is below kChunk and would be lost without this call; for a short document
  // that is the whole text. err() is read afterwards because this last write can fail too.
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
