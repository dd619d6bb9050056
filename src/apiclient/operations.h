// The operation kinds of the platform API client: per kind, its signature
// (KESTRUNE_SIG_<kind>), its request message and project header
// (KESTRUNE_REQ_<kind>), the Args it passes to the call path
// (KESTRUNE_ARGS_<kind>) and its return converter (KESTRUNE_RET_<kind>).
// operations.inc names one kind per operation; client.h expands it into
// declarations, operations.cpp into definitions.
#pragma once

// Arguments shared by every kind.
#define KESTRUNE_P_ const Context &ctx, std::string_view projectId
// The spm kinds take no project: their Args leave projectId at its default and their Op says
// Header::kNone.
#define KESTRUNE_P_SPM_ const Context& ctx

// The parameter names are part of the contract: KESTRUNE_ARGS_<kind> expands inside the function
// body and refers to ctx's neighbours projectId, query, id, tableName, updateData, createData and
// result by name. Renaming one here means renaming it there.
#define KESTRUNE_SIG_query(Name) Result<void> Name(KESTRUNE_P_, const nlohmann::json& query, Destination result)
// Same request and Args as query; only the return converter differs, giving the count besides the
// decoded result.
#define KESTRUNE_SIG_counted(Name) Result<int64_t> Name(KESTRUNE_P_, const nlohmann::json& query, Destination result)
// Returns the bytes of the result as well as filling the destination parameter's Args field.
#define KESTRUNE_SIG_get(Name) Result<std::string> Name(KESTRUNE_P_, std::string_view id, Destination result)
#define KESTRUNE_SIG_delete(Name) Result<void> Name(KESTRUNE_P_, std::string_view id, Destination result)
#define KESTRUNE_SIG_update(Name) \
  Result<void> Name(KESTRUNE_P_, std::string_view id, const nlohmann::json& updateData, Destination result)
// Has no id parameter, unlike update: the record is described by createData alone.
#define KESTRUNE_SIG_create(Name) Result<void> Name(KESTRUNE_P_, const nlohmann::json& createData, Destination result)
// The table kinds add a table name and use the kData request messages; otherwise they mirror the
// five plain kinds.
#define KESTRUNE_SIG_table_query(Name) \
  Result<void> Name(KESTRUNE_P_, std::string_view tableName, const nlohmann::json& query, Destination result)
#define KESTRUNE_SIG_table_get(Name) \
  Result<std::string> Name(KESTRUNE_P_, std::string_view tableName, std::string_view id, Destination result)
#define KESTRUNE_SIG_table_delete(Name) \
  Result<void> Name(KESTRUNE_P_, std::string_view tableName, std::string_view id, Destination result)
#define KESTRUNE_SIG_table_update(Name)                                                                             \
  Result<void> Name(KESTRUNE_P_, std::string_view tableName, std::string_view id, const nlohmann::json& updateData, \
                    Destination result)
#define KESTRUNE_SIG_table_create(Name) \
  Result<void> Name(KESTRUNE_P_, std::string_view tableName, const nlohmann::json& createData, Destination result)
#define KESTRUNE_SIG_spm_query(Name) Result<void> Name(KESTRUNE_P_SPM_, const nlohmann::json& query, Destination result)
#define KESTRUNE_SIG_spm_get(Name) Result<std::string> Name(KESTRUNE_P_SPM_, std::string_view id, Destination result)
#define KESTRUNE_SIG_spm_delete(Name) Result<void> Name(KESTRUNE_P_SPM_, std::string_view id, Destination result)
#define KESTRUNE_SIG_spm_update(Name) \
  Result<void> Name(KESTRUNE_P_SPM_, std::string_view id, const nlohmann::json& updateData, Destination result)
#define KESTRUNE_SIG_spm_create(Name) \
  Result<void> Name(KESTRUNE_P_SPM_, const nlohmann::json& createData, Destination result)
// The result bytes as text, nothing decoded.
#define KESTRUNE_SIG_query_text(Name) Result<std::string> Name(KESTRUNE_P_, const nlohmann::json& query)
// Like query_text, takes no Destination, so the returned string is the caller's only access to the
// result.
#define KESTRUNE_SIG_create_text(Name) Result<std::string> Name(KESTRUNE_P_, const nlohmann::json& createData)
// The reply's count, nothing decoded.
#define KESTRUNE_SIG_create_count(Name) Result<int64_t> Name(KESTRUNE_P_, const nlohmann::json& createData)
// Selects by a query instead of one id, and so is sent as Request::kQuery, unlike the other delete
// kinds.
#define KESTRUNE_SIG_delete_many(Name) Result<int64_t> Name(KESTRUNE_P_, const nlohmann::json& query)
// No destination.
#define KESTRUNE_SIG_data_update(Name) \
  Result<void> Name(KESTRUNE_P_, std::string_view id, const nlohmann::json& updateData)
// Takes no table name in spite of its prefix: data_update and data_delete use the plain messages,
// not the kData ones of the table kinds.
#define KESTRUNE_SIG_data_delete(Name) Result<void> Name(KESTRUNE_P_, std::string_view id)

// Each of these expands to two initializers in the middle of an Op, the request message and then
// the project header. The order and the number matter: the service, method and later fields follow
// by position.
#define KESTRUNE_REQ_query Request::kQuery, Header::kProject
#define KESTRUNE_REQ_counted Request::kQuery, Header::kProject
#define KESTRUNE_REQ_get Request::kGetOrDelete, Header::kProject
#define KESTRUNE_REQ_delete Request::kGetOrDelete, Header::kProject
#define KESTRUNE_REQ_update Request::kUpdate, Header::kProject
#define KESTRUNE_REQ_create Request::kCreate, Header::kProject
// The kData messages go with the Args that set .table.
#define KESTRUNE_REQ_table_query Request::kDataQuery, Header::kProject
#define KESTRUNE_REQ_table_get Request::kDataGetOrDelete, Header::kProject
#define KESTRUNE_REQ_table_delete Request::kDataGetOrDelete, Header::kProject
#define KESTRUNE_REQ_table_update Request::kDataUpdate, Header::kProject
#define KESTRUNE_REQ_table_create Request::kDataCreate, Header::kProject
// Same messages as the plain kinds; only the header choice differs.
#define KESTRUNE_REQ_spm_query Request::kQuery, Header::kNone
#define KESTRUNE_REQ_spm_get Request::kGetOrDelete, Header::kNone
#define KESTRUNE_REQ_spm_delete Request::kGetOrDelete, Header::kNone
#define KESTRUNE_REQ_spm_update Request::kUpdate, Header::kNone
#define KESTRUNE_REQ_spm_create Request::kCreate, Header::kNone
#define KESTRUNE_REQ_query_text Request::kQuery, Header::kProject
#define KESTRUNE_REQ_create_text Request::kCreate, Header::kProject
#define KESTRUNE_REQ_create_count Request::kCreate, Header::kProject
#define KESTRUNE_REQ_delete_many Request::kQuery, Header::kProject
// kUpdate, not kDataUpdate: this kind has no table to name.
#define KESTRUNE_REQ_data_update Request::kUpdate, Header::kProject
#define KESTRUNE_REQ_data_delete Request::kGetOrDelete, Header::kProject

// Designated initializers must follow the member order of Args, here projectId, table, id, then
// query or data, then result. Members left out take their defaults. The query and data are passed
// as pointers to the caller's objects, which outlive the call because the generated function
// returns only after Call does.
#define KESTRUNE_ARGS_query \
  { .projectId = projectId, .query = &query, .result = std::move(result) }
// An alias works where the parameter names agree: the preprocessor expands it again into the query
// form.
#define KESTRUNE_ARGS_counted KESTRUNE_ARGS_query
#define KESTRUNE_ARGS_get \
  { .projectId = projectId, .id = id, .result = std::move(result) }
#define KESTRUNE_ARGS_delete KESTRUNE_ARGS_get
#define KESTRUNE_ARGS_update \
  { .projectId = projectId, .id = id, .data = &updateData, .result = std::move(result) }
#define KESTRUNE_ARGS_create \
  { .projectId = projectId, .data = &createData, .result = std::move(result) }
#define KESTRUNE_ARGS_table_query \
  { .projectId = projectId, .table = tableName, .query = &query, .result = std::move(result) }
#define KESTRUNE_ARGS_table_get \
  { .projectId = projectId, .table = tableName, .id = id, .result = std::move(result) }
#define KESTRUNE_ARGS_table_delete KESTRUNE_ARGS_table_get
#define KESTRUNE_ARGS_table_update \
  { .projectId = projectId, .table = tableName, .id = id, .data = &updateData, .result = std::move(result) }
#define KESTRUNE_ARGS_table_create \
  { .projectId = projectId, .table = tableName, .data = &createData, .result = std::move(result) }
// Without .projectId, matching Header::kNone above.
#define KESTRUNE_ARGS_spm_query \
  { .query = &query, .result = std::move(result) }
#define KESTRUNE_ARGS_spm_get \
  { .id = id, .result = std::move(result) }
#define KESTRUNE_ARGS_spm_delete KESTRUNE_ARGS_spm_get
#define KESTRUNE_ARGS_spm_update \
  { .id = id, .data = &updateData, .result = std::move(result) }
#define KESTRUNE_ARGS_spm_create \
  { .data = &createData, .result = std::move(result) }
// No .result, so the Args keep the default Destination.
#define KESTRUNE_ARGS_query_text \
  { .projectId = projectId, .query = &query }
#define KESTRUNE_ARGS_create_text \
  { .projectId = projectId, .data = &createData }
#define KESTRUNE_ARGS_create_count KESTRUNE_ARGS_create_text
// The query goes in .query, as the kQuery message of this kind expects, although the operation
// deletes.
#define KESTRUNE_ARGS_delete_many KESTRUNE_ARGS_query_text
#define KESTRUNE_ARGS_data_update \
  { .projectId = projectId, .id = id, .data = &updateData }
#define KESTRUNE_ARGS_data_delete \
  { .projectId = projectId, .id = id }

// The converter must yield the return type of KESTRUNE_SIG_<kind>: AsVoid for Result<void>,
// AsCount for Result<int64_t>, AsBytes for Result<std::string>. For get, the generated body is
// `return AsBytes(Call(...));`. A kind needs all four macros, and a missing one shows only once
// operations.inc uses that kind.
#define KESTRUNE_RET_query AsVoid
#define KESTRUNE_RET_counted AsCount
#define KESTRUNE_RET_get AsBytes
#define KESTRUNE_RET_delete AsVoid
#define KESTRUNE_RET_update AsVoid
#define KESTRUNE_RET_create AsVoid
#define KESTRUNE_RET_table_query AsVoid
#define KESTRUNE_RET_table_get AsBytes
#define KESTRUNE_RET_table_delete AsVoid
#define KESTRUNE_RET_table_update AsVoid
#define KESTRUNE_RET_table_create AsVoid
#define KESTRUNE_RET_spm_query AsVoid
#define KESTRUNE_RET_spm_get AsBytes
#define KESTRUNE_RET_spm_delete AsVoid
#define KESTRUNE_RET_spm_update AsVoid
#define KESTRUNE_RET_spm_create AsVoid
// The text kinds differ from query and create in this converter and in having no Destination.
#define KESTRUNE_RET_query_text AsBytes
#define KESTRUNE_RET_create_text AsBytes
#define KESTRUNE_RET_create_count AsCount
// The count comes from the reply, as for create_count.
#define KESTRUNE_RET_delete_many AsCount
#define KESTRUNE_RET_data_update AsVoid
#define KESTRUNE_RET_data_delete AsVoid
