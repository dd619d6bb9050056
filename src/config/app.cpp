/*
 * Fills the process-wide record once and prints it as masked JSON. MustLoad turns a failed Load
 * into a process exit, so code after it can count on C being loaded.
 */
#include "src/config/app.h"

#include <cstdio>
#include <mutex>

#include "src/config/decrypt.h"
#include "src/config/encode.h"
#include "src/config/scan.h"
#include "src/config/stdlog.h"

namespace kestrune::config {

AppConfig C;

Result<void> Load(const std::string& fpath, AppConfig& conf) {
  if (auto first = ScanFile(fpath, conf); !first) return first;
  return Scan(fpath, conf.App.EtcdConfig, conf.App.Etcd, conf.App);
}

void MustLoad(const std::string& fpath) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto loaded = Load(fpath, C);
    if (loaded) return;
    if (loaded.error().Is(ErrDecryptPassword())) {
      std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
      // _Exit flushes no stdio buffers and runs no destructors, so the message is flushed first.
      std::fflush(stderr);
      std::_Exit(2);
    }
    StdLog(loaded.error().Text());
    std::_Exit(1);
  });
}

void PrintWithJSON(const AppConfig& conf, std::FILE* out) {
  std::string text;
  try {
    // The text is built whole before writing, so a throwing dump leaves no half-written JSON.
    text = Encode(conf, Secrets::kMask).dump(1) + "\n";
  } catch (const std::exception& e) {
    text = std::string("[CONFIG] JSON marshal error: ") + e.what();
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void PrintWithJSON() {
  if (C.App.PrintConfig) PrintWithJSON(C, stdout);
}
}  // namespace kestrune::config
