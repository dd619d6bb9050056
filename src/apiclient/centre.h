// The configuration centre: the etcd document under `EtcdConfig` and the
// environment, read for the caller, who merges them into its settings; then the
// App.API section of those settings fills the gaps of the client's settings.
// The client never writes the process settings store itself.
#pragma once

#include "src/apiclient/client.h"
#include "src/config/tree.h"

namespace kestrune::apiclient {

inline constexpr const char* kDefaultEtcdConfig = "/ostrel/config/pro.json";

// Replaces ${path} and ${path:default} inside every text of `tree` by the
// value at that dotted path (keys matched without regard to case), else the
// default, else nothing.
void ResolvePlaceholders(config::Tree& tree);

// The settings as JSON with their own keys ("etcdConfig", "ak", ...).
config::Tree ConfigToJson(const Config& cfg);
// Takes each key of `section` where `into` lacks it or holds an empty value
// (empty text, zero, null, empty map); maps on both sides merge by the same rule.
void FillGaps(config::Tree& into, const config::Tree& section);

// Reads the centre document at `key` (settings' EtcdConfig, kDefaultEtcdConfig
// when that is empty) and the environment, the environment winning,
// placeholders resolved; always a map.
// Errors: "查询配置中心错误, %w", "加载配置中心错误, %w", "配置解析错误, %w".
[[nodiscard]] Result<config::Tree> ReadCentre(std::shared_ptr<etcd::Client> cli, const std::string& key);
// `cfg` with its gaps filled from `section` (FillGaps); an empty section leaves it
// as given. Error: "复制结构配置错误, %w".
[[nodiscard]] Result<Config> SettleConfig(Config cfg, const config::Tree& section);
}  // namespace kestrune::apiclient
