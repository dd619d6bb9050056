/*
 * Checks the cron commands at two levels: BatchLine and RunBatch called in this process under New
 * York time, and the built program run as a child process under UTC. The tables pair an input with
 * its exact output, error texts included, so a change of wording in the parser or the tool shows
 * up here. Firing times are Unix seconds worked out for the zone in force.
 */
#include "tools/kestrune-cron/commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "src/cron/time_for_test.h"
#include "tests/support/process.h"

namespace kestrune::crontool {
namespace {

class CronToolTest : public ::testing::Test {
 protected:
  // New York has daylight saving changes, which UTC lacks. The zone is set for the whole process,
  // so TearDown puts UTC back for the tests that follow.
  void SetUp() override { cron::testing::UseZone("America/New_York"); }
  void TearDown() override { cron::testing::UseZone("UTC"); }
};

TEST_F(CronToolTest, BatchAnswersEachLineWithOneLine) {
  struct Case {
    std::string_view line, want;
  };
  // In the first row the firings lie 47 hours apart, from 9 to 11 March, because the 10th has no
  // 02:30. The second row crosses the end of daylight saving: 01:30 comes twice, an hour apart,
  // and the fourth column is ignored. In the fifth row the last firing is midnight of 1 January
  // 9999, after which the chain ends.
  const Case cases[] = {
      // 2024-03-10 02:30 does not exist in New York.
      {"0 30 2 * * *\t1709967600\t2", "1709969400 1710138600"},
      {"0 30 * * * *\t1730609100\t3\tnote", "1730611800 1730615400 1730619000"},
      {"@every 90s\t100\t2", "190 280"},
      {"0 0 0 30 2 *\t0\t3", "NONE"},
      {"0 0 0 1 1 *\t253352289600\t3", "253370782800 NONE"},
      {"* * * * * *\t0\t0", ""},
      {"0 0 12 L * ?\t0\t1", "ERR day-of-month field \"L\": \"L\" is not a valid value"},
      {"* * * * *\t0\t1",
       "ERR expected 6 fields (second minute hour day-of-month month day-of-week), found 5: \"* * * * *\""},
      {"* * * * * *", "ERR expected EXPR<TAB>FROM<TAB>COUNT"},
      {"* * * * * *\tnow\t1", "ERR FROM \"now\" is not Unix seconds"},
      {"* * * * * *\t0\tx", "ERR COUNT \"x\" is not a number"},
      {"* * * * * *\t0\t-1", "ERR COUNT -1 is not between 0 and 1000000"},
      {"@every 1h\t0\t1\r", "3600"},
  };
  for (const Case& c : cases) EXPECT_EQ(BatchLine(c.line), c.want) << c.line;

  // Sunday 31 December 2023, 19:00 in New York: weekday 2 is the Monday as the
  // service reads it, the Tuesday in the standard numbering.
  EXPECT_EQ(BatchLine("0 0 8 ? * 2\t1704067200\t2"), "1704114000 1704718800");
  // The answer lies 86400 seconds after the first firing above: the same field now means Tuesday.
  EXPECT_EQ(BatchLine("0 0 8 ? * 2\t1704067200\t1", WithWeekdayBase(0)), "1704200400");
  // With base 0 the highest weekday is 6, so 7 is refused and not read as another Sunday.
  EXPECT_EQ(BatchLine("0 0 8 ? * 7\t1704067200\t1", WithWeekdayBase(0)),
            "ERR day-of-week field \"7\": 7 is out of range 0-6");

  // The empty line in the middle still gets its answer, which keeps output line n matched to input
  // line n.
  std::istringstream in("@every 1s\t0\t2\n\nbad\t0\t1\n");
  std::ostringstream out;
  RunBatch(in, out);
  EXPECT_EQ(out.str(),
            "1 2\nERR expected EXPR<TAB>FROM<TAB>COUNT\n"
            "ERR expected 6 fields (second minute hour day-of-month month day-of-week), found 1: \"bad\"\n");
}

TEST_F(CronToolTest, TheProgramPrintsFiringsDescriptionsAndBuiltExpressions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;
  };
  // Each row holds the arguments, the exit status and the full output. In the "5minute" row the
  // minute setting of 10 leaves no trace in the expression, and the "week" row has an empty
  // interval.
  const Case cases[] = {
      {{"next", "0 0 12 * * *", "--from", "1704067200", "--count", "2"},
       0,
       "1704110400\t2024-01-01 12:00:00 +0000\n1704196800\t2024-01-02 12:00:00 +0000\n"},
      {{"next", "0 0 0 30 2 *", "--from", "0"}, 0, "NONE\n"},
      {{"next", "0 0 0 L * *"}, 1, "kestrune-cron: day-of-month field \"L\": \"L\" is not a valid value\n"},
      {{"describe", "0 30 8 ? * 2-6"}, 0, "每周的星期一到星期五8点30分执行\n"},
      // What the description names is what fires (2024-01-01 was a Monday).
      {{"describe", "0 0 8 ? * 2"}, 0, "每周的星期一8点执行\n"},
      {{"next", "0 0 8 ? * 2", "--from", "1704067200", "--count", "2"},
       0,
       "1704096000\t2024-01-01 08:00:00 +0000\n1704700800\t2024-01-08 08:00:00 +0000\n"},
      {{"next", "0 0 8 ? * 2", "--from", "1704067200", "--count", "1", "--weekday-base", "0"},
       0,
       "1704182400\t2024-01-02 08:00:00 +0000\n"},
      {{"describe", "0 0 8 ? * 6L"}, 0, "每月的最后一周的星期五8点执行\n"},
      {{"next", "0 0 8 ? * 6L", "--from", "1704067200", "--count", "1"}, 0, "1706256000\t2024-01-26 08:00:00 +0000\n"},
      {{"next", "0 0 8 ? * 7", "--weekday-base", "0"},
       1,
       "kestrune-cron: day-of-week field \"7\": 7 is out of range 0-6\n"},
      {{"describe", "0 0 8 * *"}, 1, "kestrune-cron: cannot describe \"0 0 8 * *\": it needs six or seven fields\n"},
      {{"build", "5minute", R"({"minute": 10})"}, 0, "expression: 0 0/5 * * * ?\ninterval: 5\n"},
      {{"build", "week", R"({"hour": 8, "week": "2"})"}, 0, "expression: 0 0 8 ? * 2\ninterval: \n"},
      {{"build", "weeks", "{}"}, 1, "kestrune-cron: unknown schedule type \"weeks\"\n"},
      {{"build", "day", "[1]"}, 1, "kestrune-cron: STARTTIME_JSON \"[1]\" is not a JSON object\n"},
  };
  for (const Case& c : cases) {
    // The first element is the program itself; the arguments of the case follow it.
    std::vector<std::string> argv{KESTRUNE_CRON_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    // The child gets its own TZ, so the New York zone of the fixture does not reach it. Failing
    // rows expect text that the program writes to standard error, so `output` has to hold that
    // stream too.
    EXPECT_EQ(testing::RunCommand(argv, &output, {{"TZ", "UTC"}}), c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(output, c.want) << c.args[0] << " " << c.args[1];
  }
}
}  // namespace
}  // namespace kestrune::crontool
