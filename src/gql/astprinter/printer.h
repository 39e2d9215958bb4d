// The compact operation printer: an executable document on one line, with
// exactly one space where the layout calls for one and nothing else between
// tokens. The agent forwards this text and derives query shapes from it, so
// every space is part of the contract:
//
//   query Q($id: ID!, $n: Int = 10) { user(id: $id) { name friends(first: $n) { id } } }
//   { a b }            mutation{ a }            { x: a ...F b }
//
// Strings are written as stored: the raw text between the quotes (escape
// sequences included), block strings between triple quotes, so the literal
// reads back as the same value. Type-system definitions are not printed.
#pragma once

#include <string>
#include <string_view>

#include "gql/astprinter/value_printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/simple_walker.h"
#include "libs/errors/errors.h"

namespace tarvo::gql::astprinter {

// Where printed text goes. Write returns the empty Error on success.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual tarvo::Error Write(std::string_view text) = 0;
};

// Appends to a string; never fails.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(&out) {}
  tarvo::Error Write(std::string_view text) override {
    out_->append(text);
    return {};
  }

 private:
  std::string* out_;
};

// The walker callbacks' state for one Print.
class PrintVisitor final : public AllNodesVisitor {
 public:
  explicit PrintVisitor(SimpleWalker& walker) : walker_(&walker) {}
  void Reset(const ast::Document& document, Sink& sink);
  const tarvo::Error& err() const { return err_; }
  // Hands the buffered rest of the text to the sink.
  void Finish();

  void EnterOperationDefinition(ast::Ref ref) override;
  void EnterFragmentDefinition(ast::Ref ref) override;
  void EnterVariableDefinition(ast::Ref ref) override;
  void LeaveVariableDefinition(ast::Ref ref) override;
  void EnterSelectionSet(ast::Ref ref) override;
  void LeaveSelectionSet(ast::Ref ref) override;
  void EnterField(ast::Ref ref) override;
  void LeaveField(ast::Ref ref) override;
  void EnterFragmentSpread(ast::Ref ref) override;
  void LeaveFragmentSpread(ast::Ref ref) override;
  void EnterInlineFragment(ast::Ref ref) override;
  void LeaveInlineFragment(ast::Ref ref) override;
  void EnterDirective(ast::Ref ref) override;
  void LeaveDirective(ast::Ref ref) override;
  void EnterArgument(ast::Ref ref) override;
  void LeaveArgument(ast::Ref ref) override;

  std::string indent;  // kept for the layout's sake; the compact form never indents

 private:
  // Text is gathered in buf_ and handed to the sink in chunks of about
  // kChunk bytes, so a sink sees few calls; after a failed write nothing
  // more is handed over.
  static constexpr size_t kChunk = 4096;
  void write(std::string_view text);
  void flush();
  bool followed() const { return walker_->SelectionsAfter().count > 0; }
  ast::Node parent() const { return walker_->Ancestors().back(); }

  SimpleWalker* walker_;
  const ast::Document* document_ = nullptr;
  Sink* out_ = nullptr;
  tarvo::Error err_;
  bool wroteDefinition_ = false;
  std::string buf_;
  ValuePrinter values_;
};

class Printer {
 public:
  Printer() : visitor_(walker_) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Prints the document into the sink; returns the sink's first write error
  // (nothing is written after it).
  tarvo::Error Print(const ast::Document& document, Sink& sink);
  // The same text by way of the walker, which needs no stack for depth.
  // Print uses it for documents nested too deep to print directly; it is
  // public so that the two ways can be checked against each other.
  tarvo::Error PrintWalked(const ast::Document& document, Sink& sink);

  std::string indent;  // always empty here

 private:
  static constexpr size_t kChunk = 4096;
  static constexpr size_t kKeptCapacity = size_t{1} << 20;

  // Documents of ordinary depth are printed directly into direct_; deeper
  // ones through the walker and the visitor.
  std::string direct_;
  ValuePrinter values_;
  SimpleWalker walker_;
  PrintVisitor visitor_;
  Report report_;
  bool registered_ = false;
};

struct PrintedText {
  std::string text;
  tarvo::Error error;
};

// Prints with a fresh Printer into a new string; the second argument (a
// schema) is accepted and not used. On a write error the text holds what was
// written before it.
PrintedText PrintString(const ast::Document& document, const ast::Document* schema = nullptr);

}  // namespace tarvo::gql::astprinter
