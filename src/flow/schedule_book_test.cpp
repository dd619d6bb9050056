/*
 * Checks the two reads of the book that do more than list it: paging by id, with or without a
 * project filter, and the per-project counts, which must stay right while entries are replaced and
 * removed.
 */
#include "src/flow/schedule_book.h"

#include <gtest/gtest.h>

namespace kestrune::flow {
namespace {

std::shared_ptr<const ScheduleEntry> entryOf(const std::string& project, const std::string& flow) {
  auto e = std::make_shared<ScheduleEntry>();
  e->project_id = project;
  e->id = flow;
  return e;
}

// The flow ids of a page, and whether more follow.
std::pair<std::vector<std::string>, bool> flowsOf(const ScheduleBook::Page& page) {
  std::vector<std::string> flows;
  for (const auto& [id, e] : page.items) flows.push_back(e->id);
  return {flows, page.more};
}

TEST(ScheduleBookTest, PagesByIdFromAfterWithOrWithoutAProject) {
  ScheduleBook book;
  // Ids go in unordered, so the page order can only come from the ids. Odd ids belong to p1 (1, 3,
  // 5) and even ones to p2 (2, 4).
  for (int id : {5, 1, 3, 2, 4}) book.Add(id, entryOf(id % 2 == 0 ? "p2" : "p1", "f" + std::to_string(id)));
  using Flows = std::vector<std::string>;
  struct Case {
    int64_t after;
    size_t limit;
    std::string project;
    Flows flows;
    bool more;
  };
  for (const Case& k : {
           // `after` itself is excluded. With p2, `more` looks at that project alone: after 2 with
           // limit 1 gives f4 and false, although id 5 of p1 still follows.
           Case{0, 2, "", {"f1", "f2"}, true},
           Case{2, 2, "", {"f3", "f4"}, true},
           Case{3, 2, "", {"f4", "f5"}, false},
           Case{5, 2, "", {}, false},
           Case{0, 1, "p2", {"f2"}, true},
           Case{2, 1, "p2", {"f4"}, false},
           Case{1, 5, "p1", {"f3", "f5"}, false},
           Case{0, 5, "p9", {}, false},
       }) {
    SCOPED_TRACE(::testing::Message() << "after " << k.after << " limit " << k.limit << " project " << k.project);
    EXPECT_EQ(flowsOf(book.EntriesAfter(k.after, k.limit, k.project)), std::make_pair(k.flows, k.more));
  }
}

TEST(ScheduleBookTest, CountsEntriesPerProjectAsTheyComeAndGo) {
  ScheduleBook book;
  book.Add(1, entryOf("p1", "a"));
  book.Add(2, entryOf("p1", "b"));
  book.Add(3, entryOf("p2", "c"));
  EXPECT_EQ(book.CountByProject(), (std::map<std::string, size_t>{{"p1", 2}, {"p2", 1}}));
  // Replacing must take one from p1 and add one to p2; removing id 1 then brings p1 to zero, and
  // its key has to vanish rather than stay with a 0.
  book.Add(2, entryOf("p2", "b"));  // the same id again, now of another project
  book.Remove(1);
  book.Remove(7);  // unknown: nothing happens
  EXPECT_EQ(book.CountByProject(), (std::map<std::string, size_t>{{"p2", 2}}));
  book.Remove(2);
  book.Remove(3);
  EXPECT_TRUE(book.CountByProject().empty());
  EXPECT_TRUE(book.Entries().empty());
}
}  // namespace
}  // namespace kestrune::flow
