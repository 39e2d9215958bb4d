#include "gql/access/access_parser/parser.h"

#include <atomic>
#include <charconv>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::access {
namespace {

std::atomic<std::ostream*> gFaultOutput{nullptr};
std::mutex gFaultMutex;

// A wildcard depth: the value read as a decimal integer, 0 when it is not
// one (a fraction, a word, or a number outside the range of int).
int depthValue(std::string_view text) {
  int v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || text.empty()) return 0;
  return v;
}

class Parser {
 public:
  explicit Parser(std::shared_ptr<const Source> source) : lexer_(std::move(source)) {}

  AccessDocument ParseDocument() {
    AccessDocument doc;
    doc.Operations.emplace();
    while (!err_ && peek().Kind != TK::Eof) {
      if (auto ev = log::Debug(); ev.Enabled())
        ev.Str("token", peek().String()).Msg("parseDocument");
      parseDefinition(doc);
    }
    doc.HasFullSelection = wildcard_;
    return doc;
  }

  const std::optional<SyntaxError>& err() const { return err_; }

 private:
  // ---- token primitives; all inert once a fault is recorded ----

  const Token& peek() {
    if (err_) {
      invalid_ = Token{TK::Invalid, {}, lexer_.Here()};
      return invalid_;
    }
    if (!hasPeek_) {
      peekTok_ = lexer_.ReadToken(peekErr_);
      hasPeek_ = true;
    }
    return peekTok_;
  }

  Token next() {
    if (err_) return prev_;
    if (!hasPeek_) {
      peekTok_ = lexer_.ReadToken(peekErr_);
    }
    hasPeek_ = false;
    if (peekErr_) {
      record(std::move(*peekErr_));
      peekErr_.reset();
    }
    prev_ = std::move(peekTok_);
    return prev_;
  }

  bool skip(TokenType kind) {
    if (err_ || peek().Kind != kind) return false;
    next();
    return true;
  }

  Token expect(TokenType kind) {
    if (err_) return prev_;
    const Token& tok = peek();
    if (tok.Kind == kind) return next();
    error(tok, "Expected " + kind.String() + ", found " + tok.Kind.String());
    return Token{};
  }

  template <typename Item>
  void many(TokenType open, TokenType close, Item item) {
    if (err_ || peek().Kind != open) return;
    next();
    while (!err_ && peek().Kind != close) item();
    next();
  }

  void unexpectedError() {
    const Token& tok = peek();
    if (auto ev = log::Debug(); ev.Enabled()) {
      ev.Str("kind", tok.Kind.Name()).Str("tok", tok.Value).Msg("unexpectedError");
    }
    error(tok, "Unexpected " + tok.String());
  }

  void error(const Token& tok, std::string message) {
    if (err_) return;
    record(SyntaxError::At(lexer_.Source(), tok.Position.Line, tok.Position.Column,
                           std::move(message)));
  }

  void record(SyntaxError e) {
    if (err_) return;
    std::ostream* out = gFaultOutput.load();
    {
      std::lock_guard lock(gFaultMutex);
      const std::string encoded = e.MarshalJSON();
      json::PrefixPrettyWriter(out ? *out : std::cout, "error", std::string_view(encoded));
    }
    err_ = std::move(e);
  }

  void traceRule(const char* rule) {
    if (auto ev = log::Trace(); ev.Enabled()) ev.Str("token", peek().String()).Msg(rule);
  }

  // ---- rules ----

  void parseDefinition(AccessDocument& doc) {
    const Token& tok = peek();
    if (tok.Kind == TK::Name) {
      if (tok.Value == "query" || tok.Value == "mutation" || tok.Value == "subscription") {
        parseOperation(doc);
        return;
      }
      if (tok.Value == "type") {
        parseType(doc);
        return;
      }
      if (tok.Value == "input") {
        parseInput(doc);
        return;
      }
    }
    unexpectedError();
  }

  void parseOperation(AccessDocument& doc) {
    traceRule("parseOperation");
    Token keyword = next();
    auto op = std::make_shared<OperationDefinition>();
    op->Operation = keyword.Value;
    op->SelectionSet = parseSelectionSet();
    (*doc.Operations)[keyword.Value] = std::move(op);
  }

  void parseType(AccessDocument& doc) {
    traceRule("parseType");
    next();
    Token name = next();
    auto type = std::make_shared<TypeDefinition>();
    type->Name = name.Value;
    type->SelectionSet = parseSelectionSet();
    if (!doc.Types) doc.Types.emplace();
    (*doc.Types)[name.Value] = std::move(type);
  }

  void parseInput(AccessDocument& doc) {
    traceRule("parseInput");
    next();
    Token name = next();
    auto input = std::make_shared<InputDefinition>();
    input->Name = name.Value;
    input->SelectionSet = parseSelectionSet();
    if (!doc.Inputs) doc.Inputs.emplace();
    (*doc.Inputs)[name.Value] = std::move(input);
  }

  // Always a new set, also when no block follows.
  SelectionSetRef parseSelectionSet() {
    traceRule("parseSelectionSet");
    auto set = std::make_shared<SelectionSet>();
    if (!err_ && peek().Kind == TK::CurlyBracketOpen) {
      if (depth_ >= kMaxNesting) {
        error(peek(), "Access document nesting is too deep (more than " +
                          std::to_string(kMaxNesting) + " levels)");
        return set;
      }
      ++depth_;
      many(TK::CurlyBracketOpen, TK::CurlyBracketClose, [&] { parseSelection(*set); });
      --depth_;
    }
    return set;
  }

  void parseSelection(SelectionSet& set) {
    if (peek().Kind == TK::Wildcard) {
      parseWildcard(set);
    } else {
      parseField(set);
    }
  }

  void parseWildcard(SelectionSet& set) {
    next();
    int depth = kUnlimitedDepth;
    many(TK::ParenOpen, TK::ParenClose, [&] {
      auto [name, value] = parseVariable();
      if (name == "depth") depth = depthValue(value);
    });
    set.FullSelection = depth;
    wildcard_ = true;
  }

  void parseField(SelectionSet& set) {
    traceRule("parseField");
    Token name = expect(TK::Name);
    if (err_) return;
    auto field = std::make_shared<Field>();
    field->Name = name.Value;
    if (skip(TK::Colon)) {
      Token type = expect(TK::Name);
      field->TypeName = type.Value;
    } else if (!err_ && peek().Kind == TK::ParenOpen) {
      many(TK::ParenOpen, TK::ParenClose, [&] {
        auto [argName, value] = parseVariable();
        field->Arguments.push_back(ArgumentDefinition{std::move(argName), std::move(value), {}});
      });
    }
    if (!err_ && peek().Kind == TK::CurlyBracketOpen) field->SelectionSet = parseSelectionSet();
    set.Fields[field->Name] = std::move(field);
  }

  std::pair<std::string, std::string> parseVariable() {
    Token name = expect(TK::Name);
    expect(TK::Colon);
    Token value = next();
    return {std::move(name.Value), std::move(value.Value)};
  }

  Lexer lexer_;
  std::optional<SyntaxError> err_;
  bool hasPeek_ = false;
  Token peekTok_;
  std::optional<SyntaxError> peekErr_;
  Token prev_;
  Token invalid_;
  bool wildcard_ = false;
  int depth_ = 0;
};

}  // namespace

void SetFaultOutput(std::ostream* out) { gFaultOutput.store(out); }

ParseResult ParseSource(const Source& source) {
  Parser parser(std::make_shared<const Source>(source));
  AccessDocument doc = parser.ParseDocument();
  if (parser.err()) return ParseResult{std::nullopt, parser.err()};
  return ParseResult{std::move(doc), std::nullopt};
}

ParseResult Parse(const std::vector<Source>& sources) {
  std::vector<AccessDocument> docs;
  docs.reserve(sources.size());
  for (const Source& source : sources) {
    ParseResult r = ParseSource(source);
    if (r.Error) return r;
    docs.push_back(std::move(*r.Document));
  }
  std::vector<const AccessDocument*> ptrs;
  ptrs.reserve(docs.size());
  for (const auto& d : docs) ptrs.push_back(&d);
  return ParseResult{MergeAccessDocuments(ptrs), std::nullopt};
}

}  // namespace tarvo::access
