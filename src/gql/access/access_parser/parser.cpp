/*
 * Turns access language text into an AccessDocument by recursive descent over a token cursor, and
 * merges the documents of several sources into one. The first fault is held by the cursor and
 * makes the remaining reads inert, so the rules unwind without checking every step and ParseSource
 * then discards the partial document. Each fault is also echoed to a process-wide output. Parse
 * works through its sources in order and merges only when all of them succeeded.
 */
#include "gql/access/access_parser/parser.h"

#include <atomic>
#include <charconv>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>

#include "gql/lexcore/cursor.h"
#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::access {
namespace {

// Null stands for std::cout.
std::atomic<std::ostream*> gFaultOutput{nullptr};
std::mutex gFaultMutex;

// A wildcard depth: the value read as a decimal integer, 0 when it is not
// one (a fraction, a word, or a number outside the range of int).
int depthValue(std::string_view text) {
  int v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The whole text must be consumed: "12" gives 12, while "1.5" stops at the point and gives 0.
  if (ec != std::errc() || ptr != last || text.empty()) return 0;
  return v;
}

// Echoes a fault to the fault output, as "error : " and its JSON form.
void echoFault(const SyntaxError& e) {
  std::ostream* out = gFaultOutput.load();
  // Parsers on several threads share the output, and the lock keeps their fault texts from
  // interleaving.
  std::lock_guard lock(gFaultMutex);
  const std::string encoded = e.MarshalJSON();
  json::PrefixPrettyWriter(out ? *out : std::cout, "error", std::string_view(encoded));
}

class Parser : lexcore::TokenCursor<Dialect> {
 public:
  explicit Parser(std::shared_ptr<const Source> source)
      : TokenCursor(std::move(source), echoFault) {}

  AccessDocument ParseDocument() {
    AccessDocument doc;
    doc.Operations.emplace();
    // The fault test is needed to end the loop: after a fault the cursor no longer advances, so
    // Eof might never be reached.
    while (!err_ && peek().Kind != TK::Eof) {
      if (auto ev = log::Debug(); ev.Enabled())
        ev.Str("token", peek().String()).Msg("parseDocument");
      parseDefinition(doc);
    }
    // True when a wildcard stands at any level, in a type or input block as well as in an
    // operation.
    doc.HasFullSelection = wildcard_;
    return doc;
  }

  using TokenCursor::err;

 private:
  // ---- token primitives beyond the cursor's; all inert once a fault is held ----

  Token expect(TokenType kind) {
    if (err_) return next();  // the last token read
    const Token& tok = peek();
    if (tok.Kind == kind) return next();
    error(tok, "Expected " + kind.String() + ", found " + tok.Kind.String());
    // An empty token lets the caller carry on; whatever it builds from it is discarded because of
    // the fault.
    return Token{};
  }

  void unexpectedError() {
    const Token& tok = peek();
    if (auto ev = log::Debug(); ev.Enabled()) {
      ev.Str("kind", tok.Kind.Name()).Str("tok", tok.Value).Msg("unexpectedError");
    }
    error(tok, "Unexpected " + tok.String());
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
    // The keyword is also the map key, which is how the filter finds the entry. A second block
    // with the same keyword in one source replaces the first; merging happens only between
    // sources.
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
      // Nested blocks recurse through parseField, so this bounds the use of the call stack. The
      // test precedes the increment: exactly kMaxNesting open levels are accepted and the next one
      // is a fault.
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
    // A bare "*" is unlimited, and "*(depth: 2)" opens its own level and two more below. An
    // unreadable depth becomes 0, which still opens the wildcard's own level.
    int depth = kUnlimitedDepth;
    many(TK::ParenOpen, TK::ParenClose, [&] {
      auto [name, value] = parseVariable();
      if (name == "depth") depth = depthValue(value);
    });
    set.FullSelection = depth;
    // Kept on the parser, since this rule sees only the innermost set.
    wildcard_ = true;
  }

  void parseField(SelectionSet& set) {
    traceRule("parseField");
    Token name = expect(TK::Name);
    if (err_) return;
    auto field = std::make_shared<Field>();
    field->Name = name.Value;
    // A field takes either a type name, as in "user: User", or arguments, as in "users(filter:
    // UserFilter)"; a block may follow both.
    if (skip(TK::Colon)) {
      Token type = expect(TK::Name);
      field->TypeName = type.Value;
    } else if (!err_ && peek().Kind == TK::ParenOpen) {
      many(TK::ParenOpen, TK::ParenClose, [&] {
        auto [argName, value] = parseVariable();
        field->Arguments.push_back(ArgumentDefinition{std::move(argName), std::move(value), {}});
      });
    }
    // Left null without a block, although parseSelectionSet would return an empty set: the filter
    // prefers a field's own set to its type's, so an empty one would hide the type.
    if (!err_ && peek().Kind == TK::CurlyBracketOpen) field->SelectionSet = parseSelectionSet();
    // std::move is only a cast, so the name is still readable as the key before the assignment
    // empties field. A repeated name keeps the last field.
    set.Fields[field->Name] = std::move(field);
  }

  std::pair<std::string, std::string> parseVariable() {
    Token name = expect(TK::Name);
    expect(TK::Colon);
    // Takes a token of whatever kind, so that numbers and type names both serve as values.
    Token value = next();
    return {std::move(name.Value), std::move(value.Value)};
  }

  bool wildcard_ = false;
  int depth_ = 0;
};

}  // namespace

void SetFaultOutput(std::ostream* out) { gFaultOutput.store(out); }

ParseResult ParseSource(const Source& source) {
  // The source is copied into shared ownership because tokens hold on to it, so the caller's
  // object need not outlive them.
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
    // The first faulty source ends the work, and its error is returned without a partial merge.
    if (r.Error) return r;
    docs.push_back(std::move(*r.Document));
  }
  std::vector<const AccessDocument*> ptrs;
  ptrs.reserve(docs.size());
  for (const auto& d : docs) ptrs.push_back(&d);
  // With no sources the merge yields nothing, so Document and Error are both empty.
  return ParseResult{MergeAccessDocuments(ptrs), std::nullopt};
}

}  // namespace tarvo::access
