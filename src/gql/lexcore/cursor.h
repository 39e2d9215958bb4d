// One token of lookahead over a Lexer, for the recursive-descent parsers of
// the agent's two dialects. The cursor holds the parse's first fault, from the
// lexer or from a rule: once one is held it is inert, peek() giving an Invalid
// token at the scan position and next() the last token read, so that rules
// unwind without checking after every call.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "gql/lexcore/lexer.h"

namespace tarvo::lexcore {

template <class D>
class TokenCursor {
 public:
  using Token = lexcore::Token<D>;
  using TokenType = lexcore::TokenType<D>;
  // Called once with the fault the cursor keeps (a dialect may echo it).
  using FaultHook = void (*)(const SyntaxError&);

  template <class S>
  explicit TokenCursor(S&& source, FaultHook onFault = nullptr)
      : lexer_(std::forward<S>(source)), onFault_(onFault) {}

  const Token& peek() {
    if (err_) {
      invalid_.Kind = D::Kind::Invalid;
      invalid_.Value.clear();
      invalid_.Position = lexer_.Here();
      return invalid_;
    }
    if (!peeked_) {
      peekToken_ = lexer_.ReadToken(peekError_);
      peeked_ = true;
    }
    return peekToken_;
  }

  const Token& next() {
    if (err_) return prev_;
    if (peeked_) {
      peeked_ = false;
      if (peekError_) {
        record(std::move(*peekError_));
        peekError_.reset();
      }
      prev_ = std::move(peekToken_);
      return prev_;
    }
    std::optional<SyntaxError> e;
    prev_ = lexer_.ReadToken(e);
    if (e) record(std::move(*e));
    return prev_;
  }

  // Takes the next token when it is of `kind`.
  bool skip(TokenType kind) {
    if (peek().Kind != kind) return false;
    next();
    return true;
  }

  // open item* close: nothing when the next token is not `open`.
  template <typename F>
  void many(TokenType open, TokenType close, F item) {
    if (peek().Kind != open) return;
    next();
    while (!err_ && peek().Kind != close) item();
    next();
  }

  // Records `message` at the token's place, unless a fault is held.
  void error(const Token& at, std::string message) {
    if (err_) return;
    record(
        SyntaxError::At(lexer_.Source(), at.Position.Line, at.Position.Column, std::move(message)));
  }

  const std::optional<SyntaxError>& err() const { return err_; }
  std::optional<SyntaxError> takeError() { return std::move(err_); }

 protected:
  std::optional<SyntaxError> err_;

 private:
  // Off the token path: a parse records at most one fault.
  [[gnu::cold, gnu::noinline]] void record(SyntaxError e) {
    if (err_) return;
    if (onFault_) onFault_(e);
    err_ = std::move(e);
  }

  Lexer<D> lexer_;
  FaultHook onFault_;
  bool peeked_ = false;
  Token peekToken_;
  std::optional<SyntaxError> peekError_;
  Token prev_;
  Token invalid_;
};

}  // namespace tarvo::lexcore
