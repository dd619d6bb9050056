#include "src/app/app.h"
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

Result<base::Cleanup> InitApp(const std::shared_ptr<etcd::Client>&, const config::Config& serverCfg) {
  if (serverCfg.ServerName.empty()) return Unexpected(Error::New("服务名为空"));
  return base::Cleanup([] {});
}
}  // namespace kestrune::app
