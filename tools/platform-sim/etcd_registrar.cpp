/*
 * Sends registry puts and deletes to an etcd client, each under its own five-second deadline, and
 * passes a client error back as the result.
 */
#include "tools/platform-sim/etcd_registrar.h"

#include <chrono>

namespace kestrune::platformsim {
namespace {
constexpr auto kCallTimeout = std::chrono::seconds(5);
}

Result<void> EtcdRegistrar::Put(const std::string& key, const std::string& value) {
  auto ctx = base::WithTimeout(Context::Background(), kCallTimeout);
  auto done = client_->Put(ctx.ctx, key, value);
  // Cancelled before the result is examined, so the failure path releases the context too.
  ctx.cancel();
  if (!done) return Unexpected(done.error());
  return {};
}

Result<void> EtcdRegistrar::Delete(const std::string& key) {
  auto ctx = base::WithTimeout(Context::Background(), kCallTimeout);
  auto done = client_->Delete(ctx.ctx, key);
  ctx.cancel();
  if (!done) return Unexpected(done.error());
  return {};
}
}  // namespace kestrune::platformsim
