/*
 * Builds error chains as shared, unchanging nodes linked from the newest message to its cause,
 * which Is and Has walk by comparing node and kind addresses, never text.
 */
#include "common/error.h"

#include <system_error>

namespace velk {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::Sentinel(std::string message) {
  return Error(std::move(message));
}

Error Error::OfKind(const ErrorKind& kind, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, &kind}));
}

Error Error::Wrap(const Error& cause, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, nullptr}));
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  return Wrap(cause, fmt::format("{}: {}", prefix, cause.message()));
}

// The ok error has no node, so a static empty string gives the returned reference something to
// refer to.
const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  // An ok target matches only an ok error; the walk below never meets a null node.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::Has(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->kind == &kind) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace velk
