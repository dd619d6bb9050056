// The firing ledger in a real redis-server: claims shared by two ledgers as by
// two replicas or a process and its restart, their expiry, claims racing from
// many firing threads, and Redis gone.
#include "src/flow/firing_ledger.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/flow/redis_fixture_for_test.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace kestrune::flow {
namespace {
using namespace std::chrono_literals;
using Claim = FiringLedger::Claim;

cron::Seconds second(int64_t s) { return cron::Seconds(std::chrono::seconds(s)); }

class FiringLedgerServerTest : public RedisFixture {
 protected:
  std::shared_ptr<RedisLedger> ledger(const std::string& owner) {
    return std::make_shared<RedisLedger>(redis_, RedisLedgerOptions{.keep = std::chrono::seconds(70), .owner = owner});
  }
};

TEST_F(FiringLedgerServerTest, ASecondIsClaimedOnceByWhoeverComesFirstAndKeptForItsTime) {
  auto first = ledger("replica-a"), second_one = ledger("replica-b");
  const Context bg = Context::Background();
  EXPECT_EQ(first->Take("p1", "f1", second(1'000'000)), Claim::kClaimed);
  EXPECT_EQ(second_one->Take("p1", "f1", second(1'000'000)), Claim::kTaken);
  EXPECT_EQ(first->Take("p1", "f1", second(1'000'000)), Claim::kTaken) << "nor twice by the same";
  EXPECT_EQ(second_one->Take("p1", "f1", second(1'000'001)), Claim::kClaimed);
  EXPECT_EQ(second_one->Take("p1", "f2", second(1'000'000)), Claim::kClaimed);
  EXPECT_EQ(server_.Cli({"GET", "kestrune:fired:p1|f1|1000000"}), "replica-a");
  EXPECT_EQ(server_.Cli({"TTL", "kestrune:fired:p1|f1|1000000"}), "70");
  // A run answered: its claim says so, keeping its time to live, within a quarter second or so.
  first->Answered("p1", "f1", second(1'000'000));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return server_.Cli({"GET", "kestrune:fired:p1|f1|1000000"}) == "replica-a answered";
      },
      5s));
  EXPECT_NE(server_.Cli({"TTL", "kestrune:fired:p1|f1|1000000"}), "-1");
  // What a catch-up finds before it fires, in one look: replica-b's claim of f2
  // was never answered, so only replica-b itself knows its run is on its way.
  const std::vector<std::string> keys{RedisLedger::Key("p1", "f1", second(1'000'000)),
                                      RedisLedger::Key("p1", "f3", second(1'000'000)),
                                      RedisLedger::Key("p1", "f2", second(1'000'000))};
  using State = FiringLedger::Held::State;
  const auto states = [&](RedisLedger& l) {
    auto found = l.Look(bg, keys);
    std::vector<State> out;
    for (const auto& h : found.value()) out.push_back(h.state);
    return out;
  };
  auto successor = ledger("successor");
  EXPECT_EQ(states(*successor), (std::vector<State>{State::kHeld, State::kFree, State::kInDoubt}));
  EXPECT_EQ(states(*second_one), (std::vector<State>{State::kHeld, State::kFree, State::kOwn}));
  EXPECT_EQ(successor->Look(bg, keys).value()[2].value, "replica-b");
  // A refire takes the claim in doubt over, once, and only as it was found.
  EXPECT_EQ(successor->TakeOver(bg, keys[2], "replica-b"), true);
  EXPECT_EQ(successor->TakeOver(bg, keys[2], "replica-b"), false);
  EXPECT_EQ(successor->TakeOver(bg, keys[1], ""), false) << "nobody's claim is not made";
  EXPECT_EQ(server_.Cli({"EXISTS", keys[1]}), "0");
}

// The gate is asked as each claim leaves: a claim it refuses is answered
// kNotSent and written nowhere, so a successor's claim of that second stands.
TEST_F(FiringLedgerServerTest, AClaimTheGateRefusesAsItLeavesIsNotSent) {
  std::vector<std::pair<std::string, int64_t>> asked;
  auto gated = std::make_shared<RedisLedger>(
      redis_, RedisLedgerOptions{.keep = std::chrono::seconds(70),
                                 .owner = "frozen",
                                 .maySend = [&](std::string_view project, cron::Seconds due) {
                                   asked.emplace_back(project, due.time_since_epoch().count());
                                   return project != "fenced";
                                 }});
  EXPECT_EQ(gated->Take("fenced", "f1", second(2'000'000)), Claim::kNotSent);
  EXPECT_EQ(gated->Take("p1", "f1", second(2'000'000)), Claim::kClaimed);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"fenced", 2'000'000}, {"p1", 2'000'000}}));
  EXPECT_EQ(server_.Cli({"EXISTS", "kestrune:fired:fenced|f1|2000000"}), "0");
  EXPECT_EQ(ledger("successor")->Take("fenced", "f1", second(2'000'000)), Claim::kClaimed);
}

TEST_F(FiringLedgerServerTest, ClaimsRacingFromManyThreadsGoOutTogetherAndEachSecondHasOneOwner) {
  // Two replicas, each with 50 firing threads, claim the same 2,000 flows' second.
  auto a = ledger("a"), b = ledger("b");
  std::vector<std::vector<Claim>> got(2, std::vector<Claim>(2000));
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    for (int t = 0; t < 50; ++t) {
      threads.emplace_back([&, side, t] {
        for (int i = t; i < 2000; i += 50) {
          got[side][i] = (side == 0 ? a : b)->Take("p1", "f" + std::to_string(i), second(5));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2000; ++i) {
    EXPECT_NE(got[0][i] == Claim::kClaimed, got[1][i] == Claim::kClaimed) << "flow " << i;
    EXPECT_NE(got[0][i], Claim::kUnavailable);
  }
  EXPECT_EQ(a->Claims() + b->Claims(), 4000u);
  // How many round trips they took is the benchmark's figure; here only that they shared some.
  EXPECT_LT(a->RoundTrips() + b->RoundTrips(), 4000u);
}

TEST_F(FiringLedgerServerTest, WithRedisGoneNobodyCanTellAndThatIsLoggedOnce) {
  auto l = ledger("a");
  server_.Stop();
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l->Take("p1", "f1", second(i)), Claim::kUnavailable);
  EXPECT_FALSE(l->Look(Context::Background(), {RedisLedger::Key("p1", "f1", second(1))}));
  const std::string text = log.Text();
  const size_t first = text.find("记录触发的 Redis 不可用");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("记录触发的 Redis 不可用", first + 1), std::string::npos) << text;
}
}  // namespace
}  // namespace kestrune::flow
