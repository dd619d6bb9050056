// The flow engine's operations. Their request messages are their own and
// their replies carry no status; the project header is `projectId` unchanged.
#include <google/protobuf/empty.pb.h>

#include "engine/engine.pb.h"
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"

namespace kestrune::apiclient {
namespace {
// The blocking path of Run, Resume and Fail. A failure to get the connection is returned
// unchanged; a failed call gets the prefix, with its cause kept on the chain so that Is still
// finds ErrNoToken. `reply` is to be read only on success.
template <class Req, class Resp>
Result<void> engineCall(Client& client, const Context& ctx, std::string_view projectId, const std::string& method,
                        const Req& request, Resp* reply) {
  auto conn = StubOf(*client.FlowEngineClient);
  if (!conn) return Unexpected(conn.error());
  auto call = GetGrpcContext(ctx, {{"x-request-project", std::string(projectId)}});
  if (auto ok = (*conn)->Invoke(call, method, request, reply); !ok) {
    return Unexpected(PlainWrap("流程执行错误,%w", ok.error()));
  }
  return {};
}

// Run before a connection is asked for, so variables that cannot be encoded fail without one. The
// error keeps only the text of its cause.
Result<std::string> encodeVariables(const nlohmann::json& variables) {
  auto vars = EncodeJson(variables);
  if (!vars) return Unexpected(Plainf("序列化变量错误,%s", vars.error()));
  return vars;
}
}  // namespace

// The project goes out twice, in the message and in the x-request-project header that engineCall
// adds. Of the reply only the job is passed on.
Result<RunResponse> Client::Run(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                                std::string_view elementB, const nlohmann::json& variables) {
  auto vars = encodeVariables(variables);
  if (!vars) return Unexpected(vars.error());
  engine::RunRequest request;
  request.set_projectid(std::string(projectId));
  request.set_config(std::string(flowConfig));
  request.set_element(std::string(elementB));
  request.set_variables(*vars);
  engine::RunResponse reply;
  if (auto ok = engineCall(*this, ctx, projectId, "/engine.EngineService/Run", request, &reply); !ok) {
    return Unexpected(ok.error());
  }
  return RunResponse{reply.job()};
}

// Run without waiting for the reply. `done` must be callable: if encoding or the connection fails,
// it runs on the caller's thread before this returns; otherwise the outcome of the call reaches it
// through the completion callback. The texts and variables are copied into the request, so the
// caller need not keep them.
void Client::RunAsync(const Context& ctx, std::string_view projectId, std::string_view flowConfig,
                      std::string_view elementB, const nlohmann::json& variables,
                      std::function<void(Result<RunResponse>)> done) {
  auto vars = encodeVariables(variables);
  if (!vars) return done(Unexpected(vars.error()));
  auto conn = StubOf(*FlowEngineClient);
  if (!conn) return done(Unexpected(conn.error()));
  // What the call reads until it completes; it keeps the connection too.
  struct InFlight {
    std::shared_ptr<Conn> conn;
    engine::RunRequest request;
    engine::RunResponse reply;
  };
  // On the heap and shared, because the request and reply must stay at the same address after this
  // function has returned.
  auto call = std::make_shared<InFlight>();
  call->conn = std::move(*conn);
  call->request.set_projectid(std::string(projectId));
  call->request.set_config(std::string(flowConfig));
  call->request.set_element(std::string(elementB));
  call->request.set_variables(std::move(*vars));
  auto grpc_ctx = GetGrpcContext(ctx, {{"x-request-project", std::string(projectId)}});
  Conn& via = *call->conn;
  // The callback's copy of `call` keeps the request, reply and connection alive until it is
  // released; without it they would go when this function returns.
  via.InvokeAsync(grpc_ctx, "/engine.EngineService/Run", call->request, &call->reply,
                  [call, done = std::move(done)](Result<void> ok) mutable {
                    // The same wrapping as in engineCall, so both forms of Run report a failed
                    // call alike. The reply is read only after this test.
                    if (!ok) return done(Unexpected(PlainWrap("流程执行错误,%w", ok.error())));
                    done(RunResponse{call->reply.job()});
                  });
}

// The reply is an Empty message, so success says only that the call itself returned without error.
Result<void> Client::Resume(const Context& ctx, std::string_view projectId, std::string_view jobId,
                            std::string_view elementId, const nlohmann::json& variables) {
  auto vars = encodeVariables(variables);
  if (!vars) return Unexpected(vars.error());
  engine::ResumeRequest request;
  request.set_projectid(std::string(projectId));
  request.set_jobid(std::string(jobId));
  request.set_elementid(std::string(elementId));
  request.set_variables(*vars);
  google::protobuf::Empty reply;
  return engineCall(*this, ctx, projectId, "/engine.EngineService/Resume", request, &reply);
}

// Has no variables, so nothing is encoded first and the first possible failure is the connection.
// The returned error is about delivering this request; errMessage is merely its content.
Result<void> Client::Fail(const Context& ctx, std::string_view projectId, std::string_view jobId,
                          std::string_view elementId, std::string_view errMessage) {
  engine::FailRequest request;
  request.set_projectid(std::string(projectId));
  request.set_jobid(std::string(jobId));
  request.set_elementid(std::string(elementId));
  request.set_errormessage(std::string(errMessage));
  google::protobuf::Empty reply;
  return engineCall(*this, ctx, projectId, "/engine.EngineService/Fail", request, &reply);
}
}  // namespace kestrune::apiclient
