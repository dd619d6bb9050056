/*
 * Turns configuration sections into the process logger and an optional diagnostic listener, each
 * handed back as a clean-up for the caller to run. InitApp writes its warning through the logger,
 * so InitLogger has to run first for that warning to reach the configured output.
 */
#include "src/app/app.h"
#include "src/diag/listener.h"
#include "src/logger/logger.h"

namespace kestrune::app {

Result<base::Cleanup> InitLogger(const config::LogSection& c) {
  logger::Options options;
  options.Level = static_cast<int>(c.Level);
  options.Format = c.Format;
  options.Output = c.Output;
  options.OutputFile = c.OutputFile;
  options.MaxAge = static_cast<int>(c.MaxAge);
  options.RotationTime = static_cast<int>(c.RotationTime);
  options.RotationSize = c.RotationSize;
  options.RotationCount = static_cast<int>(c.RotationCount);
  return logger::NewLogger(options);
}

Result<base::Cleanup> InitApp(const std::shared_ptr<etcd::Client>&, const config::Config& serverCfg,
                              const diag::Sources& sources) {
  // Checked ahead of the Pprof switch, so an empty name is refused even when the listener is
  // disabled.
  if (serverCfg.ServerName.empty()) return Unexpected(Error::New("服务名为空"));
  const config::PprofSection& p = serverCfg.Pprof;
  if (!p.Enable) return base::Cleanup([] {});
  if (!diag::IsLoopback(p.Host)) {
    logger::Warnf(
        "Pprof HTTP server listens on %s: its profiles, metrics and schedules are open to anyone "
        "who reaches that address (no authentication)",
        diag::Address(p.Host, static_cast<int>(p.Port)));
  }
  diag::ListenerOptions options;
  options.prefix = p.Prefix;
  options.host = p.Host;
  options.port = static_cast<int>(p.Port);
  options.sources = sources;
  // The clean-up's copy of the pointer keeps the listener alive after this function returns.
  std::shared_ptr<diag::Listener> listener = diag::Listener::Start(std::move(options));
  return base::Cleanup([listener] { listener->Stop(); });
}
}  // namespace kestrune::app
