/*
 * Answers simulated gRPC calls that arrive as a method path, metadata and serialized bytes. A
 * unary call is resolved in the generated descriptor pool, decoded to JSON, answered by a refusal,
 * a script or a built-in behaviour, and encoded into the method's reply type. A streamed call goes
 * through the same refusal and script steps but ends in the backup handlers. Both paths finish by
 * logging the call with its final reply. Scripts and the call log share one mutex, held for short
 * queue operations and not while a behaviour runs or a reply is encoded.
 */
#include "tools/platform-sim/platform.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/platform/files.h"
#include "tools/platform-sim/behaviours.h"
#include "tools/platform-sim/message_json.h"

namespace kestrune::platformsim {
namespace {
using google::protobuf::MethodDescriptor;
using nlohmann::json;

// "/pkg.Service/Method" as the pool names it: "pkg.Service.Method".
const MethodDescriptor* findMethod(std::string_view path) {
  // The size test comes first so that path[0] is not read from an empty view.
  if (path.size() < 2 || path[0] != '/') return nullptr;
  std::string name(path.substr(1));
  // The last slash separates service and method: "spm.UserService/GetToken" becomes
  // "spm.UserService.GetToken". A path whose one slash is the leading one has no service part and
  // is treated as unknown.
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return nullptr;
  name[slash] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

// The factory keeps the prototype; the caller owns the fresh message from New(). The type must
// belong to the generated pool, as the descriptors from findMethod do.
std::unique_ptr<google::protobuf::Message> newMessage(const google::protobuf::Descriptor* type) {
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

// Fails when the reply's JSON does not fit the method's output type. Script() uses the same
// function as a trial run, so a misfit shows up when it is scripted.
[[nodiscard]] Result<std::string> encode(const MethodDescriptor& method, const Reply& reply) {
  auto message = newMessage(method.output_type());
  if (auto ok = JsonToMessage(reply.message, *message); !ok) return Unexpected(ok.error());
  return message->SerializeAsString();
}

std::vector<Credential> allCredentials(const Store& store, std::vector<Credential> extra) {
  for (Credential& c : store.Credentials()) extra.push_back(std::move(c));
  return extra;
}

// These two calls are how a caller gets its first token, so refuse() skips the token check for
// them. The project rule still applies: the core one needs a non-empty project, the spm one needs
// none.
bool isTokenMethod(std::string_view method) {
  return method == "/spm.UserService/GetToken" || method == "/core.AppService/GetToken";
}

enum class ProjectRule { kNone, kPresent, kNonEmpty };

// The dot in each prefix keeps a longer package name from matching. Whatever matches neither
// prefix gets the strictest rule, so a new service needs a line here when it is more lenient.
ProjectRule projectRule(std::string_view method) {
  if (method.starts_with("/spm.")) return ProjectRule::kNone;
  if (method.starts_with("/engine.")) return ProjectRule::kPresent;
  return ProjectRule::kNonEmpty;
}

}  // namespace

// The match is case-sensitive. A key with an empty value gives an empty string and not nullopt,
// which refuse() needs to tell a missing project from an empty one.
std::optional<std::string> FindHeader(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(std::string(key));
  if (it == metadata.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Call::Header(std::string_view key) const { return FindHeader(metadata, key); }

// allCredentials reads store_, so store_ must stay declared before tokens_ in the class:
// declaration order, not this list, decides which is built first.
Platform::Platform(Store store, PlatformOptions options)
    : store_(std::move(store)),
      tokens_(allCredentials(store_, std::move(options.credentials)), options.token_ttl, std::move(options.now)),
      runs_(std::move(options.print_run), options.max_kept),
      max_kept_(options.max_kept) {
  // Registers every contract file in the generated pool before the first lookup.
  (void)platform_proto::Files();
}

Platform::Outcome Platform::Serve(std::string_view method, Metadata metadata, const std::string& request,
                                  std::string_view instance) {
  // A held call waits here before it is looked up or recorded, so Calls() does not show it until
  // it has been released and answered.
  gate_.Pass(method);
  Call call{std::string(method), std::string(instance), std::move(metadata), nullptr, {}};
  const MethodDescriptor* descriptor = findMethod(method);
  if (descriptor == nullptr) {
    call.reply = Reply::RpcError(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + std::string(method));
  } else if (descriptor->client_streaming() || descriptor->server_streaming()) {
    call.reply = Reply::RpcError(grpc::StatusCode::UNIMPLEMENTED, "streaming methods are not simulated");
  } else if (auto message = newMessage(descriptor->input_type()); !message->ParseFromString(request)) {
    // Decoding comes before the token check in decide(), so undecodable bytes get this error even
    // when the call carries no token.
    call.reply = Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT,
                                 "request does not decode as " + descriptor->input_type()->full_name());
  } else {
    call.request = MessageToJson(*message);
    call.reply = decide(method, call.metadata, call.request);
  }

  // The delay is handed on, not waited for here; holding the answer back is left to the caller.
  Outcome outcome{call.reply.Status(), "", call.reply.after};
  if (!call.reply.IsError()) {
    // The descriptor cannot be null here, because an unknown method has already produced an error
    // reply.
    auto bytes = encode(*descriptor, call.reply);
    if (bytes) {
      outcome.reply = std::move(*bytes);
    } else {
      // The outcome was built from the earlier reply, so its status must be set again. Changing
      // call.reply as well makes the log show what was really sent.
      call.reply = Reply::RpcError(grpc::StatusCode::INTERNAL, "reply does not encode: " + bytes.error().Text());
      outcome.status = call.reply.Status();
    }
  }
  Record(std::move(call));
  return outcome;
}

Platform::Streaming Platform::StreamingOf(std::string_view method) {
  const MethodDescriptor* descriptor = findMethod(method);
  if (descriptor == nullptr) return {};
  return {descriptor->client_streaming(), descriptor->server_streaming()};
}

Platform::StreamOutcome Platform::ServeStream(std::string_view method, Metadata metadata,
                                              const std::vector<std::string>& requests, std::string_view instance) {
  Call call{std::string(method), std::string(instance), std::move(metadata), nullptr, {}};
  const MethodDescriptor* descriptor = findMethod(method);
  json messages = json::array();
  // Stops at the first message that does not decode, and the shorter list then marks the failure:
  // with three requests and a bad second one, messages holds 1, which differs from 3.
  for (const std::string& bytes : requests) {
    if (descriptor == nullptr) break;
    auto message = newMessage(descriptor->input_type());
    if (!message->ParseFromString(bytes)) break;
    messages.push_back(MessageToJson(*message));
  }
  StreamAnswer answer;
  if (descriptor == nullptr) {
    answer.reply = Reply::RpcError(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + std::string(method));
  } else if (messages.size() != requests.size()) {
    answer.reply = Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT,
                                   "request does not decode as " + descriptor->input_type()->full_name());
  } else {
    if (descriptor->client_streaming()) {
      call.request = messages;
    } else if (!messages.empty()) {
      // A server stream is logged as its one message, not as a list. Without any message the
      // recorded request stays null.
      call.request = messages[0];
    }
    answer = answerStream(method, call.metadata, requests);
  }
  StreamOutcome outcome{answer.reply.Status(), {}};
  // Messages from a backup handler are already encoded and are passed on as they are. A refusal or
  // script leaves them unset, so a scripted success becomes exactly one encoded reply message.
  if (answer.messages) {
    outcome.replies = std::move(*answer.messages);
  } else if (!answer.reply.IsError()) {
    auto bytes = encode(*descriptor, answer.reply);
    if (bytes) {
      outcome.replies.push_back(std::move(*bytes));
    } else {
      answer.reply = Reply::RpcError(grpc::StatusCode::INTERNAL, "reply does not encode: " + bytes.error().Text());
      outcome.status = answer.reply.Status();
    }
  }
  call.reply = std::move(answer.reply);
  Record(std::move(call));
  return outcome;
}

StreamAnswer Platform::answerStream(std::string_view method, const Metadata& metadata,
                                    const std::vector<std::string>& requests) {
  if (auto refused = refuse(method, metadata)) return {*refused, std::nullopt};
  if (auto scripted = takeScript(method)) return {*scripted, std::nullopt};
  if (method == "/core.BackupService/Upload") return backups_.Upload(requests);
  if (method == "/core.BackupService/Download" && requests.size() == 1) return backups_.Download(requests[0]);
  return {Reply::RpcError(grpc::StatusCode::UNIMPLEMENTED, "no built-in answer for " + std::string(method)),
          std::nullopt};
}

void Platform::Record(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  // Each call adds one entry, so one drop keeps the limit: with max_kept_ 2, the third record
  // pushes out the first.
  if (max_kept_ > 0 && calls_.size() > max_kept_) calls_.pop_front();
}

// The token is checked before the project, so a call that lacks both is UNAUTHENTICATED. Returns
// nullopt when the call may go on.
std::optional<Reply> Platform::refuse(std::string_view method, const Metadata& metadata) const {
  if (!isTokenMethod(method)) {
    auto token = FindHeader(metadata, "authorization");
    if (!token || token->empty()) {
      return Reply::RpcError(grpc::StatusCode::UNAUTHENTICATED, "missing authorization token");
    }
    if (!tokens_.Valid(*token)) {
      return Reply::RpcError(grpc::StatusCode::UNAUTHENTICATED, "invalid or expired token");
    }
  }
  const ProjectRule rule = projectRule(method);
  const auto project = FindHeader(metadata, "x-request-project");
  if (rule != ProjectRule::kNone && !project) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "missing x-request-project metadata");
  }
  // The project has a value here, since a missing one has already returned under this rule.
  if (rule == ProjectRule::kNonEmpty && project->empty()) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "empty x-request-project metadata");
  }
  return std::nullopt;
}

Reply Platform::decide(std::string_view method, const Metadata& metadata, const json& request) {
  // Refusing before takeScript() means that a refused call does not use up a scripted reply.
  if (auto refused = refuse(method, metadata)) return *refused;
  if (auto scripted = takeScript(method)) return *scripted;
  const Behaviour* behaviour = FindBehaviour(method);
  if (behaviour == nullptr) {
    return Reply::RpcError(grpc::StatusCode::UNIMPLEMENTED,
                           "no built-in answer for " + std::string(method) + "; script one");
  }
  World world{store_, tokens_, runs_};
  const std::string project_id = FindHeader(metadata, "x-request-project").value_or("");
  return (*behaviour)(world, Request{project_id, request});
}

std::optional<Reply> Platform::takeScript(std::string_view method) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Scripted& next = it->second.front();
  // The reply is copied before pop_front(), which destroys the entry that next refers to.
  Reply reply = next.reply;
  // A count of 2 goes to 1 and then 0, so the second call removes the entry. An entry with -1 is
  // not counted down and hides those queued behind it until ClearScripts().
  if (next.remaining > 0 && --next.remaining == 0) it->second.pop_front();
  return reply;
}

Result<void> Platform::Script(std::string_view method, Reply reply, int times) {
  const MethodDescriptor* descriptor = findMethod(method);
  if (descriptor == nullptr) return Unexpected(Errorf("script: unknown method %s", method));
  if (times < 0) return Unexpected(Errorf("script %s: times must not be negative", method));
  if (!reply.IsError()) {
    if (auto bytes = encode(*descriptor, reply); !bytes) {
      return Unexpected(Errorf("script %s: %s", method, bytes.error()));
    }
  }
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].push_back({std::move(reply), times == 0 ? -1 : times});
  return {};
}

// Entries take effect one by one, so those before a refused entry stay scripted.
Result<void> Platform::ScriptFromJson(const json& scripts) {
  if (!scripts.is_object()) return Unexpected(Error::New("scripts: want an object of method paths"));
  for (const auto& [method, spec] : scripts.items()) {
    const bool list = spec.is_array();
    // A lone reply is wrapped in a list to share the loop. List items get times 1, a lone reply 0,
    // which lasts until cleared; an empty list scripts nothing.
    for (const json& one : list ? spec : json::array({spec})) {
      auto reply = Reply::FromJson(one);
      if (!reply) return Unexpected(Errorf("script %s: %s", method, reply.error()));
      if (auto ok = Script(method, std::move(*reply), list ? 1 : 0); !ok) return ok;
    }
  }
  return {};
}

void Platform::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

// Returns copies made under the lock, so the caller can read them while servers go on recording.
std::vector<Call> Platform::Calls() const {
  std::lock_guard lock(mu_);
  return {calls_.begin(), calls_.end()};
}

std::vector<Call> Platform::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

void Platform::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}
}  // namespace kestrune::platformsim
