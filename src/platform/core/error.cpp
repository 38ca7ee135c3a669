/*
 * Builds errors as immutable nodes behind shared pointers and searches the structure they form.
 * The factories fill in a fresh node and then share it as const, so copying or wrapping an error
 * shares nodes instead of duplicating them. A wrapper points at its cause and a gathered error
 * holds its members. Both Is overloads and FindRpcStatus search through Walk, and they differ in
 * the test they apply to a node.
 */
#include "platform/core/error.h"

#include <cctype>
#include <cstring>

namespace vl {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  std::vector<Error> members;
  const Node* identity = nullptr;  // set on sentinels (points at itself)
  std::error_code code;
  std::optional<RpcStatus> rpc;
};

struct ErrorAccess {
  static const std::shared_ptr<const Error::Node>& NodeOf(const Error& e) { return e.node_; }
  static Error Make(std::shared_ptr<const Error::Node> n) { return Error(std::move(n)); }
};

namespace {

std::shared_ptr<Error::Node> NewNode(std::string message) {
  auto n = std::make_shared<Error::Node>();
  n->message = std::move(message);
  return n;
}

// Visits a node, then its members depth first, then its cause, and stops at the first visit that
// returns true. It recurses for members but loops along causes, so a long chain of wraps does not
// deepen the stack.
template <typename Visit>
bool Walk(const Error& err, Visit&& visit) {
  const Error::Node* n = ErrorAccess::NodeOf(err).get();
  while (n != nullptr) {
    if (visit(*n)) return true;
    for (const Error& m : n->members) {
      if (Walk(m, visit)) return true;
    }
    n = n->cause.get();
  }
  return false;
}

// Lowers a leading capital unless a second one follows, so "No such file" becomes "no such file"
// while text starting with an acronym such as "RPC" keeps its case. The casts matter because
// isupper and tolower are undefined for negative char values other than EOF.
std::string LowerFirst(std::string s) {
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

}  // namespace

Error::Error(std::string message) : node_(NewNode(std::move(message))) {}
Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::Sentinel(std::string message) {
  auto n = NewNode(std::move(message));
  // The node's own address is the identity, so sentinels with equal text stay distinct and copies
  // of one still match.
  n->identity = n.get();
  return Error(std::move(n));
}

Error Error::Wrapping(std::string text, Error cause) {
  auto n = NewNode(std::move(text));
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::System(std::error_code code, std::string_view op) {
  std::string text = LowerFirst(code.message());
  if (!op.empty()) text = std::string(op) + ": " + text;
  auto n = NewNode(std::move(text));
  n->code = code;
  return Error(std::move(n));
}

Error Error::FromErrno(int errnum, std::string_view op) {
  // The generic category is the one make_error_code(std::errc) uses, which lets Is match these
  // codes by errc.
  return System(std::error_code(errnum, std::generic_category()), op);
}

Error Error::Rpc(RpcStatus status) {
  // Reads status before it is moved into the node below.
  auto n = NewNode(fmt::format("rpc error: code = {} desc = {}", RpcCodeName(status.code), status.message));
  n->rpc = std::move(status);
  return Error(std::move(n));
}

Error Error::Gathered(std::vector<Error> members, std::string text) {
  auto n = NewNode(std::move(text));
  n->members = std::move(members);
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

const std::vector<Error>& Error::Members() const { return node_->members; }
std::error_code Error::Code() const { return node_->code; }
const std::optional<RpcStatus>& Error::OwnRpcStatus() const { return node_->rpc; }

bool Error::SameAs(const Error& other) const {
  if (node_ == other.node_) return true;
  return node_->identity != nullptr && node_->identity == other.node_->identity;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  // Must be read before the return moves cause, which leaves it without a node.
  text += cause.Message();
  return Error::Wrapping(std::move(text), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  const Error::Node* t = ErrorAccess::NodeOf(target).get();
  return Walk(err, [t](const Error::Node& n) {
    // Without the null test, plain errors would all match each other, as their identities are all
    // null.
    return &n == t || (t->identity != nullptr && n.identity == t->identity);
  });
}

bool Is(const Error& err, std::errc code) {
  const std::error_code want = std::make_error_code(code);
  return Walk(err, [&](const Error::Node& n) { return n.code && n.code == want; });
}

std::optional<RpcStatus> FindRpcStatus(const Error& err) {
  std::optional<RpcStatus> found;
  Walk(err, [&](const Error::Node& n) {
    // The outermost status wins, because returning true ends the walk.
    if (n.rpc) found = n.rpc;
    return found.has_value();
  });
  return found;
}

RpcCode RpcCodeOf(const Error& err) {
  auto st = FindRpcStatus(err);
  return st ? st->code : RpcCode::Unknown;
}

std::string FormatErrorList(const std::vector<Error>& errors) {
  std::string out;
  if (errors.size() == 1) {
    out = "1 step failed:";
  } else {
    out = fmt::format("{} steps failed:", errors.size());
  }
  for (const Error& e : errors) {
    out += "\n\t* ";
    out += e.Message();
  }
  return out;
}

std::optional<Error> FormatErrorOrNil(const std::vector<Error>& errors) {
  // Without this check an empty list would read "0 steps failed:".
  if (errors.empty()) return std::nullopt;
  return Error::Gathered(errors, FormatErrorList(errors));
}

std::string_view RpcCodeName(RpcCode code) {
  // There is no default case, so a compiler can warn about an enumerator left out; other values
  // reach the fallback at the end.
  switch (code) {
    case RpcCode::OK: return "OK";
    case RpcCode::Canceled: return "Canceled";
    case RpcCode::Unknown: return "Unknown";
    case RpcCode::InvalidArgument: return "InvalidArgument";
    case RpcCode::DeadlineExceeded: return "DeadlineExceeded";
    case RpcCode::NotFound: return "NotFound";
    case RpcCode::AlreadyExists: return "AlreadyExists";
    case RpcCode::PermissionDenied: return "PermissionDenied";
    case RpcCode::ResourceExhausted: return "ResourceExhausted";
    case RpcCode::FailedPrecondition: return "FailedPrecondition";
    case RpcCode::Aborted: return "Aborted";
    case RpcCode::OutOfRange: return "OutOfRange";
    case RpcCode::Unimplemented: return "Unimplemented";
    case RpcCode::Internal: return "Internal";
    case RpcCode::Unavailable: return "Unavailable";
    case RpcCode::DataLoss: return "DataLoss";
    case RpcCode::Unauthenticated: return "Unauthenticated";
  }
  return "Code(unknown)";
}

}  // namespace vl
