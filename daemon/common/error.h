// Error values that cross subsystem boundaries.
//
// An Error is a message plus an optional wrapped cause, shared and immutable, so copying one is
// cheap. Wrapping keeps the cause reachable for identity checks ("prefix: %w"); flattening keeps
// only its text ("prefix: %v"). Fixed errors (ErrOffline and friends) are made once with
// Error::Sentinel and recognised by identity anywhere in a chain with Is(); typed errors
// (GitLabError) carry a kind that Has() finds in a chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velk {

// A kind tags a family of errors (a type, in the sense of "the error is a GitLabError").
struct ErrorKind {
  const char* name;
};

class Error {
 public:
  Error() = default;  // a "no error" placeholder; ok() is true, message() empty

  // A plain error with this text.
  explicit Error(std::string message);

  // A fixed error value, compared by identity. Keep the result in a static.
  static Error Sentinel(std::string message);
  // A plain error of a kind (see Has).
  static Error OfKind(const ErrorKind& kind, std::string message);

  // "message" with cause kept in the chain, e.g. Wrap(err, fmt::format("docker create: {}", err)).
  static Error Wrap(const Error& cause, std::string message);
  // "prefix: cause" with the cause kept in the chain (Go's "prefix: %w").
  static Error Prefix(std::string_view prefix, const Error& cause);

  bool ok() const { return node_ == nullptr; }
  const std::string& message() const;

  // True when target (a sentinel) is this error or any error it wraps.
  bool Is(const Error& target) const;
  // True when an error of this kind is anywhere in the chain.
  bool Has(const ErrorKind& kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    const ErrorKind* kind = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// The error of a Status or Result, or an ok Error when there is none.
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace velk

template <>
struct fmt::formatter<velk::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velk::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
