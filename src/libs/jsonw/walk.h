// A single-pass scanner that reports every value of a JSON document with its
// path, without building a tree or decoding strings. Values and keys are views
// into the document, valid as long as the document is.
//
// A path component is either the raw bytes of an object key (between its
// quotes, escapes as written) or, for a list position, exactly two bytes:
// 0xFF followed by the element index modulo 256.
//
// Scalars are reported when they end, objects and lists after all their
// contents, the outermost value never. A string is reported without its quotes;
// a literal from its first character up to the delimiter that ended it, so
// white space before that delimiter is included. Malformed input never fails:
// unexpected bytes are ignored and unclosed containers are not reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvo::jsonw {

// The callback: (value bytes, path components). A non-owning reference to any
// callable, so that the walk costs no allocation.
class Action {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action>>>
  Action(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, std::string_view v, std::span<const std::string_view> k) {
          (*static_cast<std::remove_reference_t<F>*>(o))(v, k);
        }) {}
  void operator()(std::string_view value, std::span<const std::string_view> keys) const {
    call_(obj_, value, keys);
  }

 private:
  void* obj_;
  void (*call_)(void*, std::string_view, std::span<const std::string_view>);
};

// Scans the document once and calls action for every value but the outermost.
void Walk(std::string_view document, Action action);

// The component for list position `index`: 0xFF and index modulo 256.
std::string_view IndexComponent(uint32_t index);

// One scanning state on the walker's stack.
struct state {
  enum Kind : uint8_t {
    scanBeginObject,
    scanBeginArray,
    scanBeginLiteral,
    scanObjectKey,
    scanObjectValue,
    scanArrayValue,
  };
  Kind val;
  // For scanBeginArray: the index of the current element.
  uint32_t arr = 0;
  // The bracket for containers, the first character for literals, the byte
  // after the opening quote for keys and string values.
  size_t start = 0;
  // Exclusive end; 0 while the state is still open.
  size_t end = 0;
  // Where this state's component sits in the walker's keys, when it has one
  // (a closed key, a list).
  uint32_t keyIdx = 0;
  bool inPath = false;
};

// The state's name: "scanBeginObject", "scanBeginArray", ...
std::string_view Name(state::Kind kind);

// The scanner. Walk takes one from a per-thread pool (so nested walks from a
// callback are fine) and returns it afterwards; its stacks keep their capacity.
class walker {
 public:
  void Run(std::string_view document, Action action);
  // The path components of the current stack, rebuilt: one per object key
  // (its bytes) and one per open list (its IndexComponent).
  std::vector<std::string_view> Path(std::string_view document) const;

  size_t pos = 0;
  std::vector<state> stack;
  // The components of the current path, kept in step with the stack so that a
  // callback costs no rebuilding.
  std::vector<std::string_view> keys;

 private:
  void push(state s);
  void pop();
  void closeKey();
  void call(Action action, std::string_view value);
  bool literalStep(std::string_view document, Action action);
  void keyOrValueStep(std::string_view document, Action action);
  void containerStep(std::string_view document, Action action, char open);
  void popKey();
  std::string_view document_;
};

}  // namespace tarvo::jsonw
