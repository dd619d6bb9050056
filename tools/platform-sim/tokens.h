// Access tokens of the simulated platform: issued for a known key pair, valid
// until their expiry second. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "tools/platform-sim/store.h"

namespace kestrune::platformsim {
// Unix time in whole seconds.
using Clock = std::function<int64_t()>;
int64_t SystemNow();

class TokenIssuer {
 public:
  TokenIssuer(std::vector<Credential> credentials, std::chrono::seconds ttl, Clock now);

  // The token record {"tokenType", "expiresAt", "accessToken"}; refuses a pair
  // that is not configured with ErrBadKeyPair.
  [[nodiscard]] Result<nlohmann::json> Issue(const std::string& ak, const std::string& sk);
  // True while the current second is before the token's expiry. A "Bearer "
  // prefix is accepted, as HTTP callers send it.
  bool Valid(std::string token) const;
  // Accepts a token issued elsewhere (a caller's own) until `expires_at`.
  void Grant(const std::string& token, int64_t expires_at);
  // Ends every token issued so far, as a platform restart would.
  void RevokeAll();

 private:
  const std::vector<Credential> credentials_;
  const std::chrono::seconds ttl_;
  const Clock now_;

  mutable std::mutex mu_;                  // guards the members below
  std::map<std::string, int64_t> expiry_;  // access token -> expiresAt
  std::mt19937_64 random_;
};

inline const Error ErrBadKeyPair = Error::New("unknown ak/sk pair");
}  // namespace kestrune::platformsim
