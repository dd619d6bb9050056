// An in-memory Client for other packages' unit tests: no server, no sleeps.
// It speaks the same commands as the real clients (the operations, batches and
// Unlock all go through CommandClient), keeps strings and hashes in a map, and
// records how often each command ran. Times to live are accepted and ignored.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "src/redisdb/command_client.h"

namespace kestrune::redisdb {

class FakeClient final : public CommandClient {
 public:
  // Set to make every command fail with this error (a Redis outage).
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // How many times a command ran ("HGET", "EVALSHA", ...), failed ones included.
  int Calls(const std::string& command) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(command);
    return it == calls_.end() ? 0 : it->second;
  }
  Result<void> Close() override { return {}; }

 protected:
  Result<Reply> process(const Context&, const Args& args) override {
    std::lock_guard lock(mu_);
    return apply(args);
  }
  std::vector<Result<Reply>> processBatch(const Context&, const std::vector<const Args*>& cmds) override {
    std::lock_guard lock(mu_);  // one lock for the whole batch: a transaction is atomic here too
    std::vector<Result<Reply>> out;
    for (const Args* args : cmds) out.push_back(apply(*args));
    return out;
  }
  std::vector<Result<Reply>> processTx(const Context& ctx, const std::vector<const Args*>& cmds) override {
    return processBatch(ctx, cmds);
  }

 private:
  using Hash = std::map<std::string, std::string>;

  Result<Reply> apply(const Args& a) {
    ++calls_[a[0]];
    if (fail_) return Unexpected(fail_);
    const std::string& cmd = a[0];
    if (cmd == "PING") return Reply::Status("PONG");
    static const std::map<std::string, size_t> kLeastArgs = {
        {"DEL", 2},  {"EXISTS", 2}, {"GET", 2},   {"SET", 3},     {"SETNX", 3}, {"EVAL", 5},  {"EVALSHA", 5},
        {"HGET", 3}, {"HDEL", 3},   {"HMGET", 3}, {"HGETALL", 2}, {"HSET", 4},  {"HMSET", 4}, {"HSETNX", 4}};
    auto least = kLeastArgs.find(cmd);
    if (least == kLeastArgs.end()) return Reply::Err("ERR unknown command '" + cmd + "'");
    if (a.size() < least->second) return Reply::Err("ERR wrong number of arguments for '" + cmd + "' command");
    if (cmd == "DEL" || cmd == "EXISTS") {
      int64_t n = 0;
      for (size_t i = 1; i < a.size(); ++i) {
        n += static_cast<int64_t>(cmd == "DEL" ? data_.erase(a[i]) : data_.count(a[i]));
      }
      return Reply::Integer(n);
    }
    if (cmd == "GET") return getString(a[1]);
    if (cmd == "SET" || cmd == "SETNX") {
      const bool nx = cmd == "SETNX" || a.back() == "NX";
      if (nx && data_.count(a[1])) return cmd == "SETNX" ? Reply::Integer(0) : Reply{};
      data_[a[1]] = a[2];
      return cmd == "SETNX" ? Reply::Integer(1) : Reply::Status("OK");
    }
    if (cmd == "EVALSHA" || cmd == "EVAL") {  // the unlock script: compare and delete
      auto held = getString(a[3]);
      return Reply::Integer(held.type == Reply::Type::kString && held.str == a[4] ? data_.erase(a[3]) : 0);
    }
    Hash* hash = nullptr;
    if (auto it = data_.find(a[1]); it != data_.end()) {
      hash = std::get_if<Hash>(&it->second);
      if (!hash) return wrongType();
    }
    return applyHash(a, hash);
  }

  Result<Reply> applyHash(const Args& a, Hash* hash) {
    const std::string& cmd = a[0];
    static const Hash empty;
    const Hash& h = hash ? *hash : empty;
    if (cmd == "HGET") return h.count(a[2]) ? Reply::String(h.at(a[2])) : Reply{};
    if (cmd == "HGETALL" || cmd == "HMGET") {
      std::vector<Reply> out;
      if (cmd == "HGETALL") {
        for (const auto& [f, v] : h) out.insert(out.end(), {Reply::String(f), Reply::String(v)});
      }
      for (size_t i = 2; cmd == "HMGET" && i < a.size(); ++i) {
        out.push_back(h.count(a[i]) ? Reply::String(h.at(a[i])) : Reply{});
      }
      return Reply::Array(std::move(out));
    }
    if (cmd == "HDEL") {
      int64_t n = 0;
      for (size_t i = 2; hash && i < a.size(); ++i) n += static_cast<int64_t>(hash->erase(a[i]));
      return Reply::Integer(n);
    }
    Hash& target = std::get<Hash>(data_.try_emplace(a[1], Hash{}).first->second);
    if (cmd == "HSETNX") return Reply::Integer(target.try_emplace(a[2], a[3]).second ? 1 : 0);
    int64_t added = 0;
    for (size_t i = 2; i + 1 < a.size(); i += 2) added += target.insert_or_assign(a[i], a[i + 1]).second ? 1 : 0;
    return cmd == "HSET" ? Reply::Integer(added) : Reply::Status("OK");
  }

  Reply getString(const std::string& key) const {
    auto it = data_.find(key);
    if (it == data_.end()) return Reply{};
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? Reply::String(*s) : wrongType();
  }
  static Reply wrongType() { return Reply::Err("WRONGTYPE Operation against a key holding the wrong kind of value"); }

  // State below is guarded by mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::variant<std::string, Hash>> data_;
  std::map<std::string, int> calls_;
  Error fail_;
};
}  // namespace kestrune::redisdb
