/*
 * Looks up entries of an access document and renders the document as text. Both public text forms
 * go through Stringify, where one writer appends to a single string: operations first, then types,
 * then inputs. The writer recurses through the selection sets and emits a name before it knows
 * whether its block will hold anything; it then compares string lengths and cuts the text back to
 * drop an operation or field whose set was empty. Query hashing digests the compact form, so even
 * a single space written here matters.
 */
#include "gql/access/access_ast/document.h"

#include <string>
#include <vector>

namespace tarvo::access {

bool IsValid(std::string_view type) {
  return type == "or" || type == "and" || type == "jwt" || type == "var" || type == "equal" ||
         type == "query" || type == "anything";
}

const OperationDefinition* AccessDocument::FindOperation(std::string_view operation) const {
  // The map compares with std::less<>, so the view is looked up without building a std::string.
  // The returned pointer is borrowed: the document still owns the node.
  if (!Operations) return nullptr;
  auto it = Operations->find(operation);
  return it == Operations->end() ? nullptr : it->second.get();
}

const TypeDefinition* AccessDocument::FindType(std::string_view name) const {
  if (!Types) return nullptr;
  auto it = Types->find(name);
  return it == Types->end() ? nullptr : it->second.get();
}

const InputDefinition* AccessDocument::FindInput(std::string_view name) const {
  if (!Inputs) return nullptr;
  auto it = Inputs->find(name);
  return it == Inputs->end() ? nullptr : it->second.get();
}

namespace {

// Writes the text forms. In the compact form the line break is one space and
// nothing is indented; in the full form lines break and indent with tabs.
class TextWriter {
 public:
  TextWriter(std::string& out, bool full) : out_(out), full_(full) {}

  void Document(const AccessDocument& doc, bool showErrors) {
    operations(doc, showErrors);
    const std::string_view sep = full_ ? "\n\n" : "\n";
    if (doc.Types && !doc.Types->empty()) {
      out_ += sep;
      size_t i = 0;
      for (const auto& [name, type] : *doc.Types) {
        out_ += "type ";
        // The printed name is the entry's own Name; the map key only decides the order. Entries
        // are dereferenced untested, so the map must not hold a null one.
        out_ += type->Name;
        topSelection(type->SelectionSet.get(), showErrors, false);
        if (++i != doc.Types->size()) out_ += sep;
      }
    }
    if (doc.Inputs && !doc.Inputs->empty()) {
      out_ += sep;
      size_t i = 0;
      for (const auto& [name, input] : *doc.Inputs) {
        out_ += "input ";
        out_ += input->Name;
        if (showErrors && !input->Error.empty()) errorText(input->Error);
        // An error on the input itself switches off the error texts of its fields. The fields are
        // still listed, because inInput is true.
        topSelection(input->SelectionSet.get(), showErrors && input->Error.empty(), true);
        if (++i != doc.Inputs->size()) out_ += sep;
      }
    }
  }

 private:
  // Query first, subscription last, every other operation name in between in
  // descending byte order.
  static std::vector<const OperationDefinition*> ordered(const OperationMap& ops) {
    std::vector<const OperationDefinition*> list;
    list.reserve(ops.size());
    if (auto it = ops.find("query"); it != ops.end()) list.push_back(it->second.get());
    // With mutation, query and subscription in the map, the reverse walk meets subscription,
    // query, mutation. The two fixed names are passed over here, so the result is query, mutation,
    // subscription.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      if (it->first != "query" && it->first != "subscription") list.push_back(it->second.get());
    }
    if (auto it = ops.find("subscription"); it != ops.end()) list.push_back(it->second.get());
    return list;
  }

  void operations(const AccessDocument& doc, bool showErrors) {
    if (!doc.Operations) return;
    const auto list = ordered(*doc.Operations);
    for (size_t i = 0; i < list.size(); ++i) {
      const OperationDefinition* op = list[i];
      if (!op || !op->SelectionSet) continue;
      const size_t start = out_.size();
      out_ += op->Operation;
      if (showErrors && !op->Error.empty()) {
        out_ += " (* ";
        out_ += op->Error;
        out_ += ")";
      }
      const size_t before = out_.size();
      topSelection(op->SelectionSet.get(), showErrors, false);
      // Only a set without fields writes nothing. The cut goes back to start, not before, so the
      // operation's name and error text disappear with it.
      if (out_.size() == before) {
        out_.resize(start);
        continue;
      }
      if (i + 1 != list.size()) out_ += full_ ? "\n\n" : "\n";
    }
  }

  void errorText(std::string_view error) {
    out_ += " (* ";
    out_ += error;
    out_ += ")";
  }

  void lineBreak() { out_ += full_ ? '\n' : ' '; }
  void indent(int n) {
    if (full_) out_.append(static_cast<size_t>(n), '\t');
  }
  void depthText(const SelectionSet& set) {
    // A depth of 3 gives "*(depth:3)", while kUnlimitedDepth gives a bare "*". The optional is
    // dereferenced unchecked, so callers must test IsWildcard first.
    if (*set.FullSelection != kUnlimitedDepth) {
      out_ += "(depth:";
      out_ += std::to_string(*set.FullSelection);
      out_ += ")";
    }
  }

  // The selection text of the set of an operation, type or input.
  void topSelection(const SelectionSet* set, bool showErrors, bool inInput) {
    if (!set) return;
    if (set->IsWildcard()) {
      out_ += " {";
      lineBreak();
      if (full_) out_ += '\t';
      out_ += '*';
      depthText(*set);
      lineBreak();
      out_ += '}';
      return;
    }
    selection(*set, 0, showErrors, inInput);
  }

  // The wildcard text of a field's sub-selection; d is the depth of the set
  // that holds the field.
  void fieldWildcard(const SelectionSet& set, int d) {
    out_ += " {";
    lineBreak();
    // The field's name stands at d + 1 tabs, so the star goes one deeper and the closing brace
    // lines up with the name.
    indent(d + 2);
    out_ += '*';
    depthText(set);
    lineBreak();
    indent(d + 1);
    out_ += '}';
  }

  void selection(const SelectionSet& set, int d, bool showErrors, bool inInput) {
    if (set.Fields.empty()) return;
    out_ += " {";
    lineBreak();
    size_t i = 0;
    for (const auto& [name, fieldRef] : set.Fields) {
      // Counted before any field is skipped, so a field followed only by skipped ones is not the
      // last and still gets its line break.
      const bool last = ++i == set.Fields.size();
      const Field& f = *fieldRef;
      if (!f.Error.empty() && !showErrors && !inInput) continue;
      const size_t start = out_.size();
      indent(d + 1);
      out_ += f.Name;
      if (!f.Arguments.empty()) arguments(f, d, showErrors);
      if (showErrors && !f.Error.empty()) {
        errorText(f.Error);
      } else if (f.TypeName) {
        out_ += ": ";
        out_ += *f.TypeName;
      }
      if (f.SelectionSet) {
        if (f.SelectionSet->IsWildcard()) {
          fieldWildcard(*f.SelectionSet, d);
        } else {
          const size_t before = out_.size();
          // Below a field with an error, showErrors is off: outside inputs, failing sub-fields are
          // left out instead of being annotated.
          selection(*f.SelectionSet, d + 1, showErrors && f.Error.empty(), inInput);
          if (out_.size() == before) {
            // The sub-selection had no fields, so the whole field goes, including its indentation,
            // arguments and type name.
            out_.resize(start);
            continue;
          }
        }
      }
      if (full_ || !last) lineBreak();
    }
    if (full_) {
      indent(d);
    } else {
      out_ += ' ';
    }
    out_ += '}';
  }

  void arguments(const Field& f, int d, bool showErrors) {
    out_ += '(';
    if (full_) out_ += '\n';
    for (size_t j = 0; j < f.Arguments.size(); ++j) {
      const ArgumentDefinition& a = f.Arguments[j];
      const bool last = j + 1 == f.Arguments.size();
      if (full_) {
        indent(d + 1);
        out_ += '\t';
      }
      // Two arguments give "(id: ID, name: String)" in the compact form. In the full form each
      // takes its own line at d + 2 tabs, with the closing parenthesis at d + 1.
      out_ += a.Name;
      out_ += ": ";
      out_ += a.InputType;
      if (showErrors && !a.Error.empty()) errorText(a.Error);
      if (!last) out_ += ',';
      if (full_) {
        out_ += '\n';
      } else if (!last) {
        out_ += ' ';
      }
    }
    indent(d + 1);
    out_ += ')';
  }

  std::string& out_;
  bool full_;
};

}  // namespace

std::string Stringify(const AccessDocument& doc, bool full, bool showErrors) {
  std::string out;
  TextWriter(out, full).Document(doc, showErrors);
  return out;
}

std::string AccessDocument::String() const { return Stringify(*this, false, false); }

std::string AccessDocument::FullString(bool showErrors) const {
  return Stringify(*this, true, showErrors);
}

}  // namespace tarvo::access
