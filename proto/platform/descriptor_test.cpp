// The generated contracts checked against the platform's published tables:
// every message with its field numbers and types, every method path with its
// request and reply. A difference here is a wire incompatibility.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "proto/platform/files.h"

namespace kestrune::platform_proto {
namespace {
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using Table = std::map<std::string, std::string>;

// Messages as "number name type; ...", in the platform's own notation.
const Table kMessages = {
    {"api.TokenRequest", "1 ak string; 2 sk string"},
    {"api.TokenResponse", "1 tokenType string; 2 expiresAt int64; 3 accessToken string"},
    {"api.EmptyRequest", ""},
    {"api.QueryRequest", "1 query bytes"},
    {"api.GetOrDeleteRequest", "1 id string"},
    {"api.GetRequestName", "1 name string"},
    {"api.UpdateRequest", "1 id string; 2 data bytes"},
    {"api.CreateRequest", "1 data bytes"},
    {"api.Response", "1 status bool; 2 code int32; 3 info string; 4 detail string; 5 result bytes; 6 count int64"},
    {"core.GetDeviceRequest", "1 driver string; 2 group string"},
    {"core.GetRequestName", "1 name string"},
    {"core.QueryDataRequest", "1 table string; 2 query bytes"},
    {"core.GetOrDeleteDataRequest", "1 table string; 2 id string"},
    {"core.UpdateDataRequest", "1 table string; 2 id string; 3 data bytes"},
    {"core.MultiUpdateDataRequest", "1 table string; 2 query bytes; 3 data bytes"},
    {"core.CreateDataRequest", "1 table string; 2 data bytes"},
    {"core.LoginUserRequest", "1 token string"},
    {"core.UploadFileRequest", "1 data bytes"},
    {"core.DownloadFileResponse", "1 data bytes"},
    {"engine.RunRequest", "1 projectId string; 2 config string; 3 element bytes; 4 variables bytes"},
    {"engine.RunResponse", "1 job string"},
    {"engine.ResumeRequest", "1 projectId string; 2 jobId string; 3 elementId string; 4 variables bytes"},
    {"engine.FailRequest", "1 projectId string; 2 jobId string; 3 elementId string; 4 errorMessage string"},
    {"engine.HealthCheckRequest", "1 name string"},
    {"engine.HealthCheckResponse",
     "1 status enum engine.HealthCheckResponse.ServingStatus; 2 errors repeated engine.Error"},
    {"engine.Error", "1 code enum engine.Error.ErrorCode; 2 message string"},
    {"engine.FlowRequest",
     "1 projectId string; 2 flowId string; 3 job string; 4 elementId string; "
     "5 elementJob string; 6 config bytes"},
    {"engine.FlowResponse", "1 elementJob string; 2 status bool; 3 info string; 4 detail string; 5 result bytes"},
    {"warning.QueryWarningRequest", "1 query bytes; 2 archive string"},
    {"warning.GetOrDeleteWarningRequest", "1 id string; 2 archive string"},
    {"dataService.Request", "1 key string; 2 data bytes"},
    {"dataService.ProxyResponse",
     "1 status bool; 2 code int32; 3 info string; 4 detail string; 5 result bytes; "
     "6 count int64; 7 http_code int32; 8 headers bytes"},
};

// Each value reads "NAME number, NAME number", in the order describeMessage walks the enum, and is
// compared as one string, so spacing, order and commas all count. Both keys carry the enclosing
// message in their name because the enums are declared inside engine.HealthCheckResponse and
// engine.Error. A value added, renamed or renumbered in the .proto file has to be changed here as
// well.
const Table kEnums = {
    {"engine.HealthCheckResponse.ServingStatus", "UNKNOWN 0, SERVING 1, NOT_SERVING 2, SERVICE_UNKNOWN 3"},
    {"engine.Error.ErrorCode", "Schema 0, Start 1, Run 2, Write 3, BatchRun 4, Debug 5"},
};

// Method paths as the client sends them, "request -> reply".
const Table kMethods = {
    {"/core.AppService/GetToken", "api.TokenRequest -> api.Response"},
    {"/core.AppService/Query", "api.QueryRequest -> api.Response"},
    {"/core.AppService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.LogService/Create", "api.CreateRequest -> api.Response"},
    {"/core.LogService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.LogService/Query", "api.QueryRequest -> api.Response"},
    {"/core.UserService/Query", "api.QueryRequest -> api.Response"},
    {"/core.UserService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.UserService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.UserService/Update", "api.UpdateRequest -> api.Response"},
    {"/core.UserService/Replace", "api.UpdateRequest -> api.Response"},
    {"/core.UserService/Create", "api.CreateRequest -> api.Response"},
    {"/core.UserService/GetCurrentUserInfo", "core.LoginUserRequest -> api.Response"},
    {"/core.TableSchemaService/Query", "api.QueryRequest -> api.Response"},
    {"/core.TableSchemaService/QueryDeviceByDriverAndGroup", "core.GetDeviceRequest -> api.Response"},
    {"/core.TableSchemaService/QueryEmulator", "api.QueryRequest -> api.Response"},
    {"/core.TableSchemaService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.TableSchemaService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.TableSchemaService/Update", "api.UpdateRequest -> api.Response"},
    {"/core.TableSchemaService/Replace", "api.UpdateRequest -> api.Response"},
    {"/core.TableSchemaService/Create", "api.CreateRequest -> api.Response"},
    {"/core.TableSchemaService/StatsQuery", "api.QueryRequest -> api.Response"},
    {"/core.TableDataService/Query", "core.QueryDataRequest -> api.Response"},
    {"/core.TableDataService/QueryByTableId", "core.QueryDataRequest -> api.Response"},
    {"/core.TableDataService/DeleteMany", "core.QueryDataRequest -> api.Response"},
    {"/core.TableDataService/Get", "core.GetOrDeleteDataRequest -> api.Response"},
    {"/core.TableDataService/Delete", "core.GetOrDeleteDataRequest -> api.Response"},
    {"/core.TableDataService/FindTagByID", "core.GetOrDeleteDataRequest -> api.Response"},
    {"/core.TableDataService/Update", "core.UpdateDataRequest -> api.Response"},
    {"/core.TableDataService/Replace", "core.UpdateDataRequest -> api.Response"},
    {"/core.TableDataService/Create", "core.CreateDataRequest -> api.Response"},
    {"/core.TableDataService/CreateMany", "core.CreateDataRequest -> api.Response"},
    {"/core.TableDataService/FindTableDataDeptByDeptIDs", "api.CreateRequest -> api.Response"},
    {"/core.TableDataService/UpdateMany", "core.MultiUpdateDataRequest -> api.Response"},
    {"/core.TableDataService/GetWarningFilterIDs", "api.EmptyRequest -> api.Response"},
    {"/core.TableRecordService/Query", "api.QueryRequest -> api.Response"},
    {"/core.TableRecordService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.TableRecordService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.TableRecordService/Update", "api.UpdateRequest -> api.Response"},
    {"/core.TableRecordService/Replace", "api.UpdateRequest -> api.Response"},
    {"/core.TableRecordService/Create", "api.CreateRequest -> api.Response"},
    {"/core.MessageService/Create", "api.CreateRequest -> api.Response"},
    {"/core.MessageService/Query", "api.QueryRequest -> api.Response"},
    {"/core.DataQueryService/PostLatest", "api.CreateRequest -> api.Response"},
    {"/core.DataQueryService/GetQuery", "api.QueryRequest -> api.Response"},
    {"/core.DataQueryService/PostQuery", "api.CreateRequest -> api.Response"},
    {"/core.RoleService/Query", "api.QueryRequest -> api.Response"},
    {"/core.RoleService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.RoleService/AdminRoleCheck", "api.EmptyRequest -> api.Response"},
    {"/core.CatalogService/Query", "api.QueryRequest -> api.Response"},
    {"/core.CatalogService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.DeptService/Query", "api.QueryRequest -> api.Response"},
    {"/core.DeptService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.SettingService/Query", "api.QueryRequest -> api.Response"},
    {"/core.SystemVariableService/Query", "api.QueryRequest -> api.Response"},
    {"/core.SystemVariableService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.SystemVariableService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.SystemVariableService/Update", "api.UpdateRequest -> api.Response"},
    {"/core.SystemVariableService/Replace", "api.UpdateRequest -> api.Response"},
    {"/core.SystemVariableService/Create", "api.CreateRequest -> api.Response"},
    {"/core.BackupService/Query", "api.QueryRequest -> api.Response"},
    {"/core.BackupService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.BackupService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/core.BackupService/Update", "api.UpdateRequest -> api.Response"},
    {"/core.BackupService/Import", "api.QueryRequest -> api.Response"},
    {"/core.BackupService/Export", "api.QueryRequest -> api.Response"},
    {"/core.BackupService/Upload", "stream core.UploadFileRequest -> api.Response"},
    {"/core.BackupService/Download", "api.GetOrDeleteRequest -> stream core.DownloadFileResponse"},
    {"/spm.UserService/GetToken", "api.TokenRequest -> api.Response"},
    {"/spm.ProjectService/Query", "api.QueryRequest -> api.Response"},
    {"/spm.ProjectService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/spm.ProjectService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/spm.ProjectService/Update", "api.UpdateRequest -> api.Response"},
    {"/spm.ProjectService/Replace", "api.UpdateRequest -> api.Response"},
    {"/spm.ProjectService/Create", "api.CreateRequest -> api.Response"},
    {"/spm.SettingService/Query", "api.QueryRequest -> api.Response"},
    {"/engine.EngineService/Run", "engine.RunRequest -> engine.RunResponse"},
    {"/engine.EngineService/Resume", "engine.ResumeRequest -> google.protobuf.Empty"},
    {"/engine.EngineService/Fail", "engine.FailRequest -> google.protobuf.Empty"},
    {"/engine.PluginService/HealthCheck", "engine.HealthCheckRequest -> engine.HealthCheckResponse"},
    {"/engine.PluginService/Register", "stream engine.FlowResponse -> stream engine.FlowRequest"},
    {"/flow.FlowService/Query", "api.QueryRequest -> api.Response"},
    {"/flow.FlowService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/flow.FlowService/Update", "api.UpdateRequest -> api.Response"},
    {"/flow.FlowService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/flow.FlowService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/flow.FlowService/Replace", "api.UpdateRequest -> api.Response"},
    {"/flow.FlowTaskService/Create", "api.CreateRequest -> api.Response"},
    {"/flow.FlowTaskService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/flow.FlowTaskService/Query", "api.QueryRequest -> api.Response"},
    {"/flow.FlowTaskService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/flow.FlowTaskService/Update", "api.UpdateRequest -> api.Response"},
    {"/flow.FlowTaskService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/flow.FlowTaskService/Replace", "api.UpdateRequest -> api.Response"},
    {"/flow.FlowTriggerRecordService/Create", "api.CreateRequest -> api.Response"},
    {"/warning.WarnService/Query", "warning.QueryWarningRequest -> api.Response"},
    {"/warning.WarnService/Get", "warning.GetOrDeleteWarningRequest -> api.Response"},
    {"/warning.WarnService/Create", "api.CreateRequest -> api.Response"},
    {"/warning.WarnService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/warning.RuleService/Query", "api.QueryRequest -> api.Response"},
    {"/warning.RuleService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/warning.RuleService/Update", "api.UpdateRequest -> api.Response"},
    {"/warning.RuleService/Replace", "api.UpdateRequest -> api.Response"},
    {"/warning.RuleService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/report.ReportService/Query", "api.QueryRequest -> api.Response"},
    {"/report.ReportService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/report.ReportService/Create", "api.CreateRequest -> api.Response"},
    {"/report.ReportService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/report.ReportService/Update", "api.UpdateRequest -> api.Response"},
    {"/report.ReportService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/report.ReportService/Replace", "api.UpdateRequest -> api.Response"},
    {"/report.ReportCopyService/Query", "api.QueryRequest -> api.Response"},
    {"/report.ReportCopyService/BatchCreate", "api.CreateRequest -> api.Response"},
    {"/report.ReportCopyService/Update", "api.UpdateRequest -> api.Response"},
    {"/report.ReportCopyService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/report.ReportCopyService/Replace", "api.UpdateRequest -> api.Response"},
    {"/live.LiveService/Create", "api.CreateRequest -> api.Response"},
    {"/dataService.DataGroupService/Query", "api.QueryRequest -> api.Response"},
    {"/dataService.DataGroupService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/dataService.DataGroupService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/dataService.DataGroupService/Update", "api.UpdateRequest -> api.Response"},
    {"/dataService.DataGroupService/Replace", "api.UpdateRequest -> api.Response"},
    {"/dataService.DataGroupService/Create", "api.CreateRequest -> api.Response"},
    {"/dataService.DataGroupService/CreateMany", "api.CreateRequest -> api.Response"},
    {"/dataService.DataGroupService/DeleteMany", "api.QueryRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Query", "api.QueryRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Get", "api.GetOrDeleteRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Delete", "api.GetOrDeleteRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Update", "api.UpdateRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Replace", "api.UpdateRequest -> api.Response"},
    {"/dataService.DataInterfaceService/Create", "api.CreateRequest -> api.Response"},
    {"/dataService.DataInterfaceService/CreateMany", "api.CreateRequest -> api.Response"},
    {"/dataService.DataInterfaceService/DeleteMany", "api.QueryRequest -> api.Response"},
    {"/dataService.DataService/Proxy", "dataService.Request -> dataService.ProxyResponse"},
    {"/driver.DriverService/BatchCommand", "api.CreateRequest -> api.Response"},
    {"/driver.DriverService/ChangeCommand", "api.UpdateRequest -> api.Response"},
};

// Builds the type part of a field's text from the descriptor: an optional "repeated " and then the
// type. The errors field of engine.HealthCheckResponse gives "repeated " plus "engine.Error", and
// its status field gives "enum engine.HealthCheckResponse.ServingStatus". The result has to match
// the notation of kMessages character for character.
std::string typeOf(const FieldDescriptor& field) {
  std::string type;
  // The prefix is put in front in all three branches below. A map field would also show up as
  // repeated, since protobuf describes a map as a repeated field of a generated entry message.
  if (field.is_repeated()) type = "repeated ";
  // The switch is on the declared protobuf type, not the C++ one. string and bytes share a C++
  // type, and so do int32 and sint32, although the latter two are encoded differently; the
  // declared type keeps such pairs apart.
  switch (field.type()) {
    case FieldDescriptor::TYPE_MESSAGE:
      // The package is part of the name, so a field that moved from a message in one package to a
      // namesake in another still shows as a difference. No word such as "message" is put before
      // it.
      return type + field.message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      // The word "enum" marks a field that travels as a plain varint. Without it the text would
      // look the same as that of a message field, which is length-delimited on the wire.
      return type + "enum " + field.enum_type()->full_name();
    default:
      // Scalars take protobuf's own keyword, such as "int64", "bool" or "bytes", which is how
      // kMessages spells them.
      return type + field.type_name();
  }
}

// Adds one message to the tables, then its nested messages by recursion, then the enums declared
// in it. Both tables are only added to, never cleared, so a caller can pass the same pair for
// every message of every file and compare once at the end.
void describeMessage(const Descriptor& message, Table& messages, Table& enums) {
  std::string fields;
  // Fields come in the order they are declared in the .proto file, not sorted by number. Moving a
  // declaration therefore changes the text and fails the comparison, even where the numbers and so
  // the wire format stay the same.
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    // The separator goes before each field but the first, so the text has no trailing "; ". For
    // api.TokenRequest it grows from "1 ak string" to "1 ak string; 2 sk string", which is the
    // exact entry in kMessages.
    if (!fields.empty()) fields += "; ";
    fields += std::to_string(field.number()) + " " + field.name() + " " + typeOf(field);
  }
  // The entry is written even when there are no fields. That is how api.EmptyRequest comes out as
  // an empty string and stays distinct from a message that does not exist. The full name is the
  // key because short names repeat: api.GetRequestName and core.GetRequestName would otherwise
  // overwrite each other.
  messages[message.full_name()] = fields;
  // A nested message gets an entry of its own under "package.Outer.Inner". kMessages lists no such
  // name, so a nested type added to a contract, including the entry type generated for a map
  // field, is reported as not in the contract until it is listed.
  for (int i = 0; i < message.nested_type_count(); ++i) {
    describeMessage(*message.nested_type(i), messages, enums);
  }
  // An enum is recorded while its enclosing message is visited, under a name that includes that
  // message, such as engine.Error.ErrorCode. A field's type text names the enum but not its
  // values, so they need this second table to be checked.
  for (int i = 0; i < message.enum_type_count(); ++i) {
    const auto& type = *message.enum_type(i);
    std::string values;
    // Values follow their declaration order and are joined with ", " rather than the "; " used for
    // fields. ErrorCode starts as "Schema 0" and goes on to "Schema 0, Start 1". The short value
    // name is used, without the package or the enclosing message.
    for (int v = 0; v < type.value_count(); ++v) {
      if (!values.empty()) values += ", ";
      values += type.value(v)->name() + " " + std::to_string(type.value(v)->number());
    }
    enums[type.full_name()] = values;
  }
}

// Adds every method of every service in one file, keyed by the path gRPC puts in the request. A
// file without services adds nothing. As with the messages, the table is filled across files
// before it is compared.
void describeMethods(const FileDescriptor& file, Table& methods) {
  for (int s = 0; s < file.service_count(); ++s) {
    const auto& service = *file.service(s);
    for (int m = 0; m < service.method_count(); ++m) {
      const auto& method = *service.method(m);
      // The service name includes its package, which gives "/core.SettingService/Query" and
      // "/spm.SettingService/Query" separate entries. With the short name the second would replace
      // the first.
      std::string path = "/" + service.full_name() + "/" + method.name();
      // Each side gets its own "stream " mark, because a client that calls a streaming method as a
      // unary one, or the reverse, does not fit the server even if the message types agree.
      // BackupService/Upload is marked on the request only, Download on the reply only, and
      // PluginService/Register on both.
      methods[path] = std::string(method.client_streaming() ? "stream " : "") + method.input_type()->full_name() +
                      " -> " + (method.server_streaming() ? "stream " : "") + method.output_type()->full_name();
    }
  }
}

// Reports differences key by key, so a failure names the message or method.
void expectSameTable(const Table& got, const Table& want, const std::string& what) {
  // First pass: everything expected must be there with the same text. The checks are non-fatal, so
  // one run lists all differences instead of stopping at the first.
  for (const auto& [key, value] : want) {
    // A missing key is told apart from a differing value, which matters for api.EmptyRequest: its
    // expected text is empty, so a lookup that fell back to an empty string would let its absence
    // pass.
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << what << " missing: " << key;
    } else {
      EXPECT_EQ(it->second, value) << what << ": " << key;
    }
  }
  // Second pass, for what the first cannot see: keys that only the generated side has. A renamed
  // message is thus reported twice, once as missing under its old name and once as not in the
  // contract under its new one.
  for (const auto& [key, value] : got) {
    EXPECT_TRUE(want.contains(key)) << what << " not in the contract: " << key;
  }
}

// Checks the list that the other two tests walk. A file dropped from Files() is named here
// directly, whereas in the other tests it would appear as a run of missing messages or methods.
TEST(PlatformContractTest, FilesAreRegisteredWithTheirNames) {
  std::vector<std::string> names;
  for (const FileDescriptor* file : Files()) {
    // This has to be the fatal ASSERT form: it leaves the test on a null descriptor, before the
    // next line dereferences it. An EXPECT would record the failure and carry on into the null
    // pointer.
    ASSERT_NE(file, nullptr);
    names.push_back(file->name());
  }
  // The vectors are compared in order, so the sequence returned by Files() counts too. Each name
  // is the path the .proto file was registered under, folder included. The parentheses around the
  // expected vector are needed, since the preprocessor would otherwise take the commas inside the
  // braces as separators between macro arguments.
  EXPECT_EQ(names, (std::vector<std::string>{"api/api.proto", "core/core.proto", "spm/spm.proto", "flow/flow.proto",
                                             "engine/engine.proto", "warning/warning.proto", "report/report.proto",
                                             "live/live.proto", "dataService/ds.proto", "driver/driver.proto"}));
}

// Gathers all files into one pair of tables before comparing. The expected tables span every
// package, so a comparison per file would report the messages of all the others as missing.
TEST(PlatformContractTest, MessagesMatchTheContract) {
  Table messages, enums;
  for (const FileDescriptor* file : Files()) {
    // The syntax is checked separately because the field texts do not show it. It affects the wire
    // as well: proto3 packs repeated numeric fields by default and proto2 does not.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << file->name();
    // Only top-level messages are listed by the file; describeMessage reaches the nested ones
    // itself.
    for (int i = 0; i < file->message_type_count(); ++i) {
      describeMessage(*file->message_type(i), messages, enums);
    }
  }
  // The last argument is the word that opens each failure line, so a message and an enum can be
  // told apart in the output.
  expectSameTable(messages, kMessages, "message");
  expectSameTable(enums, kEnums, "enum");
}

// Covers names, request and reply types and streaming of each method in one comparison. A method
// added to a service has to be entered in kMethods too, or the second pass of expectSameTable
// fails on it.
TEST(PlatformContractTest, MethodPathsMatchTheContract) {
  Table methods;
  for (const FileDescriptor* file : Files()) describeMethods(*file, methods);
  expectSameTable(methods, kMethods, "method");
}
}  // namespace
}  // namespace kestrune::platform_proto
