/*
 * Runs one platform call from a description: an Op names the service, method, request kind, checks
 * and error texts, and Call carries them out. Call tests the arguments, encodes query and data as
 * JSON, gets the connection, fills the protobuf request, invokes it and decodes the reply into the
 * caller's destination. The first step to fail ends the call, and its error text depends on the
 * step and on the Op's form, shape and flags. A new request kind has to be entered in buildRequest
 * and, if it carries a query or data, in the functions that sort the kinds.
 */
#include "src/apiclient/call_path.h"

#include "core/core.pb.h"
#include "src/apiclient/client.h"
#include "src/apiclient/errors.h"
#include "src/base/json.h"
#include "warning/warning.pb.h"

namespace kestrune::apiclient {
namespace {
using Message = google::protobuf::Message;
using namespace opflag;

// Call encodes args.query only for these kinds; a kind left out would reach buildRequest with an
// empty query string, without an error.
bool takesQuery(Request r) {
  return r == Request::kQuery || r == Request::kDataQuery || r == Request::kDataMultiUpdate ||
         r == Request::kQueryAsData || r == Request::kWarnQuery;
}

bool takesUpdateData(Request r) {
  return r == Request::kUpdate || r == Request::kDataUpdate || r == Request::kDataMultiUpdate;
}

bool takesData(Request r) { return takesUpdateData(r) || r == Request::kCreate || r == Request::kDataCreate; }

// The failure of `check`, or an empty error when it passes.
Error failedCheck(Check check, const Args& a) {
  // A JSON null counts as absent like a null pointer, while an empty object or array passes.
  const bool absent = a.data == nullptr || a.data->is_null();
  switch (check) {
    case Check::Id:
      return a.id.empty() ? Plain("id为空") : Error();
    case Check::Update:
      return absent ? Plain("更新数据为空") : Error();
    case Check::Create:
      return absent ? Plain("插入数据为空") : Error();
    case Check::Table:
      return a.table.empty() ? Plain("表为空") : Error();
    case Check::RecordId:
      return a.table.empty() ? Plain("记录id为空") : Error();
    case Check::AssetId:
      return a.id.empty() ? Plain("资产id为空") : Error();
    case Check::GroupId:
      return a.group.empty() ? Plain("groupId is empty") : Error();
    case Check::Token:
      return a.token.empty() ? Plain("token is empty") : Error();
    case Check::TokenAuth:
      return a.token.empty() ? Plain("无Token认证信息") : Error();
  }
  return Error();
}

Error dataFailure(const Op& op, const Error& cause) {
  // The wording depends on whether the kind updates or creates, except for MarshalDetail, which is
  // the one form that passes the cause on.
  const bool update = takesUpdateData(op.request);
  switch (op.form) {
    case Form::Serial:
      return Plain(update ? "序列化更新数据为空" : "序列化插入数据为空");
    case Form::MarshalDetail:
      return Plainf("marshal 更新数据错误,%s", cause);
    case Form::Marshal:
    case Form::NoForm:
      break;
  }
  return Plain(update ? "marshal 更新数据为空" : "marshal 插入数据为空");
}

std::unique_ptr<Message> buildRequest(Request kind, const Args& a, const std::string& query, const std::string& data) {
  const std::string table(a.table), id(a.id);
  switch (kind) {
    case Request::kQuery: {
      auto m = std::make_unique<api::QueryRequest>();
      m->set_query(query);
      return m;
    }
    case Request::kGetOrDelete: {
      auto m = std::make_unique<api::GetOrDeleteRequest>();
      m->set_id(id);
      return m;
    }
    case Request::kUpdate: {
      auto m = std::make_unique<api::UpdateRequest>();
      m->set_id(id);
      m->set_data(data);
      return m;
    }
    case Request::kCreate: {
      auto m = std::make_unique<api::CreateRequest>();
      m->set_data(data);
      return m;
    }
    case Request::kEmpty:
      return std::make_unique<api::EmptyRequest>();
    case Request::kDataQuery: {
      auto m = std::make_unique<core::QueryDataRequest>();
      m->set_table(table);
      m->set_query(query);
      return m;
    }
    case Request::kDataGetOrDelete: {
      auto m = std::make_unique<core::GetOrDeleteDataRequest>();
      m->set_table(table);
      m->set_id(id);
      return m;
    }
    case Request::kDataUpdate: {
      auto m = std::make_unique<core::UpdateDataRequest>();
      m->set_table(table);
      m->set_id(id);
      m->set_data(data);
      return m;
    }
    case Request::kDataCreate: {
      auto m = std::make_unique<core::CreateDataRequest>();
      m->set_table(table);
      m->set_data(data);
      return m;
    }
    case Request::kDataMultiUpdate: {
      auto m = std::make_unique<core::MultiUpdateDataRequest>();
      m->set_table(table);
      m->set_query(query);
      m->set_data(data);
      return m;
    }
    case Request::kQueryAsData: {
      auto m = std::make_unique<api::CreateRequest>();
      m->set_data(query);
      return m;
    }
    case Request::kLogin:
      return std::make_unique<core::LoginUserRequest>();
    case Request::kDevice: {
      auto m = std::make_unique<core::GetDeviceRequest>();
      m->set_driver(std::string(a.driver));
      m->set_group(std::string(a.group));
      return m;
    }
    case Request::kWarnQuery: {
      auto m = std::make_unique<warning::QueryWarningRequest>();
      m->set_query(query);
      m->set_archive(std::string(a.archive));
      return m;
    }
    case Request::kWarnGet: {
      auto m = std::make_unique<warning::GetOrDeleteWarningRequest>();
      m->set_id(id);
      m->set_archive(std::string(a.archive));
      return m;
    }
  }
  // Call dereferences the result, so each Request value needs a case above.
  return nullptr;
}

// An absent query (QueryEmulator) leaves `out` empty.
Result<void> encodeQuery(const Args& a, std::string& out) {
  if (a.query == nullptr) return {};
  auto bytes = EncodeJson(*a.query);
  if (!bytes) return Unexpected(Plainf("序列化查询参数为空, %s", bytes.error()));
  out = std::move(*bytes);
  return {};
}
}  // namespace

Result<std::string> EncodeJson(const nlohmann::json& value) {
  try {
    // dump throws on a string that is not valid UTF-8; the catch turns this into a failed result.
    return value.dump();
  } catch (const std::exception& e) {
    return Unexpected(Error::New(e.what()));
  }
}

Result<void> DecodeInto(const std::string& bytes, const Destination& result) {
  // A reply without result bytes has nothing to decode.
  if (result.Empty() || bytes.empty()) return {};
  // A destination that takes text decodes the raw bytes itself, so they are not parsed as JSON
  // here first.
  if (result.TakesText()) {
    if (auto ok = result.DecodeText(bytes); !ok) return Unexpected(Plainf("解析请求结果错误, %s", ok.error()));
    return {};
  }
  auto j = base::ParseJson(bytes, "platform reply");
  if (!j) return Unexpected(Plainf("解析请求结果错误, %s", j.error()));
  if (auto ok = result.Decode(std::move(*j)); !ok) return Unexpected(Plainf("解析请求结果错误, %s", ok.error()));
  return {};
}

MD ProjectHeader(std::string_view projectId, MD extra) {
  // Assigned after the caller's extra pairs came in, so a project id given there under the same
  // name is overwritten.
  extra["x-request-project"] = projectId.empty() ? "default" : std::string(projectId);
  return extra;
}

Result<std::shared_ptr<Conn>> StubOf(ServiceClient& service) {
  auto conn = service.Stub();
  if (!conn) return Unexpected(Plainf("获取客户端错误,%s", conn.error()));
  return conn;
}

Result<Reply> Call(Client& client, const Op& op, const Context& ctx, const Args& args) {
  // Checks run in the Op's order and the first failure is returned, so the order decides the
  // message when several arguments are missing.
  for (int i = 0; i < op.checks.count; ++i) {
    if (Error err = failedCheck(op.checks.items[i], args)) return Unexpected(err);
  }
  // StubFirst matters when both steps would fail: without it a query that cannot be encoded is
  // reported before the connection is tried, with it the connection error comes first.
  const bool query_first = takesQuery(op.request) && !(op.flags & StubFirst);
  std::string query, data;
  if (query_first) {
    if (auto ok = encodeQuery(args, query); !ok) return Unexpected(ok.error());
  }
  auto conn = (client.*op.service)->Stub();
  if (!conn) return Unexpected(Plainf(op.flags & SpmStub ? "获取客户端错误, %s" : "获取客户端错误,%s", conn.error()));
  if (takesQuery(op.request) && !query_first) {
    if (auto ok = encodeQuery(args, query); !ok) return Unexpected(ok.error());
  }
  if (takesData(op.request)) {
    // Without data the text "null" is sent; an Op that must not do so needs an Update or Create
    // check.
    auto bytes = EncodeJson(args.data ? *args.data : nlohmann::json());
    if (!bytes) return Unexpected(dataFailure(op, bytes.error()));
    data = std::move(*bytes);
  }
  // With kNone the caller's own outgoing metadata goes through untouched; otherwise GetGrpcContext
  // replaces it, leaving only the project header and args.extra in the context.
  const Context call_ctx =
      op.header == Header::kNone ? ctx : GetGrpcContext(ctx, ProjectHeader(args.projectId, args.extra));
  auto request = buildRequest(op.request, args, query, data);
  api::Response reply;
  if (auto ok = (*conn)->Invoke(call_ctx, op.method, *request, &reply); !ok) {
    return Unexpected(Plainf(op.flags & CommaCallError ? ", %s" : "请求错误, %s", ok.error()));
  }
  // Invoke succeeded here, so the platform answered and refused: the failure is shaped from its
  // reply, not from a transport error.
  if (!reply.status()) return Unexpected(op.shape == Shape::A ? ShapeA(&reply) : ShapeB(&reply));
  if (!(op.flags & NoDecode)) {
    if (auto ok = DecodeInto(reply.result(), args.result); !ok) return Unexpected(ok.error());
  }
  // The result bytes are moved out last, after DecodeInto has read them. With NoDecode they are
  // the only form in which the caller gets the result.
  return Reply{std::move(*reply.mutable_result()), reply.count()};
}
}  // namespace kestrune::apiclient
