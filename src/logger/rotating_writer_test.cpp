/*
 * Runs the rotating writer on real files in a temporary folder under a clock the tests set by
 * hand. Moving now_ between two writes is what starts a new period, so no test has to wait.
 * Results are read back from the folder: the link's target, the files' content and which names are
 * left.
 */
#include "src/logger/rotating_writer.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/local_zone.h"

namespace kestrune::logger {
namespace {
namespace fs = std::filesystem;

// A negative tm_isdst lets mktime work out whether summer time applies. The result depends on the
// process zone, which therefore has to be set first.
std::time_t localTime(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterTest() {
    testing::UseZone("Asia/Shanghai");  // before any local time is computed
    now_ = localTime(2024, 3, 1, 10, 37);
  }
  void SetUp() override {
    // The process id and the test name keep runs side by side out of each other's folder, and
    // removing it first clears what a crashed run left.
    dir_ = fs::temp_directory_path() / ("rotating." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  RotatingOptions options() {
    RotatingOptions o;
    o.output_file = (dir_ / "logs/app.log").string();
    // Reads now_ at every call, so a writer already built sees a later change. The lambda holds
    // the fixture, which outlives the writers made in the tests.
    o.now = [this] { return base::Clock::from_time_t(now_); };
    return o;
  }
  // Follows links, so reading the link gives the current file's content. A missing file reads as
  // empty.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
  std::time_t now_ = 0;
};

// Covers a whole hour, no rounding beyond the minute, a whole day and a quarter: 23:59 with 15
// minutes goes back to 23:45.
TEST_F(RotatingWriterTest, NamesFilesByRoundedLocalTime) {
  struct Case {
    int rotation_minutes;
    std::time_t at;
    std::string suffix;
  };
  const Case cases[] = {
      {60, localTime(2024, 3, 1, 10, 37), ".202403011000"},
      {0, localTime(2024, 3, 1, 10, 37), ".202403011037"},
      {1440, localTime(2024, 3, 1, 10, 37), ".202403010000"},  // local midnight, not UTC's
      {15, localTime(2024, 12, 31, 23, 59), ".202412312345"},
  };
  for (const Case& c : cases) {
    RotatingOptions o = options();
    o.rotation_minutes = c.rotation_minutes;
    EXPECT_EQ(RotatedName(o, c.at), o.output_file + c.suffix) << c.rotation_minutes;
  }
}

TEST_F(RotatingWriterTest, WritesThroughALinkAndRotatesByTimeAndSize) {
  RotatingOptions o = options();
  o.rotation_minutes = 60;
  o.rotation_size = 10;
  auto writer = NewRotatingWriter(o);
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  // Eleven bytes against a limit of 10: the line is written whole, and only the next Write finds
  // the file full. The logs folder does not exist before this call.
  ASSERT_TRUE((*writer)->Write("0123456789\n").has_value());
  const fs::path link = o.output_file;
  EXPECT_EQ(fs::read_symlink(link).filename(), "app.log.202403011000");
  ASSERT_TRUE((*writer)->Write("second\n").has_value());  // first file is full
  EXPECT_EQ(fs::read_symlink(link).filename(), "app.log.202403011000.1");
  EXPECT_EQ(read(link), "second\n");
  // 11:05 rounds down to 11:00. The new period starts again without a suffix, although the file
  // before it was ".1".
  now_ = localTime(2024, 3, 1, 11, 5);
  ASSERT_TRUE((*writer)->Write("third\n").has_value());
  EXPECT_EQ(fs::read_symlink(link).filename(), "app.log.202403011100");
  EXPECT_EQ(read(dir_ / "logs/app.log.202403011000"), "0123456789\n");
}

// With no rotation time each minute has its own file. The files are dated 10, 9, 8 and 7 minutes
// back, so opening the third removes the first and opening the fourth removes the second.
TEST_F(RotatingWriterTest, KeepsOnlyTheNewestFilesByCount) {
  RotatingOptions o = options();
  o.keep_count = 2;
  auto writer = NewRotatingWriter(o);
  ASSERT_TRUE(writer.has_value());
  for (int minute = 0; minute < 4; ++minute) {
    now_ = localTime(2024, 3, 1, 10, minute);
    ASSERT_TRUE((*writer)->Write("x\n").has_value());
    // Distinct modification times, oldest first.
    fs::last_write_time(RotatedName(o, now_), fs::file_time_type::clock::now() - std::chrono::minutes(10 - minute));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    // is_regular_file looks through the link, so without the second test app.log would be counted
    // as a file of its own.
    if (e.is_regular_file() && !e.is_symlink()) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app.log.202403011002", "app.log.202403011003"}));
}
}  // namespace
}  // namespace kestrune::logger
