// Errors as values. An Error is a message, optionally wrapping a cause; its
// text reads "context: cause". Sentinel errors are compared by identity and
// are recognised through any amount of wrapping (Is).
//
//   static const Error ErrProfileNotFound = Error::Sentinel("profile not found");
//   Result<int> r = Error::Wrap("load profile", ErrProfileNotFound);
//   if (!r && r.error().Is(ErrProfileNotFound)) ...
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

class [[nodiscard]] Error {
 public:
  // The empty error: no failure. Text() is "".
  Error() = default;

  // A plain error with a message.
  static Error New(std::string message) {
    return Error(std::make_shared<Node>(std::move(message), nullptr, false));
  }
  // A sentinel: compared by identity, so make one per meaning and keep it.
  // Sentinels live in globals, and an embedded agent's background threads may
  // still hand them around while the host process exits and destroys those
  // globals: their nodes are therefore never freed.
  static Error Sentinel(std::string message) {
    auto node = std::make_shared<const Node>(std::move(message), nullptr, true);
    static auto* mu = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<const Node>>;
    std::lock_guard lock(*mu);
    kept->push_back(node);
    return Error(std::move(node));
  }
  // Wraps cause with a context; the text is "context: cause".
  static Error Wrap(std::string context, const Error& cause) {
    return Error(std::make_shared<Node>(std::move(context), cause.node_, false));
  }
  // A printf-style message.
  template <typename... A>
  static Error Format(const char* fmt, A... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return New(std::move(s));
  }

  explicit operator bool() const { return node_ != nullptr; }

  // The full text: each context, ": ", then the innermost message.
  std::string Text() const {
    std::string out;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n != node_.get()) out += ": ";
      out += n->message;
    }
    return out;
  }
  // The message of this level only (without the cause).
  const std::string& Message() const {
    static const auto* empty = new std::string;  // outlives threads still running at exit
    return node_ ? node_->message : *empty;
  }
  // The wrapped cause, or the empty error.
  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }

  // True when this error or any error it wraps is the same object as target.
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    Node(std::string m, std::shared_ptr<const Node> c, bool s)
        : message(std::move(m)), cause(std::move(c)), sentinel(s) {}
    std::string message;
    std::shared_ptr<const Node> cause;
    bool sentinel;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return e_; }

 private:
  Error e_;
};

using Status = Result<void>;

}  // namespace tarvo

// Early return of a failed Result or Status from a function returning one.
#define TARVO_TRY(expr)                                        \
  do {                                                         \
    auto&& tarvoTryResult_ = (expr);                           \
    if (!tarvoTryResult_.ok()) return tarvoTryResult_.error(); \
  } while (0)

// Early return of a failed Result, else its value moved into `lhs`.
#define TARVO_TRY_ASSIGN(lhs, expr)                            \
  do {                                                         \
    auto tarvoTryResult_ = (expr);                             \
    if (!tarvoTryResult_.ok()) return tarvoTryResult_.error(); \
    lhs = std::move(tarvoTryResult_).value();                  \
  } while (0)
