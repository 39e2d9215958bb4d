// The last few results of a pure function of a text, kept per thread.
//
// Clients send the same operations again and again, and some steps of a
// request depend on nothing but a text: the query's shape and hash on the
// query, the recorded shape on the printed operation. A hit costs one
// comparison of the text with the one kept; a miss computes as before and
// keeps the result in place of the oldest entry. Texts longer than kMaxText
// are never kept, so a thread holds at most a few such texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo::sidecar {

template <class V, size_t N = 4>
class TextMemo {
 public:
  static constexpr size_t kMaxText = 16 * 1024;

  // Calls use with the value for text: the one kept, or make(text) on a
  // miss. The value passed to use lives only for that call.
  template <class F, class U>
  void With(std::string_view text, F&& make, U&& use) {
    for (Entry& e : entries_) {
      if (e.used && e.text.size() == text.size() &&
          std::memcmp(e.text.data(), text.data(), text.size()) == 0) {
        use(static_cast<const V&>(e.value));
        return;
      }
    }
    if (text.size() > kMaxText) {
      const V value = make(text);
      use(value);
      return;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % N;
    e.used = false;  // a make() that throws leaves no entry behind
    e.value = make(text);
    e.text.assign(text);
    e.used = true;
    use(static_cast<const V&>(e.value));
  }

 private:
  struct Entry {
    std::string text;
    V value{};
    bool used = false;
  };
  std::array<Entry, N> entries_{};
  size_t next_ = 0;
};

}  // namespace tarvo::sidecar
