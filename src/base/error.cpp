/*
 * Represents errors as shared nodes linked through their causes, not changed once wrapped in an
 * Error. Is, AsResponse and Detailed walk that chain from the outermost node and stop at the first
 * match. Identity is the node's address, so copies are equal while two errors with the same text
 * are not.
 */
#include "src/base/error.h"

#include <execinfo.h>

#include <string_view>

#include "src/base/response_error.h"

namespace kestrune::base {

struct Error::Node {
  std::string message;
  Error cause;
  std::shared_ptr<const ResponseError> response;
  std::string stack;
};

namespace {
// Text returns a reference, so the empty case needs a string that outlives the call.
const std::string kEmpty;

std::string captureStack() {
  void* frames[32];
  const int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Skip this function and Error::WithStack.
  for (int i = 2; i < n; ++i) {
    out += "\n\t";
    out += symbols ? symbols[i] : "?";
  }
  // backtrace_symbols allocates one block for all its strings, so a single free releases them; on
  // failure it is null, which free accepts.
  free(symbols);
  return out;
}
}  // namespace

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::FromResponse(ResponseError record) {
  auto node = std::make_shared<Node>();
  node->response = std::make_shared<const ResponseError>(std::move(record));
  node->message = node->response->ERR ? node->response->ERR.Text() : node->response->Message;
  // ERR also becomes the cause, so Is and Detailed see through the record.
  node->cause = node->response->ERR;
  return Error(std::move(node));
}

Error Error::WithStack(const Error& cause) {
  // Wrapping no error yields no error, so a caller need not test first.
  if (!cause) return {};
  auto node = std::make_shared<Node>();
  node->message = cause.Text();
  node->cause = cause;
  node->stack = captureStack();
  return Error(std::move(node));
}

const std::string& Error::Text() const { return node_ ? node_->message : kEmpty; }

std::string Error::Detailed() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (!n->stack.empty()) return Text() + n->stack;
  }
  return Text();
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // Without this, two empty errors would not match, as the loop has no node to visit.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const ResponseError* Error::AsResponse() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->response) return n->response.get();
  }
  return nullptr;
}

Error ErrorfArgs(std::string_view format, const PrintfArg* args, size_t n) {
  auto node = std::make_shared<Error::Node>();
  node->message = SprintfArgs(format, args, n);
  // Only an Error that stands at a %w verb becomes the cause.
  size_t arg = 0;
  // Walks the verbs in step with the arguments: in "%s: %w" the %s moves `arg` to 1, so %w reads
  // args[1]. A "%%" takes no argument and leaves `arg` alone.
  for (size_t i = 0; i + 1 < format.size() && arg < n; ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("+-# 0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    if (format[j] == 'w' && args[arg].error() != nullptr && !node->cause) node->cause = *args[arg].error();
    ++arg;
    i = j;
  }
  return Error(std::move(node));
}
}  // namespace kestrune::base
