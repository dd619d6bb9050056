// platform-sim: the simulated platform as a program. Serves the platform's gRPC
// methods from a seed file on loopback ports, one server per instance, prints
// one line per flow run, and writes its discovery records to a file.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <sstream>

#include "tools/platform-sim/etcd_registrar.h"
#include "tools/platform-sim/platform.h"
#include "tools/platform-sim/registry.h"
#include "tools/platform-sim/seed_reload.h"
#include "tools/platform-sim/server.h"

namespace {
using namespace kestrune;
using namespace kestrune::platformsim;

// Command-line values with their defaults. Ports and instances are matched by position, and either
// list may be shorter than the other.
struct Flags {
  std::string seed, script, registry_out, etcd_endpoint, version = "v1.0.0", ak, sk;
  std::vector<int> ports;
  std::vector<std::string> instances;
  int token_ttl = 7200;
};

// "env=prod,zone=a" -> {env: prod, zone: a}; "" -> no metadata.
Result<std::map<std::string, std::string>> parseMetadata(const std::string& text) {
  std::map<std::string, std::string> out;
  std::stringstream in(text);
  std::string pair;
  while (std::getline(in, pair, ',')) {
    // Empty pieces are skipped, so "a=1,,b=2" and a trailing comma are accepted.
    if (pair.empty()) continue;
    // Splits at the first equals sign, so a value may contain more of them: "k=a=b" gives k the
    // value "a=b". An empty value is allowed, an empty key is not.
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      return Unexpected(Errorf("instance metadata %s: want key=value pairs", text));
    }
    // A repeated key keeps its last value.
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

// Flushed line by line, because stdout is buffered when it goes to a pipe or file and a waiting
// reader would not see the line in time.
void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Builds the platform from the seed, or from an empty store when no seed is given. Scripted
// replies are loaded last, since they go into the finished platform; a failure at any step is
// returned and no platform is left.
Result<std::unique_ptr<Platform>> newPlatform(const Flags& flags) {
  auto store = flags.seed.empty() ? Store::FromJson(nlohmann::json::object()) : Store::FromFile(flags.seed);
  if (!store) return Unexpected(store.error());
  PlatformOptions options;
  // A secret key given without an access key is ignored.
  if (!flags.ak.empty()) options.credentials.push_back({flags.ak, flags.sk});
  options.token_ttl = std::chrono::seconds(flags.token_ttl);
  options.print_run = printLine;
  // A long demo must not grow without end; tests of the program read the log instead.
  options.max_kept = 10000;
  auto platform = std::make_unique<Platform>(std::move(*store), std::move(options));
  if (!flags.script.empty()) {
    auto scripts = ReadJsonFile(flags.script);
    if (!scripts) return Unexpected(scripts.error());
    if (auto ok = platform->ScriptFromJson(*scripts); !ok) return Unexpected(ok.error());
  }
  return platform;
}

// Runs the simulator until it is told to stop, and returns the exit code: 2 when the seed, script
// or instance metadata is refused, 1 when etcd, a server or the registration fails, 0 after a
// normal stop.
int run(const Flags& flags) {
  auto platform = newPlatform(flags);
  if (!platform) {
    std::fprintf(stderr, "platform-sim: %s\n", platform.error().Text().c_str());
    return 2;
  }
  // The file and etcd can both be in use; with neither flag the list is empty and the loops over
  // it do nothing.
  std::vector<std::unique_ptr<Registrar>> registrars;
  if (!flags.registry_out.empty()) registrars.push_back(std::make_unique<FileRegistrar>(flags.registry_out));
  if (!flags.etcd_endpoint.empty()) {
    etcd::Config etcd_cfg;
    etcd_cfg.Endpoints = {flags.etcd_endpoint};
    etcd_cfg.DialTimeout = 5;
    auto client = etcd::NewConn(etcd_cfg, base::ProcessExecutor());
    if (!client) {
      std::fprintf(stderr, "platform-sim: etcd %s: %s\n", flags.etcd_endpoint.c_str(), client.error().Text().c_str());
      return 1;
    }
    registrars.push_back(std::make_unique<EtcdRegistrar>(std::move(*client)));
  }

  // The longer list decides, with at least one instance. Two ports and no instances start two
  // servers with empty metadata; three instances and one port start three, the second and third on
  // free ports.
  const size_t count = std::max({flags.instances.size(), flags.ports.size(), size_t{1}});
  std::vector<std::unique_ptr<SimServer>> servers;
  std::vector<InstanceRecord> records;
  for (size_t i = 0; i < count; ++i) {
    auto metadata = parseMetadata(i < flags.instances.size() ? flags.instances[i] : "");
    if (!metadata) {
      std::fprintf(stderr, "platform-sim: %s\n", metadata.error().Text().c_str());
      return 2;
    }
    ServerOptions options;
    options.port = i < flags.ports.size() ? flags.ports[i] : 0;
    options.metadata = std::move(*metadata);
    // All instances are given the same platform. It is declared before the server list and
    // therefore destroyed after it.
    auto server = SimServer::Start(**platform, std::move(options));
    if (!server) {
      std::fprintf(stderr, "platform-sim: %s\n", server.error().Text().c_str());
      return 1;
    }
    auto mine = InstanceRecords((*server)->Info(flags.version));
    // One server may contribute several records. They are kept because the same list is needed to
    // deregister at the end.
    records.insert(records.end(), mine.begin(), mine.end());
    printLine(fmt::format("platform-sim {} listening on {} http {} metadata {}", (*server)->id(), (*server)->address(),
                          (*server)->http_address(), nlohmann::json((*server)->metadata()).dump()));
    servers.push_back(std::move(*server));
  }
  // Done only after the last server has started, so that no discovery record is published for an
  // instance that later fails to start.
  for (auto& registrar : registrars) {
    if (auto ok = Register(*registrar, records); !ok) {
      std::fprintf(stderr, "platform-sim: %s\n", ok.error().Text().c_str());
      return 1;
    }
  }

  // The same three signals that main blocks; sigwait needs them blocked to collect them reliably.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  int received = 0;
  // SIGHUP adds what the seed file gained meanwhile: flows added at run time.
  while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
    // Without a seed file there is nothing to read again, so SIGHUP is consumed and the wait goes
    // on. SIGINT or SIGTERM ends the loop.
    if (!flags.seed.empty()) printLine(ReloadSeed((*platform)->store(), flags.seed));
  }
  // Records are removed before the servers stop, so clients are not directed to an address that no
  // longer answers. Errors are ignored because the program is ending anyway.
  for (auto& registrar : registrars) std::ignore = Deregister(*registrar, records);
  for (auto& server : servers) server->Shutdown();
  printLine("platform-sim stopped");
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  // Blocked before any gRPC thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Threads inherit the mask of the thread that creates them, so this covers those started later.
  // Unblocked, each of these signals would end the process by default, without the cleanup in run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Flags flags;
  CLI::App app{
      "Simulated platform: serves the platform's gRPC methods from a seed file.\n"
      "Control: POST /sim/latest on an instance's http address, body {\"project\", \"tableId\", \"id\",\n"
      "\"tagId\", \"off\": true|false, \"value\": N}, switches a data point off or on (no token)."};
  // The file check makes a missing seed a usage error, reported while parsing and before anything
  // is started.
  app.add_option("--seed", flags.seed, "seed file (JSON): projects, records, credentials")->check(CLI::ExistingFile);
  app.add_option("--port", flags.ports, "port of each instance, in order (0 or none: a free one)");
  app.add_option("--instance", flags.instances, "one instance with this metadata, \"key=value,...\" (repeat for more)");
  app.add_option("--ak", flags.ak, "access key accepted besides the seed's credentials");
  app.add_option("--sk", flags.sk, "secret key of --ak");
  app.add_option("--token-ttl", flags.token_ttl, "token lifetime in seconds")->check(CLI::PositiveNumber);
  app.add_option("--script", flags.script, "scripted replies (JSON: {method: reply | [reply, ...]})")
      ->check(CLI::ExistingFile);
  app.add_option("--registry-out", flags.registry_out, "write the instances' discovery records to this JSON file");
  app.add_option("--etcd", flags.etcd_endpoint, "also register the instances in this etcd (host:port)");
  app.add_option("--service-version", flags.version, "version written into the discovery records");
  // On a bad option or a help request this macro prints the text and returns from main, so run
  // sees only flags that passed their checks.
  CLI11_PARSE(app, argc, argv);
  return run(flags);
}
