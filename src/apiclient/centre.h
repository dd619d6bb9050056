// The configuration centre read at construction: the etcd document under
// `EtcdConfig` and the environment, merged into the process settings store,
// then the store's App.API section filling the gaps of the given settings.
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

// Reads the centre, settles the settings and builds the client (BuildClient).
// Errors: "查询配置中心错误, %w", "加载配置中心错误, %w", "配置解析错误, %w",
// "合并配置错误, %w", "复制配置错误, %w", "复制结构配置错误, %w".
[[nodiscard]] Result<Built> NewClient(std::shared_ptr<etcd::Client> cli, Config cfg);
}  // namespace kestrune::apiclient
