// Access tokens: one token client per API client, fetched with the access key
// from spm ("tenant") or core ("project"), cached until its expiry second;
// and the per-call credential that attaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/apiclient/service.h"
#include "src/base/clock.h"

namespace kestrune::apiclient {

struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds; not used from this second on
  std::string AccessToken;
};

class TokenClient {
 public:
  explicit TokenClient(Config cfg, base::Now now = base::SystemNow);
  void SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core);
  // The cached token while the current second is before its expiry, else a
  // new one. The lock is held across the fetch, so concurrent callers share one.
  [[nodiscard]] Result<std::string> Token();
  // A server refused `token` before its expiry (a platform restart ends every
  // token): the next call fetches a new one. A token already replaced is left.
  void Forget(const std::string& token);

 private:
  [[nodiscard]] Result<apiclient::Token> getToken();

  std::mutex lock_;  // guards everything below, held across the fetch
  bool hasToken_ = false;
  apiclient::Token authToken_;
  const Config cfg_;
  const base::Now now_;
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
