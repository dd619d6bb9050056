/*
 * Exercises metric families against a private Registry per test, so one test's series cannot show
 * in another's output. Updates go through a family's labelled children; results come back as the
 * registry's whole exposition text, where order and escaping count, or as one counter's value.
 */
#include "src/base/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune::base::metrics {
namespace {

TEST(MetricsTest, WritesTheTextExposition) {
  Registry registry;
  CounterFamily calls("t_calls_total", "Calls \\ made.\nSecond line.", {"method"}, {}, registry);
  HistogramFamily late("t_late_seconds", "Lateness.", {}, {0.01, 0.5, 1}, registry);
  GaugeFunc entries(
      "t_entries", "Entries.", {"project"},
      [] {
        return std::vector<GaugeFunc::Sample>{{{"p\"1"}, 3}, {{"p2"}, 0}};
      },
      registry);
  calls.With({"/a.B/C"}).Inc();
  // The same label values reach the same child, so 1 + 2 is exposed as 3.
  calls.With({"/a.B/C"}).Inc(2);
  // Buckets are cumulative: 0.005 counts from le 0.01 upwards, 0.75 from le 1, and 7 in +Inf
  // alone, which gives 1, 1, 2, 3.
  late.With({}).Observe(0.005);
  late.With({}).Observe(0.75);
  late.With({}).Observe(7);
  EXPECT_EQ(registry.Expose(),
            "# HELP t_calls_total Calls \\\\ made.\\nSecond line.\n"
            "# TYPE t_calls_total counter\n"
            "t_calls_total{method=\"/a.B/C\"} 3\n"
            "# HELP t_late_seconds Lateness.\n"
            "# TYPE t_late_seconds histogram\n"
            "t_late_seconds_bucket{le=\"0.01\"} 1\n"
            "t_late_seconds_bucket{le=\"0.5\"} 1\n"
            "t_late_seconds_bucket{le=\"1\"} 2\n"
            "t_late_seconds_bucket{le=\"+Inf\"} 3\n"
            "t_late_seconds_sum 7.755\n"
            "t_late_seconds_count 3\n"
            "# HELP t_entries Entries.\n"
            "# TYPE t_entries gauge\n"
            "t_entries{project=\"p\\\"1\"} 3\n"
            "t_entries{project=\"p2\"} 0\n");
}

TEST(MetricsTest, CountsFromManyThreadsWithoutLoss) {
  Registry registry;
  CounterFamily c("t_total", "T.", {"k"}, {}, registry);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      // With runs on every pass, so the child lookup is contended as well as the increment.
      for (int i = 0; i < 10000; ++i) c.With({"x"}).Inc();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.With({"x"}).Value(), 40000u);
}

TEST(MetricsTest, AGaugeFuncLeavesItsRegistry) {
  Registry registry;
  {
    GaugeFunc g(
        "t_g", "G.", {},
        [] {
          return std::vector<GaugeFunc::Sample>{{{}, 1}};
        },
        registry);
    EXPECT_EQ(registry.Expose(), "# HELP t_g G.\n# TYPE t_g gauge\nt_g 1\n");
  }
  // Leaving the scope destroys g, and its help and type lines must go with its sample.
  EXPECT_EQ(registry.Expose(), "");
}
}  // namespace
}  // namespace kestrune::base::metrics
