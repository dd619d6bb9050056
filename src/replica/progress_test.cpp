/*
 * Pins the stored text and the etcd key of a progress mark: a mark survives formatting and
 * parsing, and a text without a plausible whole second is refused.
 */
#include "src/replica/progress.h"

#include <gtest/gtest.h>

namespace kestrune::replica {
namespace {

TEST(MarkTest, ReadsItsOwnTextAndRefusesWhatIsNoDueSecond) {
  auto mark = ParseMark(FormatMark({1'766'052'000, "host/1/ab"}));
  ASSERT_TRUE(mark) << mark.error().Text();
  EXPECT_EQ(mark->through, 1'766'052'000);
  EXPECT_EQ(mark->by, "host/1/ab");
  EXPECT_EQ(MarkKey("", kWholeScope), "/kestrune/progress/all");
  EXPECT_EQ(MarkKey("plant", "shard-3"), "/plant/progress/shard-3");
  // The 5 and the far too large number are integers yet refused, so the range counts too.
  for (const char* bad :
       {"", "[]", "null", R"({"by":"x"})", R"({"through":"1766052000"})", R"({"through":1.766e9})", R"({"through":5})",
        R"({"through":-1766052000})", R"({"through":99999999999999})", "{\"through\":1766052000"}) {
    EXPECT_FALSE(ParseMark(bad)) << bad;
  }
  EXPECT_TRUE(ParseMark(R"({"through":1766052000,"by":7})")) << "who wrote it is only shown";
}
}  // namespace
}  // namespace kestrune::replica
