// The one error type of quarvel: a kind, a message and a chain of context lines, passed as a value.
//
// Fallible functions return `Result<T>` (or `Status` when there is no value). Callers add a
// context line on the way out with `.context("...")`; at the Python boundary the chain is shown
// outermost line first, the parts joined by ": ", and the kind chooses the exception class.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

template <class T>
class Result;

// What went wrong, as far as a caller can act on it. Context lines never change the kind.
enum class ErrorKind : std::uint8_t {
  InvalidArgument,  // a value the caller passed (or data it supplied) is not acceptable
  Type,             // a value has the wrong type
  MissingKey,       // a name or id the caller gave is not there
  Io,               // a file could not be opened or read
  OutOfMemory,      // an allocation failed
  State,            // the object's present state forbids the operation
  Internal,         // a broken invariant of quarvel itself
};

// One pointer wide, like Arrow's Status: a Result on a per-edge path is barely larger than its
// value, and the payload is allocated only when something fails. A moved-from Error is empty and
// may only be destroyed or assigned to.
class Error {
 public:
  // Errors about user input are the common case, hence the default kind.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::InvalidArgument)
      : payload_(new Payload(kind)) {
    payload_->lines.push_back(std::move(message));
  }
  // Copies may be of an empty Error (a successful Status is copied too).
  Error(const Error& other) : payload_(copy(other.payload_)) {}
  Error& operator=(const Error& other) {
    if (this != &other) payload_ = copy(other.payload_);
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  ErrorKind kind() const { return payload_->kind; }
  // The Arrow status code this error was made from (`from_arrow`), as its integer value.
  std::optional<std::int8_t> arrow_code() const {
    if (payload_->arrow_code < 0) return std::nullopt;
    return payload_->arrow_code;
  }
  Error&& with_arrow_code(std::int8_t code) && {
    payload_->arrow_code = code;
    return std::move(*this);
  }

  // Adds an outer context line over everything already in the chain.
  Error& context(std::string line) & {
    payload_->lines.push_back(std::move(line));
    return *this;
  }
  Error&& context(std::string line) && {
    payload_->lines.push_back(std::move(line));
    return std::move(*this);
  }

  // The innermost message, the one the failing operation produced.
  const std::string& message() const { return payload_->lines.front(); }
  // The context lines, outermost first (without the innermost message).
  std::vector<std::string> context_lines() const {
    return {payload_->lines.rbegin(), payload_->lines.rend() - 1};
  }
  // "outer: inner: message".
  std::string display() const {
    std::string out;
    for (auto it = payload_->lines.rbegin(); it != payload_->lines.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

 private:
  friend class Result<void>;
  Error() = default;  // empty: the state of a successful Status
  bool empty() const { return payload_ == nullptr; }

  struct Payload {
    explicit Payload(ErrorKind k) : kind(k) {}
    std::vector<std::string> lines;  // innermost first
    ErrorKind kind;
    std::int8_t arrow_code = -1;  // -1: not from Arrow
  };
  // Every successful Status and Result is destroyed on the per-edge paths, several times an
  // edge. Freeing a payload is kept out of line so that what is inlined there is only the test
  // for an empty one; left to itself the compiler made the whole destructor one out-of-line call.
  struct FreePayload {
    [[gnu::noinline]] void operator()(Payload* payload) const noexcept { delete payload; }
  };
  using PayloadPtr = std::unique_ptr<Payload, FreePayload>;
  static PayloadPtr copy(const PayloadPtr& payload) {
    return PayloadPtr(payload ? new Payload(*payload) : nullptr);
  }
  PayloadPtr payload_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design, like arrow::Result
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  Result& context(std::string line) & {
    if (!ok()) std::get<1>(v_).context(std::move(line));
    return *this;
  }
  Result&& context(std::string line) && {
    if (!ok()) std::get<1>(v_).context(std::move(line));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

// A Status is one pointer: empty when it succeeded.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT

  bool ok() const { return e_.empty(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return e_; }
  Error&& error() && { return std::move(e_); }

  Result& context(std::string line) & {
    if (!ok()) e_.context(std::move(line));
    return *this;
  }
  Result&& context(std::string line) && {
    if (!ok()) e_.context(std::move(line));
    return std::move(*this);
  }

 private:
  Error e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace qv

#define QV_CONCAT_INNER_(a, b) a##b
#define QV_CONCAT_(a, b) QV_CONCAT_INNER_(a, b)

// Returns the error of a `Status`/`Result` expression from the enclosing function.
#define QV_TRY(expr)                                     \
  do {                                                   \
    auto qv_try_result_ = (expr);                        \
    if (!qv_try_result_.ok())                            \
      return std::move(qv_try_result_).error();          \
  } while (0)

#define QV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()

// `QV_ASSIGN_OR_RETURN(auto x, compute());` binds the value or returns the error.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL_(QV_CONCAT_(qv_result_, __COUNTER__), lhs, expr)
