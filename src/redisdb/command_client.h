// Every operation of Client written once over three primitives a transport
// supplies: one command, a batch, and a transaction. Single-server and
// cluster clients (and the in-memory fake) differ only in those.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/redisdb/client.h"
#include "src/redisdb/commands.h"
#include "src/redisdb/conn.h"

namespace kestrune::redisdb {

class CommandClient : public Client {
 public:
  using Client::HMSet;
  using Client::HSet;
  Result<int64_t> Del(const Context& ctx, const Keys& keys) override { return run(ctx, cmd::Del(keys)); }
  Result<int64_t> Exists(const Context& ctx, const Keys& keys) override { return run(ctx, cmd::Exists(keys)); }
  Result<std::string> Get(const Context& ctx, const std::string& key) override { return run(ctx, cmd::Get(key)); }
  Result<int64_t> HDel(const Context& ctx, const std::string& key, const Keys& fields) override {
    return run(ctx, cmd::HDel(key, fields));
  }
  Result<std::string> HGet(const Context& ctx, const std::string& key, const std::string& field) override {
    return run(ctx, cmd::HGet(key, field));
  }
  Result<StringMap> HGetAll(const Context& ctx, const std::string& key) override { return run(ctx, cmd::HGetAll(key)); }
  Result<OptionalStrings> HMGet(const Context& ctx, const std::string& key, const Keys& fields) override {
    return run(ctx, cmd::HMGet(key, fields));
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return run(ctx, cmd::HMSet(key, values));
  }
  Result<bool> HMSet(const Context& ctx, const std::string& key, const ValueMap& values) override {
    return run(ctx, cmd::HMSet(key, values));
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const FieldValues& values) override {
    return run(ctx, cmd::HSet(key, values));
  }
  Result<int64_t> HSet(const Context& ctx, const std::string& key, const ValueMap& values) override {
    return run(ctx, cmd::HSet(key, values));
  }
  Result<bool> HSetNX(const Context& ctx, const std::string& key, const std::string& field,
                      const Value& value) override {
    return run(ctx, cmd::HSetNX(key, field, value));
  }
  std::unique_ptr<Pipeliner> Pipeline() override;
  Result<std::string> Set(const Context& ctx, const std::string& key, const Value& value,
                          Expiration expiration) override {
    return run(ctx, cmd::Set(key, value, expiration));
  }
  Result<bool> SetNX(const Context& ctx, const std::string& key, const Value& value, Expiration expiration) override {
    return run(ctx, cmd::SetNX(key, value, expiration));
  }
  std::unique_ptr<Pipeliner> TxPipeline() override;
  Result<void> Unlock(const Context& ctx, const std::string& key, const std::string& random_value) override;

  [[nodiscard]] Result<std::string> Ping(const Context& ctx) { return run(ctx, cmd::Ping()); }
  // Any command; an error reply comes back as an Error with the server's text.
  [[nodiscard]] Result<Reply> Do(const Context& ctx, const Args& args) { return AsReply(call(ctx, args)); }
  // Closes every pooled connection; calls made afterwards fail with ErrClosed().
  [[nodiscard]] virtual Result<void> Close() = 0;

 protected:
  // One command; error replies are returned as replies.
  virtual Result<Reply> process(const Context& ctx, const Args& args) = 0;
  // Commands sent together; one result per command.
  virtual std::vector<Result<Reply>> processBatch(const Context& ctx, const std::vector<const Args*>& cmds) = 0;
  // MULTI, the commands, EXEC; one result per command.
  virtual std::vector<Result<Reply>> processTx(const Context& ctx, const std::vector<const Args*>& cmds) = 0;

 private:
  Result<Reply> call(const Context& ctx, const Args& args) {
    if (Error done = ctx.Err()) return Unexpected(done);
    if (args.empty()) return Unexpected(Error::New("redis: empty command"));
    return process(ctx, args);
  }
  template <class T>
  Result<T> run(const Context& ctx, Call<T> c) {
    if (c.invalid) return Unexpected(c.invalid);
    return c.convert(call(ctx, c.args));
  }
};

// Sends MULTI, `cmds` and EXEC on one connection and spreads EXEC's reply over
// the commands. A command refused while queueing gets its own error; the others
// get EXEC's.
std::vector<Result<Reply>> RunTx(Conn& conn, const std::vector<const Args*>& cmds, Deadline deadline);

// The same result for every command of a batch.
std::vector<Result<Reply>> FailAll(size_t n, const Error& err);
}  // namespace kestrune::redisdb
