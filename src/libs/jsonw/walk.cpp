/*
 * Scans a JSON document in one pass, keeping a stack of open containers, keys and scalars and,
 * beside it, the path components handed to the callback. Walk borrows a walker from the thread's
 * pool, and Run sorts bytes by class, sending quotes to keyOrValueStep, closing brackets to
 * containerStep and commas to literalStep. These steps report a finished value and then drop the
 * key it belonged to. push, pop and closeKey change the stack and the components together, so code
 * that bypasses them during a walk would report wrong paths.
 */
#include "libs/jsonw/walk.h"

#include <array>
#include <bit>
#include <cstring>

namespace tarvo::jsonw {
namespace {

// What a byte can do outside a string; everything else is ignored.
enum Class : uint8_t { kIgnore, kQuote, kComma, kLiteral, kOpenArray, kOpenObject, kClose };

// The colon has no class, because a closed key on the stack already tells that a value comes next.
// In -12 the digits are kLiteral too; Run opens no literal on top of another.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t[','] = kComma;
  for (char c : {'-', 'f', 'n', 't'}) t[static_cast<unsigned char>(c)] = kLiteral;
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = kLiteral;
  t['['] = kOpenArray;
  t['{'] = kOpenObject;
  t[']'] = kClose;
  t['}'] = kClose;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

constexpr std::array<char, 512> makeIndexComponents() {
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = static_cast<char>(0xFF);
    t[2 * i + 1] = static_cast<char>(i);
  }
  return t;
}
constexpr std::array<char, 512> kIndexComponents = makeIndexComponents();

// A closed key stays on the stack until its value ends, so the kind alone does not tell whether
// the scan is inside a string; a zero end does.
bool isStringState(const state& s) {
  return s.end == 0 && (s.val == state::scanObjectKey || s.val == state::scanObjectValue ||
                        s.val == state::scanArrayValue);
}

// A quote is a delimiter unless an odd number of backslashes precede it.
bool unescapedQuote(const unsigned char* s, size_t pos) {
  // Two backslashes before the quote are one escaped backslash, and the quote is a delimiter; with
  // three, the last one escapes the quote.
  size_t k = pos;
  while (k > 0 && s[k - 1] == '\\') --k;
  return ((pos - k) & 1) == 0;
}

// Index of the first quote at or after `from`, or n. Strings are mostly short,
// so eight bytes are tested at a time in registers rather than through a call.
size_t nextQuote(const unsigned char* s, size_t from, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kQuotes = 0x2222222222222222ULL;
  size_t i = from;
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    // The XOR turns quote bytes into zero, and the next line marks the high bit of zero bytes. A
    // borrow can wrongly mark a byte above a real zero but not one below it, so the lowest mark is
    // exact. With the first quote in byte 2 that mark is bit 23, and 23 >> 3 is 2.
    uint64_t y = x ^ kQuotes;
    uint64_t t = (y - kOnes) & ~y & kHigh;
    if (t != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<size_t>(__builtin_ctzll(t) >> 3);
      } else {
        break;
      }
    }
    i += 8;
  }
  while (i < n && s[i] != '"') ++i;
  return i;
}

// The walkers of this thread that are not in use. A walk started from inside a
// callback takes a second one.
struct Pool {
  std::vector<std::unique_ptr<walker>> free;
};
thread_local Pool tPool;

}  // namespace

// Element 256 gives the same component as element 0. The byte 0xFF does not occur in valid UTF-8,
// so in a UTF-8 document a list position cannot equal a key.
std::string_view IndexComponent(uint32_t index) {
  return std::string_view(&kIndexComponents[2 * (index & 0xFF)], 2);
}

std::string_view Name(state::Kind kind) {
  switch (kind) {
    case state::scanBeginObject:
      return "scanBeginObject";
    case state::scanBeginArray:
      return "scanBeginArray";
    case state::scanBeginLiteral:
      return "scanBeginLiteral";
    case state::scanObjectKey:
      return "scanObjectKey";
    case state::scanObjectValue:
      return "scanObjectValue";
    case state::scanArrayValue:
      return "scanArrayValue";
  }
  return "";
}

void Walk(std::string_view document, Action action) {
  std::unique_ptr<walker> w;
  if (tPool.free.empty()) {
    w = std::make_unique<walker>();
  } else {
    // Leaves the pool before Run starts, so a nested Walk cannot pick a walker whose stack is in
    // use.
    w = std::move(tPool.free.back());
    tPool.free.pop_back();
  }
  w->Run(document, action);
  // Run expects empty stacks but leaves states behind when a container was not closed, so they are
  // cleared before the walker is pooled.
  w->stack.clear();
  w->keys.clear();
  tPool.free.push_back(std::move(w));
}

std::vector<std::string_view> walker::Path(std::string_view document) const {
  std::vector<std::string_view> out;
  for (const state& s : stack) {
    if (s.val == state::scanObjectKey) {
      size_t e = s.end != 0 ? s.end : s.start;
      out.push_back(document.substr(s.start, e - s.start));
    } else if (s.val == state::scanBeginArray) {
      out.push_back(IndexComponent(s.arr));
    }
  }
  return out;
}

void walker::push(state s) {
  if (s.val == state::scanBeginArray) {
    // Remembers the slot so that a comma can replace the component in place; entries below it do
    // not move while the list is open.
    s.keyIdx = static_cast<uint32_t>(keys.size());
    s.inPath = true;
    keys.push_back(IndexComponent(0));
  }
  stack.push_back(s);
}

void walker::pop() {
  if (stack.back().inPath) keys.pop_back();
  stack.pop_back();
}

void walker::closeKey() {
  state& k = stack.back();
  k.end = pos;
  k.keyIdx = static_cast<uint32_t>(keys.size());
  k.inPath = true;
  keys.push_back(document_.substr(k.start, k.end - k.start));
}

void walker::call(Action action, std::string_view value) {
  // An open key is always the top state, so the components are those of the
  // remaining stack. The outermost value is not reported.
  if (!keys.empty()) action(value, keys);
}

void walker::popKey() {
  if (!stack.empty() && stack.back().val == state::scanObjectKey) pop();
}

bool walker::literalStep(std::string_view document, Action action) {
  if (stack.empty()) return false;
  state& t = stack.back();
  if (t.val != state::scanBeginLiteral && !(t.val == state::scanObjectValue && t.end == 0)) {
    return false;
  }
  size_t start = t.start;
  pop();
  // Must come before popKey, while the member's key is still the last path component.
  call(action, document.substr(start, pos - start));
  popKey();
  return true;
}

void walker::keyOrValueStep(std::string_view document, Action action) {
  if (!stack.empty()) {
    state& t = stack.back();
    if (t.val == state::scanBeginArray) {
      push({state::scanArrayValue, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanBeginObject) {
      push({state::scanObjectKey, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanObjectKey && t.end != 0) {
      push({state::scanObjectValue, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanArrayValue && t.end == 0) {
      size_t start = t.start;
      pop();
      call(action, document.substr(start, pos - start));
      return;
    }
  }
  // In well-formed input this is the closing quote of a member's string value, which literalStep
  // reports, or of a key, which is closed but stays on the stack for its value.
  if (!literalStep(document, action) && !stack.empty() &&
      stack.back().val == state::scanObjectKey && stack.back().end == 0) {
    closeKey();
  }
}

void walker::containerStep(std::string_view document, Action action, char open) {
  literalStep(document, action);
  size_t start = pos;
  bool found = false;
  // Normally the top state is the container itself. With mismatched brackets the states above the
  // match are dropped unreported, and the stack ends up empty when nothing matches.
  while (!stack.empty()) {
    size_t s = stack.back().start;
    pop();
    if (s < document.size() && document[s] == open) {
      start = s;
      found = true;
      break;
    }
  }
  if (!found || keys.empty()) return;
  action(document.substr(start, pos + 1 - start), keys);
  popKey();
}

// In {"a":[1,2]} the comma reports 1 and moves the list index from 0 to 1. The ] at offset 9
// reports 2, then [1,2] under "a" alone, and drops the key. The final } finds no components left
// and reports nothing.
void walker::Run(std::string_view d, Action action) {
  document_ = d;
  const auto* s = reinterpret_cast<const unsigned char*>(d.data());
  const size_t n = d.size();
  for (pos = 0; pos < n; ++pos) {
    uint8_t cls = kClasses[s[pos]];
    if (cls == kIgnore) {
      // White space and the rest of literals: nothing to do.
      do {
        ++pos;
      } while (pos < n && kClasses[s[pos]] == kIgnore);
      if (pos == n) break;
      cls = kClasses[s[pos]];
    }
    if (!stack.empty() && isStringState(stack.back())) {
      // Inside a string only an unescaped quote matters.
      if (cls != kQuote || !unescapedQuote(s, pos)) {
        do {
          pos = nextQuote(s, pos + 1, n);
        } while (pos < n && !unescapedQuote(s, pos));
        if (pos >= n) break;
      }
      keyOrValueStep(d, action);
      continue;
    }
    switch (cls) {
      case kQuote:
        if (!unescapedQuote(s, pos)) break;
        keyOrValueStep(d, action);
        if (!stack.empty() && isStringState(stack.back())) {
          // A string opened: go straight to its closing quote.
          do {
            pos = nextQuote(s, pos + 1, n);
          } while (pos < n && !unescapedQuote(s, pos));
          if (pos < n) keyOrValueStep(d, action);
        }
        break;
      case kComma:
        literalStep(d, action);
        // A comma directly inside an object separates members and must not advance a list around
        // it, as in [{"a":1,"b":2}].
        if (!stack.empty() && stack.back().val != state::scanBeginObject) {
          for (size_t k = stack.size(); k-- > 0;) {
            state& a = stack[k];
            if (a.val == state::scanBeginArray) {
              keys[a.keyIdx] = IndexComponent(++a.arr);
              break;
            }
          }
        }
        break;
      case kLiteral:
        if (stack.empty() || stack.back().val == state::scanBeginArray ||
            (stack.back().val == state::scanObjectKey && stack.back().end != 0)) {
          push({state::scanBeginLiteral, 0, pos, 0});
        }
        break;
      case kOpenArray:
        push({state::scanBeginArray, 0, pos, 0});
        break;
      case kOpenObject:
        push({state::scanBeginObject, 0, pos, 0});
        break;
      case kClose:
        containerStep(d, action, s[pos] == ']' ? '[' : '{');
        break;
      default:
        break;
    }
  }
  document_ = {};
}

}  // namespace tarvo::jsonw
