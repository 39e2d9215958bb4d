#include "libs/jsonw/walk.h"

#include <array>
#include <cstring>

namespace tarvo::jsonw {
namespace {

// What a byte can do outside a string; everything else is ignored.
enum Class : uint8_t { kIgnore, kQuote, kComma, kLiteral, kOpenArray, kOpenObject, kClose };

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

bool isStringState(const state& s) {
  return s.end == 0 && (s.val == state::scanObjectKey || s.val == state::scanObjectValue ||
                        s.val == state::scanArrayValue);
}

// A quote is a delimiter unless an odd number of backslashes precede it.
bool unescapedQuote(std::string_view d, size_t pos) {
  size_t k = pos;
  while (k > 0 && d[k - 1] == '\\') --k;
  return ((pos - k) & 1) == 0;
}

// The walkers of this thread that are not in use. A walk started from inside a
// callback takes a second one.
struct Pool {
  std::vector<std::unique_ptr<walker>> free;
};
thread_local Pool tPool;

}  // namespace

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
    w = std::move(tPool.free.back());
    tPool.free.pop_back();
  }
  w->Run(document, action);
  w->stack.clear();
  w->keys.clear();
  tPool.free.push_back(std::move(w));
}

std::span<const std::string_view> walker::Path(std::string_view document) {
  keys.clear();
  for (const state& s : stack) {
    if (s.val == state::scanObjectKey) {
      size_t e = s.end != 0 ? s.end : s.start;
      keys.push_back(document.substr(s.start, e - s.start));
    } else if (s.val == state::scanBeginArray) {
      keys.push_back(IndexComponent(s.arr));
    }
  }
  return keys;
}

void walker::call(std::string_view document, Action action, std::string_view value) {
  auto path = Path(document);
  // The outermost value, and anything standing where it would, is not reported.
  if (!path.empty()) action(value, path);
}

void walker::popKey() {
  if (!stack.empty() && stack.back().val == state::scanObjectKey) stack.pop_back();
}

bool walker::literalStep(std::string_view document, Action action) {
  if (stack.empty()) return false;
  state& t = stack.back();
  if (t.val != state::scanBeginLiteral && !(t.val == state::scanObjectValue && t.end == 0)) {
    return false;
  }
  size_t start = t.start;
  stack.pop_back();
  call(document, action, document.substr(start, pos - start));
  popKey();
  return true;
}

void walker::keyOrValueStep(std::string_view document, Action action) {
  if (!stack.empty()) {
    state& t = stack.back();
    if (t.val == state::scanBeginArray) {
      stack.push_back({state::scanArrayValue, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanBeginObject) {
      stack.push_back({state::scanObjectKey, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanObjectKey && t.end != 0) {
      stack.push_back({state::scanObjectValue, 0, pos + 1, 0});
      return;
    }
    if (t.val == state::scanArrayValue && t.end == 0) {
      size_t start = t.start;
      stack.pop_back();
      call(document, action, document.substr(start, pos - start));
      return;
    }
  }
  if (!literalStep(document, action) && !stack.empty() &&
      stack.back().val == state::scanObjectKey) {
    stack.back().end = pos;
  }
}

void walker::containerStep(std::string_view document, Action action, char open) {
  literalStep(document, action);
  size_t start = pos;
  bool found = false;
  while (!stack.empty()) {
    state s = stack.back();
    stack.pop_back();
    if (document[s.start] == open) {
      start = s.start;
      found = true;
      break;
    }
  }
  if (!found) return;
  auto path = Path(document);
  if (path.empty()) return;
  action(document.substr(start, pos + 1 - start), path);
  popKey();
}

void walker::Run(std::string_view d, Action action) {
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
      if (cls != kQuote || !unescapedQuote(d, pos)) {
        for (;;) {
          const void* q = std::memchr(s + pos + 1, '"', n - pos - 1);
          if (q == nullptr) {
            pos = n;
            break;
          }
          pos = static_cast<size_t>(static_cast<const unsigned char*>(q) - s);
          if (unescapedQuote(d, pos)) break;
        }
        if (pos >= n) break;
      }
      keyOrValueStep(d, action);
      continue;
    }
    switch (cls) {
      case kQuote:
        if (unescapedQuote(d, pos)) keyOrValueStep(d, action);
        break;
      case kComma:
        literalStep(d, action);
        if (!stack.empty() && stack.back().val != state::scanBeginObject) {
          for (size_t k = stack.size(); k-- > 0;) {
            if (stack[k].val == state::scanBeginArray) {
              ++stack[k].arr;
              break;
            }
          }
        }
        break;
      case kLiteral:
        if (stack.empty() || stack.back().val == state::scanBeginArray ||
            (stack.back().val == state::scanObjectKey && stack.back().end != 0)) {
          stack.push_back({state::scanBeginLiteral, 0, pos, 0});
        }
        break;
      case kOpenArray:
        stack.push_back({state::scanBeginArray, 0, pos, 0});
        break;
      case kOpenObject:
        stack.push_back({state::scanBeginObject, 0, pos, 0});
        break;
      case kClose:
        containerStep(d, action, s[pos] == ']' ? '[' : '{');
        break;
      default:
        break;
    }
  }
}

}  // namespace tarvo::jsonw
