// Lexes and parses arbitrary bytes as the agent's schema dialect. Besides
// memory and undefined-behaviour faults (and hangs, which libFuzzer reports
// as timeouts) it checks the promises of the lexer and parser: a fault is
// one located SyntaxError with the source's name, a successful parse gives a
// document whose JSON form is the same when the text is parsed again, and
// the lexer ends every text with EOF or a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "gql/schema/schema_ast/document.h"
#include "gql/schema/schema_lexer/lexer.h"
#include "gql/schema/schema_parser/parser.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkError(const tarvo::schema::SyntaxError& e) {
  check(e.Locations.size() == 1);
  check(e.Locations[0].Line >= 1 && e.Locations[0].Column >= 1);
  check(e.Extensions.count("file") == 1 && e.Extensions.at("file") == "fuzz");
  check(!e.Message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvo::schema;
  const Source src{"fuzz", std::string(reinterpret_cast<const char*>(data), size)};

  // The lexer alone: every token lies inside the text, and the text ends.
  Lexer lx(src);
  int lastEnd = 0;
  for (size_t i = 0; i <= size + 1; ++i) {
    std::optional<SyntaxError> err;
    Token t = lx.ReadToken(err);
    if (err) {
      checkError(*err);
      break;
    }
    check(t.Position.Start <= t.Position.End && t.Position.End <= static_cast<int>(size));
    check(t.Position.Start >= lastEnd - 1);
    lastEnd = t.Position.End;
    if (t.Kind == TK::Eof) break;
    check(i <= size);
  }

  SchemaDocument doc;
  auto err = Parse(src, doc);
  if (err) {
    checkError(*err);
    return 0;
  }
  SchemaDocument again;
  check(!Parse(src, again));
  check(MarshalJSON(doc) == MarshalJSON(again));
  return 0;
}
