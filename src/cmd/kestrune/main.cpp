// kestrune: triggers schedule flows and timeout warnings of the platform.
#include <CLI/CLI.hpp>

#include "src/app/app.h"
#include "src/app/run.h"
#include "src/base/local_time.h"
#include "src/logger/logger.h"

namespace {
// The project's version (CMakeLists.txt), which the Debian package carries too.
constexpr const char* VERSION = KESTRUNE_VERSION;
constexpr int kUsageStatus = 2;
}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune;
  base::PinLocalZone();
  logger::SetVersion(VERSION);
  const Context ctx = logger::NewTagContext(Context::Background(), "__main__");

  CLI::App cli{"新增工作表记录服务", "kestrune"};
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  cli.set_version_flag("-v,--version", VERSION);

  Error failed;
  cli.callback([&] {
    failed = app::Run(ctx, [&] {
      return app::InitFunc([&](const Context& starting) {
        return app::Init(starting, {app::SetConfigFile(conf), app::SetVersion(VERSION)});
      });
    });
  });
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return cli.exit(e);  // help, version
    cli.exit(e);
    logger::WithContext(ctx).Errorf("命令行参数错误: %s", e.what());
    // A restart cannot mend a command line: the service unit does not restart on 2.
    return kUsageStatus;
  }
  if (failed) {
    logger::WithContext(ctx).Errorf("%s", failed);
    // Status 1, not 0: a service manager must see that start-up failed. The
    // steps done were cleaned up; no destructors run, since a clean-up left
    // running past its limit may still use what they would end.
    logger::Exit1();
  }
  return 0;
}
