/*
 * Pins the Chinese wording of cron expressions with tables of exact outputs. Whole expressions go
 * through TranslateToChinese with the CRON_TIME_CN words, while single step fields go straight to
 * appendGapInfo, whose phrases also turn up inside the whole sentences. An empty string is the
 * expected answer for too few fields and for an unusable word list.
 */
#include "src/util/formatx/translate.h"

#include <gtest/gtest.h>

namespace kestrune::formatx {
namespace {

TEST(TranslateToChineseTest, DescribesEachField) {
  struct Case {
    std::string_view cron, want;
  };
  // Numeric weekdays count from Sunday as 1, so 2-6 reads as Monday to Friday and 1 as Sunday. A
  // year field, when given, moves to the front of the sentence.
  const Case cases[] = {
      {"0 0 12 * * ?", "每天12点执行"},
      {"0 30 8 ? * 2-6", "每周的星期一到星期五8点30分执行"},
      {"0 15 10 L * ?", "每月最后一天10点15分执行"},
      {"0 0 10 15 * ?", "每月15号10点执行"},
      {"9 7 8 5 3 ?", "3月每月5号8点7分9秒执行"},
      {"0 0/5 * * * ?", "每天从0分开始到55分范围内,每隔5分钟执行"},
      {"0 0 10 * * ? 2025", "2025年每天10点执行"},
      {"0 0 10 1 3 ? 2024-2026", "2024-2026年每年3月每月1号10点执行"},
      {"0 0 9 1/5 * ?", "每周从第1天开始,每5天9点执行"},
      {"0 10-20 9 * * ?", "每天9点10分到20分每分钟执行"},
      {"0 0 8 ? * 6L", "每月的最后一周的星期五8点执行"},
      {"0 0 8 ? * mon", "每周的mon8点执行"},
      {"0 0 8 ? * MON", "每周的星期一8点执行"},
      {"0 0 8 ? * L", "每周的星期六8点执行"},
      {"0 0 8 ? * 2,4", "每周的第2,4天8点执行"},
      {"0 0 8 ? * 1", "每周的星期天8点执行"},
      {"0 0 8 6#3 * ?", "每月第3周星期五8点执行"},
      {"0 0 8 W * ?", "W8点执行"},
      {"0 0 8 1 1/3 ?", "从1号开始,每3月每月1号8点执行"},
      {"* * * * * ?", "每天执行"},
      {"0 0 0 ? * ?", "每天0点执行"},
      {"0 */5 * * * ?", "每天从*分开始到55分范围内,每隔5分钟执行"},
      {"0/15 * * * * ?", "每天从0秒开始到45秒范围内,每隔15秒执行"},
      {"0 0 2/3 * * ?", "每天从2点开始到23点范围内,每隔3小时执行"},
      {"0 0 8 ? * 2 2025", "2025年每周的星期一8点执行"},
      {"0 0 8 * * ? *", "每天8点执行"},
      {"0 0 8 * * ? ", "每天8点执行"},  // seven fields, the last one empty
      {"0 0 8 * *", ""},
      {"0  0 8 * * ?", "每月8号0点分执行"},  // two blanks make an empty minute field
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateToChinese(c.cron, CRON_TIME_CN), c.want) << "cron \"" << c.cron << "\"";
  }
}

TEST(TranslateToChineseTest, RefusesUnusableWordLists) {
  // The expression is a valid one in both calls, so the empty result comes from the word list
  // alone.
  EXPECT_EQ(TranslateToChinese("0 0 12 * * ?", {}), "");
  EXPECT_EQ(TranslateToChinese("0 0 12 * * ?", {"秒", "分"}), "");
}

TEST(AppendGapInfoTest, WordsAStep) {
  struct Case {
    std::string_view field;
    int range, index;
    std::string_view want;
  };
  // The index picks the unit: 0 seconds, 1 minutes, 2 hours. The expected end is the start plus
  // the range less the step: 0/15 in minutes ends at 0+60-15=45, and 2/3 in hours at 2+24-3=23.
  const Case cases[] = {
      {"0/15", TIMESCALE, 1, "从0分开始到45分范围内,每隔15分钟"},
      {"2/3", HOURS, 2, "从2点开始到23点范围内,每隔3小时"},
      {"0/5", TIMESCALE, 0, "从0秒开始到55秒范围内,每隔5秒"},
      {"*/5", TIMESCALE, 1, "从*分开始到55分范围内,每隔5分钟"},
      {"1/x", HOURS, 2, "从1点开始到25点范围内,每隔x小时"},
      {"0/90", TIMESCALE, 1, "从0分开始到-30分范围内,每隔90分钟"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appendGapInfo(c.field, c.range, c.index), c.want) << c.field;
  }
}
}  // namespace
}  // namespace kestrune::formatx
