// Access tokens: one token client per API client, fetched with the access key
// from spm ("tenant") or core ("project"), cached until its expiry second and
// refreshed ahead of it; and the per-call credential that attaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/apiclient/service.h"
#include "src/base/clock.h"
#include "src/base/executor.h"

namespace kestrune::apiclient {

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds; not used from this second on
  std::string AccessToken;
};

class TokenClient {
 public:
  // `tasks` runs the fetches, so no caller is held by one longer than it wants.
  TokenClient(Config cfg, base::Executor& tasks, base::Now now = base::SystemNow);
  void SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core);
  // The cached token while the current second is before its expiry, else the
  // result of a fetch. One fetch at a time serves every caller: it starts
  // ahead of expiry (the cached token is handed out meanwhile) or when a
  // caller finds no valid token; such a caller waits for it until its own
  // deadline ("请求错误, context deadline exceeded"), without one until the
  // fetch ends (the fetch has the API time-out).
  [[nodiscard]] Result<std::string> Token(const Context& ctx);
  // A server refused `token` before its expiry (a platform restart ends every
  // token): the next call fetches a new one. A token already replaced is left.
  void Forget(const std::string& token);

 private:
  struct Flight;
  // Starts a fetch as a task; `ahead`: the cached token is still valid.
  std::shared_ptr<Flight> startLocked(bool ahead);
  // Takes in a finished fetch: its token replaces the cached one; a failure
  // leaves the cached one, and one ahead of expiry is tried again later.
  void adoptLocked();
  int64_t second() const;

  const Config cfg_;
  base::Executor& tasks_;
  const base::Now now_;

  std::mutex lock_;  // guards everything below; never held across a fetch
  bool hasToken_ = false;
  apiclient::Token authToken_;
  int64_t refreshAt_ = 0;           // Unix second from which a fetch starts ahead of expiry
  std::shared_ptr<Flight> flight_;  // the fetch running or not yet taken in
  std::shared_ptr<ServiceClient> spmClient_, coreClient_;
};

// The per-call credential shared by every service client.
class CustomCredential {
 public:
  explicit CustomCredential(std::function<std::shared_ptr<TokenClient>()> f) : f_(std::move(f)) {}
  // Empty for the token methods and health watch and when the call already
  // carries a non-empty "authorization"; else {"Authorization": token}.
  [[nodiscard]] Result<MD> GetRequestMetadata(const Context& ctx, const std::string& method) const;
  // The metadata of a call refused as unauthenticated: its token is forgotten.
  void Refused(const MD& sent) const;
  bool RequireTransportSecurity() const { return false; }
  // The credential as a connection takes it.
  CallCredential AsCallCredential(std::shared_ptr<CustomCredential> self) const;

 private:
  const std::function<std::shared_ptr<TokenClient>()> f_;
};
}  // namespace kestrune::apiclient
