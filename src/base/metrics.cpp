/*
 * Records histogram observations and renders metrics as Prometheus text. Expose walks the
 * collectors under the registry's lock, and each appends its header and then its samples to one
 * shared string. Histogram buckets are kept separate while recording and are added up only when
 * written.
 */
#include "src/base/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kestrune::base::metrics {
namespace {

std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole values print as integers. The bound keeps the cast within int64_t and below 2^53, up to
  // which a double holds every integer exactly.
  if (v == std::trunc(v) && std::fabs(v) < 9.0e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

void escapeInto(std::string& out, std::string_view value, bool help) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && !help) {
      // Label values stand between quotes and need theirs escaped; help text does not.
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}
}  // namespace

// bounds_ is declared before buckets_ and so is initialized first, which lets its size be used
// here. make_unique starts the counters at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

// Bounds are inclusive: with bounds 1 and 5, a value of 1 lands in bucket 0, 1.5 in bucket 1 and 9
// in the last.
void Histogram::Observe(double v) noexcept {
  // A dozen bounds at most: a linear walk beats a binary search.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // Bucket and sum are updated separately, so a concurrent Read may see one without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  r.buckets.resize(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    r.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // The count comes from the same loads as the buckets, so the "+Inf" line and "_count" agree
    // even during updates.
    r.count += r.buckets[i];
  }
  r.sum = sum_.load(std::memory_order_relaxed);
  return r;
}

void Registry::Add(const Collector* c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(c);
}

// Waits for a running Expose, so after it returns this registry no longer calls the collector.
void Registry::Remove(const Collector* c) {
  std::lock_guard lock(mu_);
  std::erase(collectors_, c);
}

std::string Registry::Expose() const {
  std::string out;
  std::lock_guard lock(mu_);
  // Write runs with mu_ held, so a collector must not call back into the same registry, or it
  // would deadlock.
  for (const Collector* c : collectors_) c->Write(out);
  return out;
}

Registry& Default() {
  static auto* registry = new Registry();  // never destroyed: families are statics of any library
  return *registry;
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  escapeInto(out, help, true);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += typeName(type);
  out += '\n';
}

void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                 const std::vector<std::string>& label_values, double value, std::string_view extra_label,
                 std::string_view extra_value) {
  out += name;
  // Taking the shorter length keeps the indexing in range; surplus names or values are left out.
  const size_t n = std::min(label_names.size(), label_values.size());
  if (n > 0 || !extra_label.empty()) {
    out += '{';
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += label_names[i];
      out += "=\"";
      escapeInto(out, label_values[i], false);
      out += '"';
    }
    if (!extra_label.empty()) {
      if (n > 0) out += ',';
      out += extra_label;
      out += "=\"";
      // Written without escaping, so the caller must pass text that needs none, as the histogram
      // writer does with number().
      out += extra_value;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

template <>
void Family<Counter>::Write(std::string& out) const {
  WriteHeader(out, name_, help_, Type::kCounter);
  // A shared lock lets With find existing children during a scrape; only adding a new child has to
  // wait.
  std::shared_lock lock(mu_);
  for (const auto& [values, c] : children_) WriteSample(out, name_, labels_, values, static_cast<double>(c->Value()));
}

template <>
void Family<Gauge>::Write(std::string& out) const {
  WriteHeader(out, name_, help_, Type::kGauge);
  std::shared_lock lock(mu_);
  for (const auto& [values, g] : children_) WriteSample(out, name_, labels_, values, static_cast<double>(g->Value()));
}

template <>
void Family<Histogram>::Write(std::string& out) const {
  WriteHeader(out, name_, help_, Type::kHistogram);
  std::shared_lock lock(mu_);
  const std::string bucket = name_ + "_bucket";
  for (const auto& [values, h] : children_) {
    const auto r = h->Read();
    uint64_t cumulative = 0;
    for (size_t i = 0; i < r.buckets.size(); ++i) {
      // Each line counts everything up to its bound: buckets of 2, 3 and 1 are written as 2, 5 and
      // 6, and the last equals "_count".
      cumulative += r.buckets[i];
      const double le = i < bounds_.size() ? bounds_[i] : INFINITY;
      WriteSample(out, bucket, labels_, values, static_cast<double>(cumulative), "le", number(le));
    }
    WriteSample(out, name_ + "_sum", labels_, values, r.sum);
    WriteSample(out, name_ + "_count", labels_, values, static_cast<double>(r.count));
  }
}

GaugeFunc::GaugeFunc(std::string name, std::string help, std::vector<std::string> labels,
                     std::function<std::vector<Sample>()> read, Registry& registry)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      read_(std::move(read)),
      registry_(registry) {
  // Registering comes last, since another thread's Expose may call Write as soon as the collector
  // is listed.
  registry_.Add(this);
}

// Runs before the members are destroyed, so no scrape through the registry can reach a read_ that
// is gone.
GaugeFunc::~GaugeFunc() { registry_.Remove(this); }

void GaugeFunc::Write(std::string& out) const {
  WriteHeader(out, name_, help_, Type::kGauge);
  // During a scrape read_ runs under the registry's lock, so a slow callback delays the whole
  // scrape along with Add and Remove.
  for (const auto& [values, v] : read_()) WriteSample(out, name_, labels_, values, v);
}
}  // namespace kestrune::base::metrics
