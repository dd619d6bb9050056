/*
 * Runs InitApp with the listener enabled, once on loopback and once on an address that cannot be
 * bound, and compares the log, the HTTP answer and the state after the clean-up.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "src/app/app.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace kestrune::app {
namespace {

TEST(InitAppListenerTest, StartsTheListenerWhenEnabledAndWarnsOffLoopback) {
  struct Case {
    std::string host;
    bool warned, listening;
  };
  // 192.0.2.1 is a documentation address: nothing on this machine has it, so
  // the listen fails after the warning and no socket opens off loopback.
  for (const Case& k : {Case{"127.0.0.1", false, true}, Case{"192.0.2.1", true, false}}) {
    SCOPED_TRACE(k.host);
    testing::LogCapture log;
    config::Config cfg;
    cfg.ServerName = "kestrune";
    cfg.Pprof = {true, "/debug", k.host, testing::FreePort()};
    // Succeeds in both cases: a failed listen appears in the log and does not fail the start-up.
    auto started = InitApp(nullptr, cfg);
    ASSERT_TRUE(started.has_value());
    const std::string address = k.host + ":" + std::to_string(cfg.Pprof.Port);
    // Expected even when the listen fails, so this line alone does not prove an open socket; the
    // error line checked below tells the cases apart.
    EXPECT_TRUE(log.Contains("Pprof HTTP server is running at " + address + "."));
    EXPECT_EQ(log.Contains("no authentication"), k.warned) << log.Text();
    EXPECT_EQ(log.Contains("Pprof HTTP server err listen tcp " + address), !k.listening) << log.Text();
    httplib::Client c("127.0.0.1", static_cast<int>(cfg.Pprof.Port));
    if (k.listening) {
      auto r = c.Get("/debug/pprof/cmdline");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    (*started)();
    EXPECT_FALSE(c.Get("/debug/pprof/cmdline")) << "closed by the clean-up";
  }
}
}  // namespace
}  // namespace kestrune::app
