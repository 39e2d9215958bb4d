// Shapes arbitrary bytes. Besides memory and undefined-behaviour faults it
// checks what a shape always is: empty on failure; otherwise valid UTF-8
// without any of the characters that shaping removes. (Braces of the shape
// need not balance: after a nested ")" inside an argument list, the rest of
// that list is written out, which only happens for texts that are not GraphQL.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gql/sanitizer/prune_arguments.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80                 ? 1
               : b >= 0xC2 && b <= 0xDF ? 2
               : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xF0 && b <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = tarvo::gql::sanitizer::PruneArguments(text);
  if (!r.ok) {
    check(r.shape.empty());
    return 0;
  }
  check(r.shape.size() <= 3 * size);
  check(validUtf8(r.shape));
  for (char c : r.shape) check(c != '(' && c != ')' && c != '"' && c != '#' && c != '\\');
  return 0;
}
