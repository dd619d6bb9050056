/*
 * Builds pipelines, transactions and the lock release on the primitives a transport supplies. A
 * Pipeliner gets a callback that checks the context, hands the queued commands to processBatch or
 * processTx, and ensures one result per command. RunTx is the shared MULTI/EXEC exchange on a
 * single connection, and FailAll spreads one error over a whole batch.
 */
#include "src/redisdb/command_client.h"

#include <openssl/sha.h>

#include <cstdio>

namespace kestrune::redisdb {
namespace {
// Deletes KEYS[1] only while it still holds ARGV[1]: a lock is released by its holder alone.
constexpr std::string_view kUnlockScript = R"(if redis.call("get", KEYS[1]) == ARGV[1] then
    return redis.call("del", KEYS[1])
else
    return 0
end)";

// EVALSHA names a script by the 40 lowercase hex digits of its SHA-1. They are computed once, on
// first use, from the very text EVAL sends, so the two cannot drift apart.
const std::string& unlockSHA1() {
  static const std::string hex = [] {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(kUnlockScript.data()), kUnlockScript.size(), digest);
    std::string out;
    char buf[3];
    for (unsigned char b : digest) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      out += buf;
    }
    return out;
  }();
  return hex;
}

std::vector<Result<Reply>> withContext(const Context& ctx, size_t n,
                                       const std::function<std::vector<Result<Reply>>()>& send) {
  if (Error done = ctx.Err()) return FailAll(n, done);
  auto replies = send();
  // Callers match results to commands by index, so a short answer is padded with errors.
  replies.resize(n, Unexpected(Error::New("redis: missing reply")));
  return replies;
}
}  // namespace

std::unique_ptr<Pipeliner> CommandClient::Pipeline() {
  // The callback keeps `this`, so the client must outlive the Pipeliner.
  return std::make_unique<Pipeliner>([this](const Context& ctx, const std::vector<const Args*>& cmds) {
    return withContext(ctx, cmds.size(), [&] { return processBatch(ctx, cmds); });
  });
}

std::unique_ptr<Pipeliner> CommandClient::TxPipeline() {
  return std::make_unique<Pipeliner>([this](const Context& ctx, const std::vector<const Args*>& cmds) {
    return withContext(ctx, cmds.size(), [&] { return processTx(ctx, cmds); });
  });
}

Result<void> CommandClient::Unlock(const Context& ctx, const std::string& key, const std::string& random_value) {
  auto r = call(ctx, {"EVALSHA", unlockSHA1(), "1", key, random_value});
  // A server that has not cached the script refuses before running anything, so sending it again
  // in full cannot release twice. EVAL also caches it for the next call.
  if (r && r->IsError() && r->str.starts_with("NOSCRIPT")) {
    r = call(ctx, {"EVAL", std::string(kUnlockScript), "1", key, random_value});
  }
  return AsNothing(std::move(r));
}

std::vector<Result<Reply>> FailAll(size_t n, const Error& err) {
  return std::vector<Result<Reply>>(n, Unexpected(err));
}

std::vector<Result<Reply>> RunTx(Conn& conn, const std::vector<const Args*>& cmds, Deadline deadline) {
  static const Args kMulti{"MULTI"}, kExec{"EXEC"};
  std::vector<const Args*> all;
  all.reserve(cmds.size() + 2);
  all.push_back(&kMulti);
  all.insert(all.end(), cmds.begin(), cmds.end());
  all.push_back(&kExec);
  auto replies = conn.Do(all, deadline);
  if (!replies) return FailAll(cmds.size(), replies.error());
  if (replies->front().IsError()) return FailAll(cmds.size(), Error::New(replies->front().str));
  Reply& exec = replies->back();
  // EXEC answers nil when a watched key changed; nothing was run.
  if (exec.type == Reply::Type::kNil) return FailAll(cmds.size(), Error::New("redis: transaction failed"));
  std::vector<Result<Reply>> out;
  out.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    // Reply 0 belongs to MULTI, so command i was answered at i + 1 while queueing and at element i
    // of EXEC's array.
    Reply& queued = (*replies)[i + 1];
    if (exec.type == Reply::Type::kArray && exec.elements.size() == cmds.size()) {
      out.emplace_back(std::move(exec.elements[i]));
    } else if (queued.IsError()) {
      out.emplace_back(std::move(queued));
    } else {
      // One refused command makes EXEC fail as a whole, so the commands that were queued properly
      // report EXEC's error.
      out.emplace_back(exec.IsError() ? exec : Reply::Err("redis: malformed EXEC reply"));
    }
  }
  return out;
}
}  // namespace kestrune::redisdb
