// Access tokens: one token client per API client, fetched with the access key
// from spm ("tenant") or core ("project"), cached until its expiry second and
// refreshed ahead of it; and the per-call credential that attaches it. A
// platform call waits for its token no longer than its own deadline, which is
// at most the API time-out; an asynchronous call (a firing's run) waits
// without a thread, so a hung token service holds no thread a firing came on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/apiclient/service.h"
#include "src/apiclient/token_flight.h"
#include "src/base/clock.h"
#include "src/base/executor.h"

namespace kestrune::apiclient {

class TokenClient {
 public:
  using TokenDone = std::function<void(Result<std::string>)>;

  // `tasks` runs the fetches, so no caller is held by one longer than it
  // wants, and the watch that ends callers called back at their deadlines.
  TokenClient(Config cfg, base::Executor& tasks, base::Now now = base::SystemNow);
  void SetClient(std::shared_ptr<ServiceClient> spm, std::shared_ptr<ServiceClient> core);
  // The cached token while the current second is before its expiry, else the
  // result of a fetch. One fetch at a time serves every caller: it starts
  // ahead of expiry (the cached token is handed out meanwhile) or when a
  // caller finds no valid token; such a caller waits for it until its own
  // deadline ("请求错误, context deadline exceeded"), without one until the
  // fetch ends (the fetch has the API time-out). A caller that gets no token
  // fails marked ErrNoToken (no_token.h); the first such failure is logged,
  // and so is the next token had, not each call (a cancelled caller is no
  // failure of the token service and is not logged).
  [[nodiscard]] Result<std::string> Token(const Context& ctx);
  // Token without a thread waiting: `done` gets the same outcome once, at
  // once on this thread while a token is cached; else on the thread that ends
  // the fetch, or on the flight's watch as `ctx` ends (its deadline; a
  // cancellation within a second). `done` may outlive this client.
  void TokenAsync(const Context& ctx, TokenDone done);
  // A server refused `token` before its expiry (a platform restart ends every
  // token): the next call fetches a new one. A token already replaced is left.
  void Forget(const std::string& token);

 private:
  struct Spell;
  // What a caller of a flight gets: `outcome` is nullptr when `ctx` ended first.
  static Result<std::string> answer(const Result<apiclient::Token>* outcome, const Context& ctx, Spell& spell);
  // The cached token in `cached` (nullptr returned) or the fetch to wait for,
  // started if none runs.
  std::shared_ptr<TokenFlight> join(std::string* cached);
  // Starts a fetch as a task; `ahead`: the cached token is still valid.
  std::shared_ptr<TokenFlight> startLocked(bool ahead);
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
  int64_t refreshAt_ = 0;                // Unix second from which a fetch starts ahead of expiry
  std::shared_ptr<TokenFlight> flight_;  // the fetch running or not yet taken in
  std::shared_ptr<ServiceClient> spmClient_, coreClient_;
  const std::shared_ptr<Spell> spell_;  // shared with fetches and callers called back
};

// The per-call credential shared by every service client.
class CustomCredential {
 public:
  explicit CustomCredential(std::function<std::shared_ptr<TokenClient>()> f) : f_(std::move(f)) {}
  // Empty for the token methods and health watch and when the call already
  // carries a non-empty "authorization"; else {"Authorization": token}.
  [[nodiscard]] Result<MD> GetRequestMetadata(const Context& ctx, const std::string& method) const;
  // The same without a thread waiting for a token (TokenAsync): `done` gets
  // it once, on this thread or on the one where the token or the deadline came.
  void GetRequestMetadataAsync(const Context& ctx, const std::string& method,
                               std::function<void(Result<MD>)> done) const;
  // The metadata of a call refused as unauthenticated: its token is forgotten.
  void Refused(const MD& sent) const;
  bool RequireTransportSecurity() const { return false; }
  // The credential as a connection takes it.
  CallCredential AsCallCredential(std::shared_ptr<CustomCredential> self) const;

 private:
  // The token client when `method` needs a token; nullptr with an empty
  // result when it needs none.
  [[nodiscard]] Result<std::shared_ptr<TokenClient>> tokensFor(const Context& ctx, const std::string& method) const;

  const std::function<std::shared_ptr<TokenClient>()> f_;
};
}  // namespace kestrune::apiclient
