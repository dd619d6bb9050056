// The one call path of the platform operations: argument checks, stub,
// serialisation, metadata, one unary call, reply judgement, decoding. Each
// operation is a constant Op (what it is) plus the Args of one call.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "api/api.pb.h"
#include "src/apiclient/apicontext.h"
#include "src/apiclient/destination.h"
#include "src/apiclient/service.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::apiclient {
class Client;

// The request message an operation sends, filled from its Args.
enum class Request {
  kQuery,            // api.QueryRequest {query}
  kGetOrDelete,      // api.GetOrDeleteRequest {id}
  kUpdate,           // api.UpdateRequest {id, data}
  kCreate,           // api.CreateRequest {data}
  kEmpty,            // api.EmptyRequest
  kDataQuery,        // core.QueryDataRequest {table, query}
  kDataGetOrDelete,  // core.GetOrDeleteDataRequest {table, id}
  kDataUpdate,       // core.UpdateDataRequest {table, id, data}
  kDataCreate,       // core.CreateDataRequest {table, data}
  kDataMultiUpdate,  // core.MultiUpdateDataRequest {table, query, data}
  kQueryAsData,      // api.CreateRequest {data: the serialised query}
  kLogin,            // core.LoginUserRequest {} (the token travels as metadata)
  kDevice,           // core.GetDeviceRequest {driver, group}
  kWarnQuery,        // warning.QueryWarningRequest {query, archive}
  kWarnGet,          // warning.GetOrDeleteWarningRequest {id, archive}
};

// Whose project the call metadata names.
enum class Header {
  kProject,  // "x-request-project": projectId, or "default" when empty
  kNone,     // the caller's context unchanged (the project service)
};

// How a missing or unsuccessful reply is reported (errors.h).
enum class Shape { A, B };

// The text of a data serialisation failure.
enum class Form {
  NoForm,         // the operation serialises no data
  Marshal,        // "marshal 插入数据为空" / "marshal 更新数据为空"
  Serial,         // "序列化插入数据为空" / "序列化更新数据为空"
  MarshalDetail,  // "marshal 更新数据错误,%s" with the encoder's error
};

// Argument checks, each failing with its own text, run in the order listed.
enum class Check {
  Id,         // empty id: "id为空"
  Update,     // absent data: "更新数据为空"
  Create,     // absent data: "插入数据为空"
  Table,      // empty table: "表为空"
  RecordId,   // empty table: "记录id为空"
  AssetId,    // empty id: "资产id为空"
  GroupId,    // empty group: "groupId is empty"
  Token,      // empty token: "token is empty"
  TokenAuth,  // empty token: "无Token认证信息"
};

// Step and text variations, combined with "|".
namespace opflag {
enum Flags : unsigned {
  None = 0,
  StubFirst = 1,       // get the stub before serialising the query
  SpmStub = 2,         // stub failure "获取客户端错误, %s" (a blank after the comma)
  NoDecode = 4,        // the reply's result is not decoded
  CommaCallError = 8,  // call failure ", %s" instead of "请求错误, %s"
};
}  // namespace opflag

// Up to three checks, in order.
struct Checks {
  constexpr Checks() = default;
  constexpr Checks(std::initializer_list<Check> list) {
    for (Check c : list) items[count++] = c;
  }
  std::array<Check, 3> items{};
  int count = 0;
};

struct Op {
  const char* name;
  Request request;
  Header header;
  std::shared_ptr<ServiceClient> Client::*service;
  const char* method;  // "/core.TableDataService/Query"
  Shape shape;
  Form form;
  Checks checks;
  unsigned flags;
};

// The arguments of one call; which ones are read depends on the Op.
struct Args {
  std::string_view projectId{}, table{}, id{};
  const nlohmann::json* query = nullptr;  // serialised as JSON
  const nlohmann::json* data = nullptr;   // createData / updateData; null json: absent
  Destination result{};                   // empty: not decoded
  std::string_view archive{}, driver{}, group{}, token{};
  MD extra{};  // metadata beside the project header ("authorization", "password", "id")
};

// What a successful call hands back.
struct Reply {
  std::string result;  // the reply's result bytes
  int64_t count = 0;
};

// Runs `op` with `args`. Every failure is a ResponseError (errors.h).
[[nodiscard]] Result<Reply> Call(Client& client, const Op& op, const Context& ctx, const Args& args);

// JSON text of `value`; fails on text that is not UTF-8.
[[nodiscard]] Result<std::string> EncodeJson(const nlohmann::json& value);
// Decodes `bytes` into `result`; nothing to do for an empty destination or
// empty bytes. Error: "解析请求结果错误, %s".
[[nodiscard]] Result<void> DecodeInto(const std::string& bytes, const Destination& result);
// {"x-request-project": projectId, or "default"} plus `extra`.
MD ProjectHeader(std::string_view projectId, MD extra = {});
// The stub of `service`. Error: "获取客户端错误,%s".
[[nodiscard]] Result<std::shared_ptr<Conn>> StubOf(ServiceClient& service);

// Result converters, one per return type of the operation kinds.
inline Result<void> AsVoid(Result<Reply> r) {
  if (!r) return Unexpected(r.error());
  return {};
}
inline Result<int64_t> AsCount(Result<Reply> r) {
  if (!r) return Unexpected(r.error());
  return r->count;
}
inline Result<std::string> AsBytes(Result<Reply> r) {
  if (!r) return Unexpected(r.error());
  return std::move(r->result);
}
}  // namespace kestrune::apiclient
