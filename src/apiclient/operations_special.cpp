// The operations with signatures of their own. Each is still one Op of the
// call path; only the arguments it is given differ.
#include "src/apiclient/call_path.h"
#include "src/apiclient/client.h"
#include "src/logger/logger.h"

namespace kestrune::apiclient {
namespace {
using enum Check;
using enum Form;
using enum Shape;
using namespace opflag;
// Header is not in the using-enum list above, so its one value used here gets a short name. The
// rows below share it, which is why the members below fill in .projectId.
constexpr auto kProject = Header::kProject;

// clang-format off
constexpr Op kGetCurrentUserInfo = {"GetCurrentUserInfo", Request::kLogin, kProject, &Client::CoreClient, "/core.UserService/GetCurrentUserInfo", A, NoForm, {Token}, None};
// GroupId is the only check, so an empty group is refused with "groupId is empty" while an empty
// driver id goes through.
constexpr Op kQueryTableSchemaDeviceByDriverAndGroup = {"QueryTableSchemaDeviceByDriverAndGroup", Request::kDevice, kProject, &Client::CoreClient, "/core.TableSchemaService/QueryDeviceByDriverAndGroup", A, NoForm, {GroupId}, None};
constexpr Op kQueryEmulator = {"QueryEmulator", Request::kQuery, kProject, &Client::CoreClient, "/core.TableSchemaService/QueryEmulator", A, NoForm, {}, None};
// Table is the only check. Absent update data is not refused here, unlike in UpdateTableData, and
// the call goes on to the stub.
constexpr Op kUpdateManyTableData = {"UpdateManyTableData", Request::kDataMultiUpdate, kProject, &Client::CoreClient, "/core.TableDataService/UpdateMany", A, Marshal, {Table}, None};
// StubFirst puts the connection before the encoding of the ids. On a client that cannot connect,
// ids that cannot be encoded therefore show as the connect failure.
constexpr Op kFindTableDataDeptByDeptIDs = {"FindTableDataDeptByDeptIDs", Request::kQueryAsData, kProject, &Client::CoreClient, "/core.TableDataService/FindTableDataDeptByDeptIDs", A, NoForm, {}, StubFirst};
// TokenAuth and Token both refuse an empty token but word it differently: "无Token认证信息" here,
// "token is empty" for kGetCurrentUserInfo.
constexpr Op kGetWarningFilterIDs = {"GetWarningFilterIDs", Request::kEmpty, kProject, &Client::CoreClient, "/core.TableDataService/GetWarningFilterIDs", A, NoForm, {TokenAuth}, None};
constexpr Op kAdminRoleCheck = {"AdminRoleCheck", Request::kEmpty, kProject, &Client::CoreClient, "/core.RoleService/AdminRoleCheck", A, NoForm, {TokenAuth}, None};
constexpr Op kGetBackup = {"GetBackup", Request::kGetOrDelete, kProject, &Client::CoreClient, "/core.BackupService/Get", A, NoForm, {Id}, None};
// No token check: an empty token is sent as it is. The warning rows use shape B where the core
// rows use A.
constexpr Op kQueryWarn = {"QueryWarn", Request::kWarnQuery, kProject, &Client::WarningClient, "/warning.WarnService/Query", B, NoForm, {}, None};
constexpr Op kGetWarn = {"GetWarn", Request::kWarnGet, kProject, &Client::WarningClient, "/warning.WarnService/Get", B, NoForm, {Id}, None};
// clang-format on

MD authorization(std::string_view token) { return {{"Authorization", std::string(token)}}; }

// A byte list as the platform's logs print one: "[123 34 ...]".
std::string byteList(const std::string& bytes) {
  // "AB" gives "[65 66]" and an empty string gives "[]".
  std::string out = "[";
  // Read as unsigned char so that bytes above 127 print as 128 to 255; a signed char would print
  // 0xE6 as -26 instead of 230.
  for (unsigned char c : bytes) {
    // Only the opening bracket is there before the first byte, so the size test puts spaces
    // between numbers and none at the front.
    if (out.size() > 1) out += ' ';
    out += std::to_string(c);
  }
  return out + "]";
}
}  // namespace

// The token is passed twice: as .token, which the row's check looks at, and as Authorization
// metadata, unchanged and without a scheme word in front.
Result<void> Client::GetCurrentUserInfo(const Context& ctx, std::string_view projectId, std::string_view token,
                                        Destination result) {
  return AsVoid(
      Call(*this, kGetCurrentUserInfo, ctx,
           {.projectId = projectId, .result = std::move(result), .token = token, .extra = authorization(token)}));
}

Result<void> Client::QueryTableSchemaDeviceByDriverAndGroup(const Context& ctx, std::string_view projectId,
                                                            std::string_view driverId, std::string_view groupId,
                                                            Destination result) {
  return AsVoid(Call(*this, kQueryTableSchemaDeviceByDriverAndGroup, ctx,
                     {.projectId = projectId, .result = std::move(result), .driver = driverId, .group = groupId}));
}

Result<void> Client::QueryEmulator(const Context& ctx, std::string_view projectId, Destination result) {
  return AsVoid(Call(*this, kQueryEmulator, ctx, {.projectId = projectId, .result = std::move(result)}));
}

Result<void> Client::UpdateManyTableData(const Context& ctx, std::string_view projectId, std::string_view tableName,
                                         const nlohmann::json& query, const nlohmann::json& updateData,
                                         Destination result) {
  // Query and data go in by address, and the caller's objects outlive the call. Designated
  // initialisers must keep the order in which the argument struct declares its fields, so they
  // cannot be rearranged freely.
  return AsVoid(Call(
      *this, kUpdateManyTableData, ctx,
      {.projectId = projectId, .table = tableName, .query = &query, .data = &updateData, .result = std::move(result)}));
}

Result<void> Client::FindTableDataDeptByDeptIDs(const Context& ctx, std::string_view projectId,
                                                const std::vector<std::string>& ids, Destination result) {
  // A named local because .query takes an address. The ids become an array of strings, {"a", "b"}
  // giving ["a","b"], and an empty vector gives [] rather than null. Text that is not UTF-8 is
  // accepted here and fails only when encoded.
  const nlohmann::json list = ids;
  return AsVoid(Call(*this, kFindTableDataDeptByDeptIDs, ctx,
                     {.projectId = projectId, .query = &list, .result = std::move(result)}));
}

Result<void> Client::GetWarningFilterIDs(const Context& ctx, std::string_view projectId, std::string_view token,
                                         Destination result) {
  return AsVoid(
      Call(*this, kGetWarningFilterIDs, ctx,
           {.projectId = projectId, .result = std::move(result), .token = token, .extra = authorization(token)}));
}

Result<void> Client::AdminRoleCheck(const Context& ctx, std::string_view projectId, std::string_view token,
                                    Destination result) {
  return AsVoid(
      Call(*this, kAdminRoleCheck, ctx,
           {.projectId = projectId, .result = std::move(result), .token = token, .extra = authorization(token)}));
}

Result<std::string> Client::GetBackup(const Context& ctx, std::string_view projectId, std::string_view id,
                                      Destination result) {
  // Fetched undecoded, so the raw bytes are logged even when they do not decode.
  auto bytes = AsBytes(Call(*this, kGetBackup, ctx, {.projectId = projectId, .id = id}));
  // A failed call leaves before the log line, so only bytes that really arrived are logged.
  if (!bytes) return bytes;
  logger::Infof("res.GetResult():%+v", byteList(*bytes));
  // A decoding failure replaces the bytes with an error, so the caller gets one or the other.
  // Without a destination nothing is decoded, and bytes that are not JSON still come back.
  if (auto ok = DecodeInto(*bytes, result); !ok) return Unexpected(ok.error());
  return bytes;
}

// Token and archive are neighbouring string_views, so swapping them still compiles. The token goes
// only into the metadata, not into .token, and the returned number is the reply's count, not the
// number of decoded rows.
Result<int64_t> Client::QueryWarn(const Context& ctx, std::string_view projectId, std::string_view token,
                                  std::string_view archive, const nlohmann::json& query, Destination result) {
  return AsCount(Call(*this, kQueryWarn, ctx,
                      {.projectId = projectId,
                       .query = &query,
                       .result = std::move(result),
                       .archive = archive,
                       .extra = authorization(token)}));
}

// Here archive comes before id in the parameters. Only the id is checked, and no token is taken.
Result<std::string> Client::GetWarn(const Context& ctx, std::string_view projectId, std::string_view archive,
                                    std::string_view id, Destination result) {
  return AsBytes(
      Call(*this, kGetWarn, ctx, {.projectId = projectId, .id = id, .result = std::move(result), .archive = archive}));
}
}  // namespace kestrune::apiclient
