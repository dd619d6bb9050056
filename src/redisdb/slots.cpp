/*
 * Works out which node a command belongs to. CommandKeys picks the keys out by the command's name,
 * KeySlot hashes each one, and CommandSlot reduces them to a single slot, which SlotMap::Master
 * turns into an address. ParseClusterSlots fills that map through Assign, while ParseRedirect
 * reads the slot and address that a server names in an error reply.
 */
#include "src/redisdb/slots.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kestrune::redisdb {
namespace {
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

uint16_t CRC16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char byte : data) {
    // Each byte enters at the high end and is shifted out bit by bit, highest first; 0x1021 is the
    // CRC's polynomial.
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    // An empty or unclosed tag leaves the whole key to be hashed. The tag ends at the first '}'
    // after the first '{', so "foo{{bar}}zap" hashes "{bar".
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return CRC16(key) % kSlotCount;
}

// The views point into `args`, which must outlive the result and stay unchanged while it is used.
std::vector<std::string_view> CommandKeys(const Args& args) {
  if (args.empty()) return {};
  const std::string name = upper(args[0]);
  std::vector<std::string_view> keys;
  if (isOneOf(name, {"PING", "ECHO", "INFO", "ASKING", "MULTI", "EXEC", "DISCARD", "CLUSTER", "SCRIPT", "DBSIZE",
                     "FLUSHALL", "FLUSHDB", "AUTH", "CONFIG", "CLIENT", "SELECT", "TIME"})) {
    return keys;
  }
  if (isOneOf(name, {"DEL", "EXISTS", "UNLINK", "TOUCH", "MGET", "WATCH"})) {
    for (size_t i = 1; i < args.size(); ++i) keys.push_back(args[i]);
    return keys;
  }
  if (name == "MSET" || name == "MSETNX") {
    for (size_t i = 1; i < args.size(); i += 2) keys.push_back(args[i]);
    return keys;
  }
  if (name == "EVAL" || name == "EVALSHA") {
    size_t n = 0;
    if (args.size() < 3) return keys;
    // A count that is not a number leaves n at 0, hence no keys. For EVALSHA sha 1 lock token, n
    // is 1 and only args[3], "lock", is taken.
    std::from_chars(args[2].data(), args[2].data() + args[2].size(), n);
    for (size_t i = 3; i < args.size() && i < 3 + n; ++i) keys.push_back(args[i]);
    return keys;
  }
  // Any command not listed above is taken to have one key, its first argument; a new command
  // shaped otherwise needs its own branch.
  if (args.size() > 1) keys.push_back(args[1]);
  return keys;
}

bool SplittableBySlot(const Args& args) { return !args.empty() && isOneOf(upper(args[0]), {"DEL", "EXISTS"}); }

std::optional<int> CommandSlot(const Args& args) {
  int slot = -1;
  for (std::string_view key : CommandKeys(args)) {
    const int s = KeySlot(key);
    // The first key always passes, as slot is still -1 then.
    if (slot >= 0 && s != slot) return std::nullopt;
    slot = s;
  }
  return slot;
}

std::optional<Redirect> ParseRedirect(const Reply& reply) {
  if (!reply.IsError()) return std::nullopt;
  Redirect r;
  std::string_view text = reply.str;
  if (text.starts_with("MOVED ")) {
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    r.ask = true;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + space, r.slot);
  // The number must fill the text up to the space, so "12x" is refused, and the range check keeps
  // the slot within SlotMap's array.
  if (ec != std::errc() || end != text.data() + space || r.slot < 0 || r.slot >= kSlotCount) return std::nullopt;
  r.addr = std::string(text.substr(space + 1));
  if (r.addr.empty()) return std::nullopt;
  return r;
}

const std::string& SlotMap::Master(int slot) const {
  static const std::string none;
  // Needs a slot from 0 to 16383; the -1 of a keyless command must be handled before calling.
  const int16_t i = owner[slot];
  return i < 0 ? none : masters[i];
}

void SlotMap::Assign(int slot, const std::string& addr) {
  auto it = std::find(masters.begin(), masters.end(), addr);
  // Masters are only appended here, so indexes already stored in `owner` stay valid. insert
  // returns a fresh iterator because growth invalidates the old one.
  if (it == masters.end()) it = masters.insert(masters.end(), addr);
  owner[slot] = static_cast<int16_t>(it - masters.begin());
}

Result<SlotMap> ParseClusterSlots(const Reply& reply, const std::string& asked_host) {
  const auto bad = [] { return Unexpected(Error::New("redis: malformed CLUSTER SLOTS reply")); };
  if (reply.IsError()) return Unexpected(Error::New(reply.str));
  if (reply.type != Reply::Type::kArray) return bad();
  SlotMap map;
  for (const Reply& range : reply.elements) {
    if (range.type != Reply::Type::kArray || range.elements.size() < 3) return bad();
    // The elements are first slot, last slot, master, then any replicas, which are not read.
    const Reply& master = range.elements[2];
    const int64_t from = range.elements[0].integer, to = range.elements[1].integer;
    if (master.type != Reply::Type::kArray || master.elements.size() < 2 || from < 0 || to >= kSlotCount || from > to) {
      return bad();
    }
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = asked_host;
    const std::string addr = host + ":" + std::to_string(master.elements[1].integer);
    for (int64_t slot = from; slot <= to; ++slot) map.Assign(static_cast<int>(slot), addr);
  }
  // An empty array gets through the loop and ends here.
  if (map.masters.empty()) return Unexpected(Error::New("redis: the cluster serves no slot"));
  return map;
}
}  // namespace kestrune::redisdb
