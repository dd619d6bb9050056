#include "src/config/scan.h"

#include "src/config/decrypt.h"
#include "src/config/sources.h"
#include "src/config/stdlog.h"
#include "src/config/store.h"
#include "src/etcd/client.h"

namespace kestrune::config {
namespace {

// The texts one pass wraps its failures in.
struct PassTexts {
  std::string_view load, scan, close;
};
constexpr PassTexts kFilePass = {"config local load err, %s", "config local scan err, %s", "config local close err, "};
constexpr PassTexts kCentrePass = {"config load err, %s", "config scan err, %s", "config close err, "};

// Written as JSON and read back, so that every value is a plain JSON value.
// Bytes that are not UTF-8 become U+FFFD, as a JSON writer would make them.
Result<Tree> snapshot(const Tree& tree) {
  try {
    return Tree::parse(tree.dump(-1, ' ', false, Tree::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}

template <class R>
Result<void> runPass(const std::vector<std::unique_ptr<Source>>& sources, const PassTexts& texts, R& conf) {
  auto merged = LoadSources(sources);
  if (!merged) return Unexpected(Errorf(texts.load, merged.error()));
  if (auto plain = DecryptConfig(*merged); !plain) return Unexpected(plain.error());
  auto snap = snapshot(*merged);
  if (!snap) return Unexpected(Errorf(texts.scan, snap.error()));
  if (auto stored = Settings().Merge(*snap); !stored) return Unexpected(Errorf(texts.scan, stored.error()));
  if (auto decoded = Settings().Decode(conf); !decoded)
    return Unexpected(Errorf("config decode err, %s", decoded.error()));
  return {};
}

// Runs the pass, then closes the sources whatever happened; a close failure is only written.
template <class R>
Result<void> runAndClose(const std::vector<std::unique_ptr<Source>>& sources, const PassTexts& texts, R& conf) {
  auto result = runPass(sources, texts, conf);
  for (const auto& source : sources) {
    if (auto closed = source->Close(); !closed) StdLog(std::string(texts.close) + " " + closed.error().Text());
  }
  return result;
}
}  // namespace

Result<void> ScanFile(const std::string& fpath, AppConfig& conf) {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(NewFileSource(fpath));
  sources.push_back(NewEnvSource(false));
  return runAndClose(sources, kFilePass, conf);
}

Result<void> Scan(const std::string& fpath, const std::string& etcd_key, const EtcdSection& etcd_cfg, Config& conf) {
  if (etcd_cfg.Endpoints.empty()) return {};
  // The loader runs before the wiring and only reads; were it to watch, the
  // process's executor is where the task would go.
  auto client = etcd::NewConn(etcd_cfg, base::ProcessExecutor());
  if (!client) return Unexpected(client.error());
  const auto close_connection = [&] {
    if (auto closed = (*client)->Close(); !closed) StdLog("connect close err,  " + closed.error().Text());
  };
  auto centre = NewEtcdSource(*client, etcd_key);
  if (!centre) {
    close_connection();
    return Unexpected(Errorf("get etcd config err, %s", centre.error()));
  }
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::move(*centre));
  sources.push_back(NewFileSource(fpath));
  sources.push_back(NewEnvSource(true));
  auto result = runAndClose(sources, kCentrePass, conf);
  close_connection();
  return result;
}
}  // namespace kestrune::config
