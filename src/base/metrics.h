// Process-wide metrics: counters, gauges and fixed-bucket histograms made of
// relaxed atomics, so that the code they count pays an atomic increment or
// two. A family is one metric name with its help text, label names and one
// child per set of label values; call sites look their child up once and keep
// the reference (children are never destroyed). The registry writes every
// family in the Prometheus text exposition format. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::base::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Upper bounds fixed at construction, ascending; +Inf is implied.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v) noexcept;

  struct Reading {
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
    uint64_t count = 0;
    double sum = 0;
  };
  Reading Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

// What the registry writes: a family, or a set of samples computed at scrape time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Write(std::string& out) const = 0;
};

class Registry {
 public:
  void Add(const Collector* c);
  void Remove(const Collector* c);
  // Every family in the text exposition format, in the order they were added.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<const Collector*> collectors_;
};

// The process's registry; families made without a registry join it.
Registry& Default();

// Writes "# HELP" and "# TYPE" of a family.
void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type);
// Writes `name{k="v",...} value`, label values escaped.
void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                 const std::vector<std::string>& label_values, double value, std::string_view extra_label = {},
                 std::string_view extra_value = {});

template <class T>
class Family final : public Collector {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds = {},
         Registry& registry = Default())
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), bounds_(std::move(bounds)) {
    registry.Add(this);
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The child of these label values (one per label name); made on first use.
  T& With(std::initializer_list<std::string_view> values) {
    std::vector<std::string> key(values.begin(), values.end());
    {
      std::shared_lock lock(mu_);
      if (auto it = children_.find(key); it != children_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    auto& slot = children_[std::move(key)];
    if (!slot) slot = make();
    return *slot;
  }
  void Write(std::string& out) const override;

 private:
  std::unique_ptr<T> make() const {
    if constexpr (std::is_same_v<T, Histogram>) {
      return std::make_unique<Histogram>(bounds_);
    } else {
      return std::make_unique<T>();
    }
  }

  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

template <>
void Family<Counter>::Write(std::string& out) const;
template <>
void Family<Gauge>::Write(std::string& out) const;
template <>
void Family<Histogram>::Write(std::string& out) const;

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// A gauge family whose samples are read at scrape time (say, entries per
// project from the scheduler's book). Leaves the registry when destroyed.
class GaugeFunc final : public Collector {
 public:
  using Sample = std::pair<std::vector<std::string>, double>;
  GaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
            std::function<std::vector<Sample>()> read, Registry& registry = Default());
  ~GaugeFunc() override;
  void Write(std::string& out) const override;

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::function<std::vector<Sample>()> read_;
  Registry& registry_;
};
}  // namespace kestrune::base::metrics
