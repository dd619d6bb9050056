/*
 * Exercises BuildInjector with journaling fake steps, then the real step list as far as it goes
 * without a server. The fakes write their names to a shared Journal when they run and when they
 * are cleaned up, so each test can compare both orders exactly. Failure, cancellation and plain
 * success all go through the same loop in BuildInjector.
 */
#include "src/app/injector.h"
#include "src/app/providers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/etcd/client.h"

namespace kestrune::app {
namespace {

const Error kStepFailed = Error::New("step failed");

// Fake steps: each records that it ran and returns a clean-up that records
// itself; the step at `fail_at` (1-based) fails instead.
struct Journal {
  std::vector<std::string> built, cleaned;
};

// A fail_at of 0 means no failure, since the steps count from 1. The steps and their clean-ups
// keep a reference to the journal, so it must outlive both.
std::vector<ProviderStep> fakeSteps(Journal& journal, size_t fail_at, size_t count = 7) {
  std::vector<ProviderStep> steps;
  for (size_t i = 1; i <= count; ++i) {
    const std::string name = "step" + std::to_string(i);
    steps.push_back({name, [&journal, name, i, fail_at](Wiring&) -> Result<base::Cleanup> {
                       // Recorded before the failure check, so a failing step counts as run: with
                       // fail_at 4 the journal holds four names.
                       journal.built.push_back(name);
                       if (i == fail_at) return Unexpected(kStepFailed);
                       // Steps 6 and 7 have no clean-up, as in the service.
                       if (i >= 6) return base::Cleanup();
                       return base::Cleanup([&journal, name] { journal.cleaned.push_back(name); });
                     }});
  }
  return steps;
}

TEST(BuildInjectorTest, BuildsInOrderAndCleansUpInReverse) {
  Journal journal;
  auto wired = BuildInjector(Context(), fakeSteps(journal, 0));
  ASSERT_TRUE(wired.has_value());
  EXPECT_EQ(journal.built, (std::vector<std::string>{"step1", "step2", "step3", "step4", "step5", "step6", "step7"}));
  EXPECT_TRUE(journal.cleaned.empty());
  wired->cleanup();
  // Steps 6 and 7 returned empty clean-ups, which BuildInjector leaves out of the stop list, so
  // the reverse order begins at step5.
  EXPECT_EQ(journal.cleaned, (std::vector<std::string>{"step5", "step4", "step3", "step2", "step1"}));
}

TEST(BuildInjectorTest, AFailedStepUndoesTheEarlierOnesAndPassesItsErrorUnchanged) {
  struct Case {
    size_t fail_at;
    std::vector<std::string> cleaned;
  };
  // The failing step never appears among the cleaned ones. For fail_at 4, steps 1 to 3 are undone
  // as 3, 2, 1; for fail_at 7, step6 has nothing to undo, so the list starts at step5.
  const Case cases[] = {
      {1, {}},
      {2, {"step1"}},
      {4, {"step3", "step2", "step1"}},
      {5, {"step4", "step3", "step2", "step1"}},
      {7, {"step5", "step4", "step3", "step2", "step1"}},
  };
  for (const Case& c : cases) {
    Journal journal;
    auto wired = BuildInjector(Context(), fakeSteps(journal, c.fail_at));
    ASSERT_FALSE(wired.has_value()) << "fail at " << c.fail_at;
    // Identity and text are both checked: a wrapped error could still match Is, but its text would
    // differ.
    EXPECT_TRUE(wired.error().Is(kStepFailed)) << "fail at " << c.fail_at;
    EXPECT_EQ(wired.error().Text(), "step failed") << "fail at " << c.fail_at;
    EXPECT_EQ(journal.built.size(), c.fail_at) << "no step after the failed one runs";
    EXPECT_EQ(journal.cleaned, c.cleaned) << "fail at " << c.fail_at;
  }
}

TEST(BuildInjectorTest, AStopDuringTheWiringUndoesTheStepsDone) {
  Journal journal;
  const base::CancelableContext starting = base::WithCancel(Context());
  std::vector<ProviderStep> steps = fakeSteps(journal, 0);
  // A stop signal arrives while the third step runs.
  steps[2].provide = [&starting, provide = steps[2].provide](Wiring& w) {
    // Cancels first and then lets the step finish. BuildInjector looks at the context between
    // steps, so step3 completes and its clean-up is registered; the check before step4 then ends
    // the wiring and undoes 3, 2, 1.
    starting.cancel();
    return provide(w);
  };
  auto wired = BuildInjector(starting.ctx, steps);
  ASSERT_FALSE(wired.has_value());
  EXPECT_TRUE(wired.error().Is(base::ErrCanceled())) << wired.error().Text();
  EXPECT_EQ(journal.built, (std::vector<std::string>{"step1", "step2", "step3"}));
  EXPECT_EQ(journal.cleaned, (std::vector<std::string>{"step3", "step2", "step1"}));
}

TEST(BuildInjectorTest, StepsSeeWhatEarlierStepsBuiltAndTheInjectorHoldsEtcdAndStats) {
  std::vector<ProviderStep> steps = {
      {"stats",
       [](Wiring& w) -> Result<base::Cleanup> {
         // Null collaborators are enough here, because the test checks that the pointer is passed
         // along and never uses the object.
         w.stats = std::make_shared<bll::Stats>(flow::ScheduleServices{}, nullptr, nullptr, bll::StatsOptions{});
         return base::Cleanup();
       }},
      {"sees stats",
       [](Wiring& w) -> Result<base::Cleanup> {
         if (!w.stats) return Unexpected(Error::New("stats missing"));
         return base::Cleanup();
       }},
  };
  auto wired = BuildInjector(Context(), steps);
  ASSERT_TRUE(wired.has_value()) << wired.error().Text();
  EXPECT_NE(wired->injector.StatsBll, nullptr);
  // No step filled the etcd member, and the Injector is copied from the wiring after the last
  // step, so it stays null.
  EXPECT_EQ(wired->injector.Client, nullptr);
}

TEST(ServiceProvidersTest, TheFixedOrderWhoseReverseStopsTheFiringsBeforeClosingTheClients) {
  config::Config cfg;
  std::vector<std::string> names;
  // Lists the steps without calling provide, so no connection is attempted. The steps refer to
  // cfg, which therefore has to stay alive while they are used.
  for (const auto& step : ServiceProviders(cfg)) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{"InitEtcd", "InitRedisDB", "InitMQ", "InitAPIClient",
                                             "InitGrpcDataAcquisitionClient", "InitReplicas", "InitCron", "NewStats"}));
}

TEST(ServiceProvidersTest, ReplicasAreOffByDefaultAndALeaseEtcdCannotKeepIsRefused) {
  config::Config cfg;
  // A null client is fine: with replicas disabled, InitReplicas returns an empty pointer before
  // touching it.
  auto none = InitReplicas(nullptr, cfg);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  cfg.Replicas.Enable = true;
  // 1 and 3601 lie just outside the accepted range of 2 to 3600. Zero is not listed because it is
  // accepted and keeps the default lease. The refusal comes before the client is used, so null
  // works here too.
  for (int64_t lease : {1, -5, 3601}) {
    cfg.Replicas.LeaseSeconds = lease;
    auto refused = InitReplicas(nullptr, cfg);
    ASSERT_FALSE(refused.has_value()) << lease;
    EXPECT_EQ(refused.error().Text(), "App.Replicas.LeaseSeconds 须在 2 到 3600 之间: " + std::to_string(lease));
  }
}

TEST(ServiceProvidersTest, NoEtcdEndpointEndsTheWiringAtTheFirstStep) {
  config::Config cfg;
  cfg.Redis.Addrs = {"127.0.0.1:1"};  // never reached
  auto wired = BuildInjector(Context(), ServiceProviders(cfg));
  ASSERT_FALSE(wired.has_value());
  // The error comes from InitEtcd, the first step, so InitRedisDB never tries the address set
  // above.
  EXPECT_TRUE(wired.error().Is(etcd::ErrNoAvailableEndpoints())) << wired.error().Text();
}
}  // namespace
}  // namespace kestrune::app
