// One lexer for the agent's two GraphQL dialects, the access language and the
// schema dialect. It reads one token per call from one Source, skipping white
// space, commas, byte-order marks and comments; numbers, strings and block
// strings are read the GraphQL way, positions count code points, and every
// lexical fault is a SyntaxError with line and column.
//
// A dialect is a traits struct D that names its token kinds and how its
// tokens hold the source:
//
//   struct D {
//     enum class Kind : int { Invalid = 0, Eof, ..., Int, Float, String,
//                             BlockString, ... };
//     static constexpr lexcore::KindText kKinds[] = {{"Invalid", "<Invalid>"},
//                                                   {"EOF", "<EOF>"}, ...};
//     static constexpr Kind kName = ...;   // the kind of a name token
//     using SourceRef = ...;               // shared_ptr or pointer to Source
//   };
//
// kKinds lists every kind in enum order with its name and its text. A kind
// whose text is neither a word nor in angle brackets is a punctuator spelled
// by that text; any other character is a fault. The lexer is a template over
// D, so that the character loop stays free of indirect calls; each dialect
// instantiates it once in its own lexer.cpp (see lexer_impl.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "gql/lexcore/source.h"

namespace tarvo::lexcore {

struct KindText {
  std::string_view name;  // "ParenOpen"
  std::string_view text;  // "("
};

// The kind's name, or "Unknown N" for a value outside the table.
std::string KindName(std::span<const KindText> kinds, int value);
// The kind's text, or "Unknown N" for a value outside the table.
std::string KindString(std::span<const KindText> kinds, int value);

// The kind of a token; `value` is a D::Kind or, for the explicit constructor,
// any number.
template <class D>
struct TokenType {
  using Kind = typename D::Kind;

  int value = 0;

  constexpr TokenType() = default;
  constexpr TokenType(Kind k)
      : value(static_cast<int>(k)) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit TokenType(int v) : value(v) {}
  friend constexpr bool operator==(TokenType a, TokenType b) { return a.value == b.value; }

  // "Invalid", "EOF", "ParenOpen", ...; "Unknown N" for any other value.
  std::string Name() const { return KindName(D::kKinds, value); }
  // "<Invalid>", "<EOF>", "(", ...; "Unknown N" for any other value.
  std::string String() const { return KindString(D::kKinds, value); }
};

template <class D>
struct Token {
  TokenType<D> Kind;
  std::string Value;
  BasicPosition<typename D::SourceRef> Position;

  // The kind's name alone when the value is empty, else "Name(value)".
  std::string String() const {
    if (Value.empty()) return Kind.Name();
    return Kind.Name() + "(" + Value + ")";
  }
};

// The punctuator a byte starts: its kind (0, Invalid, for none).
struct Punctuator {
  uint8_t kind = 0;
  bool single = false;  // spelled by this one character
};

// The punctuators of a dialect's kinds, by first byte: every kind whose text
// is neither a word nor in angle brackets ("<EOF>").
template <size_t N>
constexpr std::array<Punctuator, 256> PunctuatorsOf(const KindText (&kinds)[N]) {
  static_assert(N <= 256, "kinds must fit a byte");
  std::array<Punctuator, 256> table{};
  for (size_t k = 1; k < N; ++k) {
    std::string_view t = kinds[k].text;
    if (t.empty()) continue;
    char c = t[0];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '<';
    if (!word) table[static_cast<unsigned char>(c)] = {static_cast<uint8_t>(k), t.size() == 1};
  }
  return table;
}

template <class D>
class Lexer {
 public:
  using SourceRef = typename D::SourceRef;
  using Position = BasicPosition<SourceRef>;

  explicit Lexer(SourceRef source) : src_(std::move(source)) {}
  // For a dialect that points at its source: the source must outlive the
  // lexer and every token it returns.
  explicit Lexer(const lexcore::Source& source) requires std::is_pointer_v<SourceRef>
      : src_(&source) {}

  // The next token. On a fault `err` holds it and the token is of kind
  // Invalid (otherwise `err` is emptied); the lexer does not recover. After
  // the end of the text every call returns an EOF token.
  Token<D> ReadToken(std::optional<SyntaxError>& err);

  // The position where scanning stands now (for tokens made up by a parser).
  Position Here() const;

  const lexcore::Source& Source() const { return *src_; }

 private:
  using TK = typename D::Kind;
  static constexpr std::array<Punctuator, 256> kPunctuators = PunctuatorsOf(D::kKinds);

  void ws();
  void readComment();
  Token<D> makeToken(TokenType<D> kind);
  Token<D> makeValueToken(TokenType<D> kind, std::string value, int line, int column);
  Token<D> makeError(std::optional<SyntaxError>& err, std::string message);
  Token<D> readNumber(std::optional<SyntaxError>& err);
  Token<D> readName();
  Token<D> readString(std::optional<SyntaxError>& err);
  Token<D> readBlockString(std::optional<SyntaxError>& err);
  std::string describeNext() const;
  // Advances over one UTF-8 encoded character (one code point).
  void advanceChar();

  std::string_view content() const { return src_->Content; }

  SourceRef src_;
  size_t start = 0;
  int startRunes = 0;
  size_t end = 0;
  int endRunes = 0;
  int line = 1;
  int lineStartRunes = 0;
};

// The value of a block string's raw text (with \""" already unescaped and
// line breaks already LF): common indentation removed from every line but the
// first, blank leading and trailing lines dropped. Unlike the toolkit's
// DecodeBlockString, the first line counts towards the common indentation.
std::string BlockStringValue(std::string_view raw);

// "\u" escapes in messages show the code as four decimal digits.
std::string FourDecimal(unsigned v);

}  // namespace tarvo::lexcore
