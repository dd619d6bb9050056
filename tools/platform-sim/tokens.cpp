/*
 * Keeps a map from token to expiry second, which Issue and Grant fill, Valid checks against the
 * clock and RevokeAll empties. The clock is called before mu_ is taken, so it never runs under the
 * lock. The key pairs are const and are read without it.
 */
#include "tools/platform-sim/tokens.h"

#include <fmt/format.h>

namespace kestrune::platformsim {
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty `now` falls back to SystemNow.
TokenIssuer::TokenIssuer(std::vector<Credential> credentials, std::chrono::seconds ttl, Clock now)
    : credentials_(std::move(credentials)),
      ttl_(ttl),
      now_(now ? std::move(now) : Clock(SystemNow)),
      random_(std::random_device{}()) {}

Result<nlohmann::json> TokenIssuer::Issue(const std::string& ak, const std::string& sk) {
  bool known = false;
  for (const Credential& c : credentials_) known = known || (c.ak == ak && c.sk == sk);
  if (!known) return Unexpected(ErrBadKeyPair);
  const int64_t expires_at = now_() + ttl_.count();
  std::lock_guard lock(mu_);
  // Each draw advances random_, so it needs the lock; zero padding fixes the length at 32 hex
  // digits.
  std::string token = fmt::format("{:016x}{:016x}", random_(), random_());
  expiry_[token] = expires_at;
  return nlohmann::json{{"tokenType", "Bearer"}, {"expiresAt", expires_at}, {"accessToken", token}};
}

bool TokenIssuer::Valid(std::string token) const {
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  auto it = expiry_.find(token);
  // Issued at 1000 with ttl 60, a token passes at 1059 and fails at 1060.
  return it != expiry_.end() && now < it->second;
}

void TokenIssuer::Grant(const std::string& token, int64_t expires_at) {
  std::lock_guard lock(mu_);
  // Overwrites, so a repeated grant can also shorten a token's life.
  expiry_[token] = expires_at;
}

void TokenIssuer::RevokeAll() {
  std::lock_guard lock(mu_);
  // Granted tokens go too.
  expiry_.clear();
}
}  // namespace kestrune::platformsim
