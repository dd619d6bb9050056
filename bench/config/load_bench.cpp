// Loading costs: the first pass over a typical configuration file (read, merge,
// snapshot, store, decode) and the decode of a stored tree alone.
//   cmake --build build --target config_bench && build/bench/config/config_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "src/config/decode.h"
#include "src/config/scan.h"
#include "src/config/store.h"

namespace kestrune::config {
namespace {
// Times ScanFile from a file on disk to a filled AppConfig, then Decode from a tree already in
// memory. Both benchmarks write this document to the same path and go through the store behind
// Settings(), so each resets it before scanning.
constexpr char kConfig[] = R"yaml(App:
  ServerName: kestrune
  RunMode: release
  Etcd: {Endpoints: ["ENC(aDE6MQ==)", "h2:2"], DialTimeout: 5}
  Log: {Level: 4, Format: json, Output: file, OutputFile: logs/app.log, RotationTime: 60}
  Redis: {Type: cluster, Addrs: "r1:1,r2:2,r3:3", Password: "ENC(c2VjcmV0)", PoolSize: 32}
  Server: {Metadata: {zone: a}, HTTP: {Host: 0.0.0.0, Port: 8080, Timeout: 30}}
  API: {type: project, projectId: p1, ak: a, sk: s, timeout: 60, services: {spm: {metadata: {v: "1"}}}}
  MQ: {MQType: MQTT, MQTT: {Host: 127.0.0.1, Port: 1883, KeepAlive: 60}}
  TSDB: {Influx2: {Addr: x, UseGZip: true, MaxRetries: 3}}
  Pprof: {Enable: true, Port: 6060}
)yaml";

std::string writeConfig() {
  const std::string path = "/tmp/kestrune_config_bench.yaml";
  // The temporary stream dies at the end of this statement, which flushes and closes the file
  // before anyone opens the path.
  std::ofstream(path) << kConfig;
  return path;
}

void BM_ScanFile(benchmark::State& state) {
  const std::string path = writeConfig();
  for (auto _ : state) {
    // Inside the timed loop, so no pass finds settings left by the one before; its cost is part of
    // the figure.
    Settings().Reset();
    AppConfig conf;
    if (!ScanFile(path, conf)) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(conf);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ScanFile);

void BM_DecodeStore(benchmark::State& state) {
  const std::string path = writeConfig();
  Settings().Reset();
  AppConfig seed;
  // Run for its side effect of filling the store; seed is not read again. After an error the loop
  // below makes no passes, but the file is still removed.
  if (!ScanFile(path, seed)) state.SkipWithError("scan failed");
  // Taken once, outside the loop, so that fetching the tree is not timed.
  const Tree tree = Settings().All();
  for (auto _ : state) {
    AppConfig conf;
    if (!Decode(tree, conf)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(conf);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_DecodeStore);
}  // namespace
}  // namespace kestrune::config

BENCHMARK_MAIN();
