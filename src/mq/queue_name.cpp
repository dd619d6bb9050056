#include "src/mq/queue_name.h"

#include <unistd.h>

#include <random>

#include "src/base/printf.h"

namespace kestrune::mq {
namespace {
constexpr size_t kMaxName = 127;  // the queue-name domain of AMQP 0-9-1
constexpr size_t kMaxHost = 64;

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

std::string sanitized(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char& c : out) {
    if (!allowed(c)) c = '_';
  }
  return out;
}
}  // namespace

QueueOwner ThisProcess() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  std::random_device random;
  return {host, getpid(), static_cast<uint32_t>(random())};
}

std::string OwnQueueName(std::string_view base, const QueueOwner& owner, uint64_t n) {
  const std::string suffix = base::Sprintf(
      ".%s.%d.%08x.%d", sanitized(owner.host.empty() ? "host" : owner.host, kMaxHost), owner.pid, owner.token, n);
  return sanitized(base.empty() ? "kestrune" : base, kMaxName - suffix.size()) + suffix;
}
}  // namespace kestrune::mq
