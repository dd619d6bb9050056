// Messages per second from Publish through a broker on loopback to a Consume
// handler, 200-byte payloads, QoS 0; for comparison, mosquitto_pub piping
// the same number of messages to mosquitto_sub through the same broker.
//
//   build/bench/mq/mq_bench [--messages=N]
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/mq/mq.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/rabbitmq_server.h"

namespace kestrune::mq {
namespace {
using kestrune::testing::ChildProcess;
using kestrune::testing::MosquittoServer;
using kestrune::testing::RabbitMQServer;

// Times batches of g_messages equal-sized payloads from publisher to subscriber. The two client
// benchmarks register a Counter as consume handler and hand over to moveMessages, which arms the
// counter, publishes from threads and waits for the deliveries. The command-line benchmark has no
// handler, so it works out deliveries from the growth of the subscriber's output file. Brokers
// start on first use and live until the process exits, and main sets the message count before any
// benchmark reads it.
int g_messages = 20000;
const std::string kPayload(200, 'p');

MosquittoServer& mosquitto() {
  // No cap on the messages a slow subscriber may have queued: count them all.
  static MosquittoServer server({.user = "", .password = "", .extra_config = "max_queued_messages 0\n"});
  return server;
}

RabbitMQServer& rabbit() {
  static RabbitMQServer server;
  return server;
}

// Counts deliveries and lets the publisher wait for the last one.
class Counter {
 public:
  Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, const std::string& payload) {
      // Only payloads of the benchmark's own size count as deliveries.
      if (payload.size() != kPayload.size()) return;
      std::lock_guard lock(mu_);
      if (++count_ >= want_) cv_.notify_all();
    };
  }
  // Must run before the first publish of a batch, since a later reset would wipe out deliveries
  // already counted.
  void Expect(int n) {
    std::lock_guard lock(mu_);
    count_ = 0;
    want_ = n;
  }
  // Returns the count reached when it got to `want_` or the wait gave up.
  int Wait() {
    std::unique_lock lock(mu_);
    // QoS 0 may drop messages, so the wait is bounded: a loss shows up as a lower count instead of
    // a hang.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= want_; });
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0, want_ = 0;
};

// Publishes g_messages spread over `publishers` threads and waits until the
// handler has seen them all.
void moveMessages(benchmark::State& state, MQ& mq, const Context& ctx, const std::vector<std::string>& topic,
                  Counter& counter, int publishers = 1) {
  int delivered = 0;
  for (auto _ : state) {
    counter.Expect(g_messages);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < publishers; ++t) {
      threads.emplace_back([&, t] {
        // Threads take interleaved indexes: with 4 publishers, thread 1 sends 1, 5, 9 and so on,
        // and together they send exactly g_messages. One failure stops the others at their next
        // check.
        for (int i = t; i < g_messages && !failed; i += publishers) {
          if (!mq.Publish(ctx, topic, kPayload)) failed = true;
        }
      });
    }
    // The threads use locals of this iteration by reference, so they must end before it does;
    // `failed` is final only after the join.
    for (auto& t : threads) t.join();
    if (failed) return state.SkipWithError("publish failed");
    delivered += counter.Wait();
  }
  // A total over all iterations: 3 full batches of 20000 give 60000.
  state.SetItemsProcessed(delivered);
  state.counters["delivered"] = delivered;
}

void BM_MQTT(benchmark::State& state) {
  config::MQTTSection cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = mosquitto().port();
  cfg.Order = state.range(0) != 0;
  auto client = NewMQTTClient(cfg, base::ProcessExecutor());
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  Counter counter;
  // Subscribing comes before publishing, because a QoS 0 message sent with no subscriber is not
  // kept for a later one.
  if (auto r = client->mq->Consume(Context(), {"bench", "mqtt"}, -1, counter.handler()); !r) {
    return state.SkipWithError(r.error().Text().c_str());
  }
  moveMessages(state, *client->mq, Context(), {"bench", "mqtt"}, counter, static_cast<int>(state.range(1)));
  // Called while `counter` still exists, as the registered handler holds a pointer to it.
  client->cleanup();
}
// Each iteration moves a whole batch, so the count is fixed at 3. Real time is used because the
// work happens mostly outside the calling thread.
BENCHMARK(BM_MQTT)
    ->ArgNames({"order", "publishers"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 4})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Rabbit(benchmark::State& state) {
  config::RabbitMQSection cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = rabbit().port();
  cfg.Username = cfg.Password = "guest";
  auto client = NewRabbitClient(cfg, base::ProcessExecutor());
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  // The same context goes to Consume and Publish, so both sides name the same queue and exchange.
  const Context ctx = WithExchange(WithQueue(Context(), "bench.queue"), "bench.exchange");
  Counter counter;
  if (auto r = client->mq->Consume(ctx, {"bench", "rabbit"}, -1, counter.handler()); !r) {
    return state.SkipWithError(r.error().Text().c_str());
  }
  moveMessages(state, *client->mq, ctx, {"bench", "rabbit"}, counter);
  client->cleanup();
}
BENCHMARK(BM_Rabbit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A missing file counts as empty, which lets callers poll before the subscriber has created it.
off_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// mosquitto_sub writes one line per message; it is subscribed once a probe
// message shows up in its output.
void BM_MosquittoCli(benchmark::State& state) {
  kestrune::testing::TempDir dir("kestrune-bench");
  const std::string port = std::to_string(mosquitto().port());
  std::string lines;
  for (int i = 0; i < g_messages; ++i) lines += kPayload + "\n";
  const std::string input = dir.WriteFile("messages", lines);
  const std::string out = dir.path() + "/received";
  int delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Output left by the previous iteration would otherwise pass for an arrived probe.
    std::remove(out.c_str());
    ChildProcess sub({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", "bench/cli"}, out);
    off_t probes = 0;
    while ((probes = fileSize(out)) == 0) {
      kestrune::testing::RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "bench/cli", "-m", "r"});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Probe lines are the baseline to subtract; one probe "r" plus its newline takes 2 bytes.
    probes = fileSize(out);
    state.ResumeTiming();
    kestrune::testing::RunCommand(
        {"sh", "-c", "mosquitto_pub -h 127.0.0.1 -p " + port + " -t bench/cli -l < " + input});
    // Each message takes 201 bytes with its newline, so 20000 messages after a 2-byte baseline
    // give 2 + 4020000 = 4020002.
    const off_t want = probes + static_cast<off_t>(lines.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fileSize(out) < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    delivered += static_cast<int>((fileSize(out) - probes) / static_cast<off_t>(kPayload.size() + 1));
    state.PauseTiming();
    sub.Stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(delivered);
  state.counters["delivered"] = delivered;
}
BENCHMARK(BM_MosquittoCli)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
}  // namespace kestrune::mq

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The prefix is 11 characters long, so "--messages=500" yields 500.
    if (arg.rfind("--messages=", 0) == 0) kestrune::mq::g_messages = std::stoi(arg.substr(11));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
