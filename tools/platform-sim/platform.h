// The simulated platform: one state (records, tokens, scripts, call and run
// records) behind any number of gRPC servers. Serve() is what each server
// calls per request; the rest is for tests and the program. Thread-safe.
//
// A call is answered in this order, as the platform's own middleware would:
//   0. a method the gate holds waits for its release (answer_gate.h);
//   1. unknown method: UNIMPLEMENTED;
//   2. no valid token in "authorization" (the token methods excepted): UNAUTHENTICATED;
//   3. no "x-request-project" where the platform needs one: INVALID_ARGUMENT
//      (spm needs none; the flow engine needs it present, empty allowed; every
//      other service needs it non-empty);
//   4. a scripted reply for the method, if any;
//   5. the built-in answer from the seed (behaviours.h), else UNIMPLEMENTED.
// Every call is recorded with what it was answered, refused ones included.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "tools/platform-sim/answer_gate.h"
#include "tools/platform-sim/backup_files.h"
#include "tools/platform-sim/reply.h"
#include "tools/platform-sim/runs.h"
#include "tools/platform-sim/store.h"
#include "tools/platform-sim/tokens.h"

namespace kestrune::platformsim {
using Metadata = std::multimap<std::string, std::string>;
// The first value of `key` in gRPC metadata or HTTP headers (lower-case keys).
std::optional<std::string> FindHeader(const Metadata& metadata, std::string_view key);

struct PlatformOptions {
  std::vector<Credential> credentials;  // accepted besides the seed's
  std::chrono::seconds token_ttl{7200};
  Clock now;              // Unix seconds; the system clock when empty
  LinePrinter print_run;  // one line per flow run; nothing printed when empty
  size_t max_kept = 0;    // calls and runs kept, oldest dropped first; 0: all
};

struct Call {
  std::string method;      // "/spm.ProjectService/Query"
  std::string instance;    // id of the server that took it
  Metadata metadata;       // keys lower-case, as gRPC delivers them
  nlohmann::json request;  // MessageToJson of the request; null when it did not decode
  Reply reply;             // what it was answered

  // The first value of a metadata key, or nullopt.
  std::optional<std::string> Header(std::string_view key) const;
};

class Platform {
 public:
  explicit Platform(Store store, PlatformOptions options = {});

  struct Outcome {
    grpc::Status status;
    std::string reply;                   // the encoded reply message when status is OK
    std::chrono::milliseconds after{0};  // when the answer leaves, counted from the call (Reply::after)
  };
  Outcome Serve(std::string_view method, Metadata metadata, const std::string& request, std::string_view instance);

  // Which sides of `method` are streamed (both false for an unknown method).
  struct Streaming {
    bool client = false, server = false;
    bool Any() const { return client || server; }
  };
  static Streaming StreamingOf(std::string_view method);
  // A call with a streamed side, answered in the order above: `requests` are
  // all request messages of a client stream (the one of a server stream);
  // `replies` the reply messages in order. The recorded request is the list
  // of messages for a client stream. Built-in: the backup Upload and Download.
  struct StreamOutcome {
    grpc::Status status;
    std::vector<std::string> replies;
  };
  StreamOutcome ServeStream(std::string_view method, Metadata metadata, const std::vector<std::string>& requests,
                            std::string_view instance);

  // Answers the next `times` calls of `method` with `reply` (0: every call
  // until cleared). Scripts of one method are used in the order given.
  // Refuses an unknown method and a reply that does not fit its reply type.
  [[nodiscard]] Result<void> Script(std::string_view method, Reply reply, int times = 0);
  // Scripts from JSON {method: reply, or [reply, ...] each used once} (Reply::FromJson).
  [[nodiscard]] Result<void> ScriptFromJson(const nlohmann::json& scripts);
  void ClearScripts();

  // Adds a call served elsewhere (the HTTP side) to the call log.
  void Record(Call call);
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view method) const;
  void ClearCalls();
  std::vector<FlowRun> Runs() const { return runs_.Runs(); }
  const RunLog& runs() const { return runs_; }
  // A busy engine: runs of `flow` are recorded at once and answered after `delay`.
  void DelayRunAnswers(const std::string& flow, std::chrono::milliseconds delay) { runs_.DelayAnswers(flow, delay); }
  Store& store() { return store_; }
  TokenIssuer& tokens() { return tokens_; }
  BackupFiles& backups() { return backups_; }
  // Holds the unary answers of chosen methods (a slow service).
  AnswerGate& gate() { return gate_; }

 private:
  struct Scripted {
    Reply reply;
    int remaining;  // -1: until cleared
  };
  Reply decide(std::string_view method, const Metadata& metadata, const nlohmann::json& request);
  // The refusal of steps 2 and 3, if any.
  std::optional<Reply> refuse(std::string_view method, const Metadata& metadata) const;
  StreamAnswer answerStream(std::string_view method, const Metadata& metadata,
                            const std::vector<std::string>& requests);
  std::optional<Reply> takeScript(std::string_view method);

  Store store_;
  TokenIssuer tokens_;
  RunLog runs_;
  BackupFiles backups_;
  AnswerGate gate_;

  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, std::deque<Scripted>, std::less<>> scripts_;
  std::deque<Call> calls_;
  const size_t max_kept_;
};
}  // namespace kestrune::platformsim
