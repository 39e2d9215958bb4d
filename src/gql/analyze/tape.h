// The one place that reads simdjson's document tape directly, instead of
// through its element API: the response's data pass walks the tape word by
// word, several times faster than through elements.
//
// The layout read here is the one simdjson documents for its DOM tape: one
// 64-bit word per value, the type in the top byte and a 56-bit payload; the
// root word's payload is the index one past the document; objects and arrays
// open and close with a word each; a string's payload is its offset in the
// string buffer, where a 32-bit length precedes its bytes; 64-bit numbers take
// a second word. It was checked against simdjson 3.0. With any other version
// kChecked is false, and the caller takes its general walk instead.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarvo::gql::analyze::internal {

class TapeView {
 public:
  static constexpr bool kChecked =
      simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0;

  explicit TapeView(const simdjson::dom::document& doc)
      : tape_(doc.tape.get()), strings_(doc.string_buf.get()) {}

  // Index one past the last word of the document.
  size_t End() const { return static_cast<size_t>(tape_[0] & kPayload); }
  uint64_t Word(size_t i) const { return tape_[i]; }
  // '{', '}', '[', ']', '"', 'l' (int64), 'u' (uint64), 'd' (double), 't', 'f', 'n'.
  static char Type(uint64_t word) { return static_cast<char>(word >> 56); }
  // The text of a string or key word.
  std::string_view String(uint64_t word) const {
    const uint8_t* at = strings_ + (word & kPayload);
    uint32_t size = 0;
    std::memcpy(&size, at, sizeof size);
    return std::string_view(reinterpret_cast<const char*>(at + sizeof size), size);
  }

 private:
  static constexpr uint64_t kPayload = (uint64_t{1} << 56) - 1;
  const uint64_t* tape_;
  const uint8_t* strings_;
};

}  // namespace tarvo::gql::analyze::internal
