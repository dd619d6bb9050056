/*
 * Checks the logger from both ends: the two line formats as plain functions, and the process-wide
 * calls through the writer they end in. The format tests pass time, level, message and fields
 * straight in, so their results are exact strings. The other tests swap in a writer that keeps or
 * refuses lines, log through the public calls and compare what arrived. Level, format, version and
 * output are shared by the whole process, so the fixture sets all four before each of its tests
 * and gives the output back to standard error afterwards.
 */
#include "src/logger/logger.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/format.h"
#include "tests/support/local_zone.h"

namespace kestrune::logger {
namespace {

class Capture final : public Writer {
 public:
  // Copies the line, because the view need not stay valid once this call has returned. The lock
  // covers only the append; tests read the lines without it, after any writing threads have been
  // joined.
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Fails with `failure` while it is set, else keeps the lines.
class Failing final : public Writer {
 public:
  // The message is read anew for each line, so a test can break, reword or mend the log between
  // two calls without setting another writer.
  Result<void> Write(std::string_view line) override {
    if (!failure.empty()) return Unexpected(Error::New(failure));
    lines.emplace_back(line);
    return {};
  }
  std::string failure = "disk full";
  std::vector<std::string> lines;
};

// Each test starts from the defaults and captures what is written.
class LoggerTest : public ::testing::Test {
 protected:
  // Sets each value explicitly, since what an earlier test chose would otherwise still hold. The
  // fixed version v9 is what the expected lines below contain.
  void SetUp() override {
    testing::UseZone("Asia/Shanghai");
    SetLevel(Level::kInfo);
    SetFormatter("text");
    SetVersion("v9");
    SetOutput(capture_);
  }
  // Later tests may rely on standard error as the output, as the one for Fatalf does when it
  // matches the text of its child process.
  void TearDown() override { SetOutput(FdWriter(2)); }
  // The line without its leading "time=... " pair.
  std::string afterTime(size_t i) const {
    // The time text holds no space, so the first space ends the time pair. With a line that was
    // never written, at() throws and the test fails instead of reading past the end.
    const std::string& line = capture_->lines.at(i);
    return line.substr(line.find(' ') + 1);
  }
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// The fields are given out of order on purpose: time, level and msg come first, then the rest
// sorted by key. A field named msg would clash with the message, so it becomes fields.msg and
// sorts between f and n. Numbers and booleans stay bare, while a space, a quote, a line break,
// non-ASCII text or an empty value brings quotes.
TEST(FormatTest, TextLineQuotesOnlyWhatNeedsIt) {
  const Fields fields = {{"b", "plain-1.0/x@y^z_+"},
                         {"a", "has space"},
                         {"n", 5},
                         {"msg", "clash"},
                         {"q", "say \"hi\"\n"},
                         {"cn", "中文"},
                         {"empty", ""},
                         {"f", 2.5},
                         {"t", true}};
  EXPECT_EQ(TextLine("2024-03-01T08:00:00+08:00", Level::kWarning, "a b", fields),
            "time=\"2024-03-01T08:00:00+08:00\" level=warning msg=\"a b\" a=\"has space\" "
            "b=plain-1.0/x@y^z_+ cn=\"中文\" empty=\"\" f=2.5 fields.msg=clash n=5 q=\"say \\\"hi\\\"\\n\" t=true\n");
  // An empty message drops the msg pair altogether, unlike an empty field, which is written as a
  // quoted empty value.
  EXPECT_EQ(TextLine("T", Level::kInfo, "", {}), "time=T level=info\n");
}

TEST(FormatTest, JsonLineSortsKeysAndEscapesHtml) {
  const Fields fields = {{"z", "<a&b>"}, {"level", "x"}, {"n", 1}, {"version", ""}};
  EXPECT_EQ(JsonLine("2024-03-01T08:00:00Z", Level::kError, "m", fields),
            R"({"fields.level":"x","level":"error","msg":"m","n":1,"time":"2024-03-01T08:00:00Z",)"
            R"("version":"","z":"\u003ca\u0026b\u003e"})"
            "\n");
}

// The same instant, second 0, is read in two zones: a zero offset is written as Z, eight hours
// ahead as +08:00 with the hour moved to 08.
TEST(FormatTest, Rfc3339LocalTime) {
  testing::UseZone("UTC");
  EXPECT_EQ(Rfc3339Local(0), "1970-01-01T00:00:00Z");
  testing::UseZone("Asia/Shanghai");
  EXPECT_EQ(Rfc3339Local(0), "1970-01-01T08:00:00+08:00");
}

// Sends the same five lines at each configured level and compares which ones came through. At
// panic (0) none of them passes, since the most severe one sent is error (2).
TEST_F(LoggerTest, LevelDecidesWhatIsWritten) {
  struct Case {
    Level configured;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::kInfo, {"error", "warning", "info"}},
      {Level::kPanic, {}},
      {Level::kTrace, {"error", "warning", "info", "debug", "trace"}},
  };
  for (const Case& c : cases) {
    capture_->lines.clear();
    SetLevel(c.configured);
    Errorf("e");
    Warnf("w");
    Infof("i");
    Debugf("d");
    Tracef("t");
    std::vector<std::string> levels;
    for (const auto& line : capture_->lines) {
      // Skips the six characters of "level=" and takes the text up to the next space, so
      // "level=info msg=i" gives "info".
      const auto at = line.find("level=") + 6;
      levels.push_back(line.substr(at, line.find(' ', at) - at));
    }
    EXPECT_EQ(levels, c.want) << static_cast<int>(c.configured);
  }
}

// Each context is derived from the one before, so the second line still carries the tag set for
// the first. The third call has no context and so not even the version; the fourth has a stack but
// no tag.
TEST_F(LoggerTest, ContextLinesCarryVersionAndPresentFieldsPlainLinesNone) {
  Context ctx = NewTagContext(Context::Background(), "__main__");
  WithContext(ctx).Infof("a %s", "b");
  ctx = NewTraceIDContext(NewUserIDContext(ctx, "u1"), "t1");
  // Errorln joins its arguments with a space, giving "x 2", and the field added by hand is sorted
  // in among those from the context.
  WithContext(ctx).WithField("k", 1).Errorln("x", 2);
  Errorf("plain %d", 3);
  WithContext(NewStackContext(Context::Background(), Error::New("boom"))).Warnf("s");
  ASSERT_EQ(capture_->lines.size(), 4u);
  EXPECT_EQ(afterTime(0), "level=info msg=\"a b\" tag=__main__ version=v9\n");
  EXPECT_EQ(afterTime(1), "level=error msg=\"x 2\" k=1 tag=__main__ trace_id=t1 user_id=u1 version=v9\n");
  EXPECT_EQ(afterTime(2), "level=error msg=\"plain 3\"\n");
  EXPECT_EQ(afterTime(3), "level=warning msg=s stack=boom version=v9\n");
}

TEST_F(LoggerTest, NewLoggerAppliesTheLogSection) {
  Options o;
  o.Level = 5;
  o.Format = "JSON";
  // An unknown output name is no error and leaves the current writer in place, which is why the
  // capture still sees the line below.
  o.Output = "elsewhere";
  ASSERT_TRUE(NewLogger(o).has_value());
  Debugf("d");
  EXPECT_THAT(capture_->lines.at(0), ::testing::StartsWith("time="));  // "JSON" is not "json"
  o.Level = 4;
  o.Format = "json";
  // With no OutputFile given, "file" also leaves the writer as it was. Level 4 is info, so the
  // debug line is dropped and only the second line is added.
  o.Output = "file";
  ASSERT_TRUE(NewLogger(o).has_value());
  Debugf("hidden");
  Infof("shown");
  ASSERT_EQ(capture_->lines.size(), 2u);  // output unchanged, still captured
  EXPECT_THAT(capture_->lines.at(1), ::testing::StartsWith(R"({"level":"info","msg":"shown","time":)"));
  // Once a path is given the rotating options count, and an age limit together with a keep count
  // is refused with an error.
  o.OutputFile = "/tmp/x.log";
  o.MaxAge = 1;
  o.RotationCount = 2;
  auto both = NewLogger(o);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Text(), "options MaxAge and RotationCount cannot be both set");
}

// Follows the writer through two outages. Three lost lines give one report, a changed error text
// gives no second one, and the first line that succeeds reports the total: 3 + 1 = 4.
TEST_F(LoggerTest, AFailingLogIsReportedOnStandardErrorWhenItStartsAndWhenItEnds) {
  auto writer = std::make_shared<Failing>();
  SetOutput(writer);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) Infof("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");

  ::testing::internal::CaptureStderr();
  writer->failure = "no such folder";  // the same failure in other words: the next file's name, say
  Infof("lost");
  writer->failure.clear();
  Infof("kept");
  Infof("kept");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Writing to log works again, 4 lines lost\n");
  // A new failure after that is reported again.
  writer->failure = "disk full";
  ::testing::internal::CaptureStderr();
  Infof("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, disk full\n");
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_NE(writer->lines[0].find("msg=kept"), std::string::npos) << writer->lines[0];
}

// Four threads with 200 lines each must give 800 entries. The pattern has to match an entry from
// start to end, so two lines run together or cut short would fail it.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) WithContext(Context::Background()).WithField("t", t).Infof("line %d", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(capture_->lines.size(), 800u);
  for (const auto& line : capture_->lines)
    EXPECT_THAT(line, ::testing::MatchesRegex("time=\"[^\"]+\" level=info msg=\"line [0-9]+\" t=[0-3] version=v9\n"));
}

// The call runs in a child process, so its exit does not end the test run. The message is matched
// against what the child wrote to standard error.
TEST(LoggerDeathTest, FatalfEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(Fatalf("fatal %s", "end"), ::testing::ExitedWithCode(1), "level=fatal msg=\"fatal end\"");
}
}  // namespace
}  // namespace kestrune::logger
