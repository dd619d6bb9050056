// Redis Cluster arithmetic: key slots, the keys of a command, redirections
// and the slot map. Pure functions and plain values, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/redisdb/reply.h"
#include "src/redisdb/value.h"

namespace kestrune::redisdb {

inline constexpr int kSlotCount = 16384;

// CRC16 (XMODEM), the checksum Redis Cluster hashes keys with.
uint16_t CRC16(std::string_view data);
// The slot of a key; only the hash tag counts when the key has one ("{user}.a").
int KeySlot(std::string_view key);

// The keys a command names, in order; empty for keyless commands (PING).
std::vector<std::string_view> CommandKeys(const Args& args);
// True for the multi-key commands that may be split by slot and their integer
// replies summed: DEL and EXISTS.
bool SplittableBySlot(const Args& args);
// The single slot of a command's keys: -1 when keyless, nullopt when they span slots.
std::optional<int> CommandSlot(const Args& args);

// A MOVED or ASK error reply.
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(const Reply& reply);

// The master serving each slot. Slots no master serves hold -1.
struct SlotMap {
  std::vector<std::string> masters;  // "host:port"
  std::array<int16_t, kSlotCount> owner;
  SlotMap() { owner.fill(-1); }
  // The master of `slot`, or "" when none.
  const std::string& Master(int slot) const;
  void Assign(int slot, const std::string& addr);
};
// Reads a CLUSTER SLOTS reply. A node that reports an empty host is reached at `asked_host`.
[[nodiscard]] Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked_host);
}  // namespace kestrune::redisdb
