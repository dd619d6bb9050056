/*
 * Maps gRPC method paths to functions that answer from the simulated world. A caller gets a
 * behaviour from FindBehaviour and runs it with the World and a Request whose body is JSON; the
 * behaviour checks its arguments, reads or changes the store, tokens or runs, and returns a Reply.
 * The data services report refusals through Reply::Fail with an HTTP-like code, while the engine
 * methods use gRPC errors. The functions keep no state of their own beyond the table of
 * behaviours.
 */
#include "tools/platform-sim/behaviours.h"

#include <map>
#include <unordered_map>

#include "tools/platform-sim/query.h"

namespace kestrune::platformsim {
namespace {
using nlohmann::json;

Reply badRequest(std::string detail) { return Reply::Fail(400, "bad request", std::move(detail)); }
Reply notFound(std::string detail) { return Reply::Fail(404, "not found", std::move(detail)); }

// A missing member and one that is not a string both read as "", so the callers' tests for empty
// cover both: an id sent as the number 5 is refused as missing.
std::string text(const Request& r, const char* name) {
  auto it = r.body.find(name);
  return it != r.body.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing member gives null, which the callers tell apart by testing for the type they need.
json value(const Request& r, const char* name) { return r.body.value(name, json()); }

// The count is passed on separately from the records, as the query reports it. A query that cannot
// be applied becomes a 400.
Reply answer(Result<QueryResult> result) {
  if (!result) return badRequest(result.error().Text());
  return Reply::Ok(std::move(result->records), result->count);
}

Reply answerQuery(const json& records, const json& query) { return answer(ApplyQuery(records, query)); }

Reply issueToken(World& w, const Request& r) {
  const std::string ak = text(r, "ak"), sk = text(r, "sk");
  // Missing credentials are a bad request (400); credentials that the token store turns down are
  // unauthorized (401).
  if (ak.empty() || sk.empty()) return badRequest("ak and sk are required");
  auto token = w.tokens.Issue(ak, sk);
  if (!token) return Reply::Fail(401, "unauthorized", token.error().Text());
  return Reply::Ok(*token);
}

Reply queryProjects(World& w, const Request& r) { return answerQuery(w.store.Projects(), value(r, "query")); }

Reply getProject(World& w, const Request& r) {
  const std::string id = text(r, "id");
  if (id.empty()) return badRequest("id is required");
  for (const json& project : w.store.Projects()) {
    // The stored id is turned into text first because the requested one is always text here.
    if (IdText(project.value("id", json())) == id) return Reply::Ok(project);
  }
  return notFound("project " + id + " not found");
}

// Builds one behaviour per record kind. The lambda keeps its own copy of `kind`, as it lives on in
// the table after this call has returned.
Behaviour queryOf(std::string kind) {
  return [kind](World& w, const Request& r) { return answer(w.store.Query(kind, r.project, value(r, "query"))); };
}

Behaviour getOf(std::string kind) {
  return [kind](World& w, const Request& r) {
    const std::string id = text(r, "id");
    if (id.empty()) return badRequest("id is required");
    auto record = w.store.Find(kind, r.project, id);
    if (!record) return notFound(kind + " " + id + " not found");
    return Reply::Ok(*record);
  };
}

Behaviour updateOf(std::string kind) {
  return [kind](World& w, const Request& r) {
    const std::string id = text(r, "id");
    const json changes = value(r, "data");
    if (id.empty()) return badRequest("id is required");
    // Missing data reads as null and is refused here too. An empty object is refused because it
    // would change nothing.
    if (!changes.is_object() || changes.empty()) return badRequest("data must be an object of changes");
    auto record = w.store.Update(kind, r.project, id, changes);
    if (!record) return notFound(kind + " " + id + " not found");
    return Reply::Ok(*record);
  };
}

Reply queryTableRecords(World& w, const Request& r) {
  const std::string table = text(r, "table");
  if (table.empty()) return badRequest("table is required");
  // An unknown table is a 404 of its own, distinct from a known table in which the query matches
  // no record.
  auto records = w.store.Records(r.project, table);
  if (!records) return notFound("table " + table + " not found");
  return answerQuery(*records, value(r, "query"));
}

Reply getTableRecord(World& w, const Request& r) {
  const std::string table = text(r, "table"), id = text(r, "id");
  if (table.empty()) return badRequest("table is required");
  if (id.empty()) return badRequest("id is required");
  auto records = w.store.Records(r.project, table);
  if (!records) return notFound("table " + table + " not found");
  // Scans the table's records in order and answers with the first one whose id matches.
  for (const json& record : *records) {
    if (IdText(record.value("id", json())) == id) return Reply::Ok(record);
  }
  return notFound("record " + id + " of table " + table + " not found");
}

// Joins the three parts that identify a point. tableId and tagId are dumped as JSON, so the number
// 5 and the string "5" give different keys, and a missing member counts as null. Stored points and
// query items must both go through this function to match.
std::string pointKey(const json& p) {
  return p.value("tableId", json()).dump() + "|" + IdText(p.value("id", json())) + "|" +
         p.value("tagId", json()).dump();
}

// The query is a list of {tableId, id, tagId}; points the platform does not
// know are left out of the answer. Indexed once per call: a project watches
// thousands of points.
Reply postLatest(World& w, const Request& r) {
  const json items = value(r, "data");
  if (!items.is_array()) return badRequest("data must be a list of {tableId, id, tagId}");
  const json latest = w.store.Latest(r.project);
  // Holds pointers into `latest`, which therefore has to stay alive and unchanged until the answer
  // is built. A multimap keeps several points with the same key.
  std::unordered_multimap<std::string, const json*> index;
  for (const json& point : latest) {
    // Entries that are not objects are skipped, since value() in pointKey throws on them.
    if (point.is_object()) index.emplace(pointKey(point), &point);
  }
  json answer = json::array();
  for (const json& item : items) {
    // One bad item refuses the whole call, even if earlier items have matched.
    if (!item.is_object()) return badRequest("data must be a list of {tableId, id, tagId}");
    auto [first, last] = index.equal_range(pointKey(item));
    // The answer follows the order of the query, and an item asked for twice is answered twice.
    for (auto it = first; it != last; ++it) answer.push_back(*it->second);
  }
  return Reply::Ok(std::move(answer));
}

// Every check comes before Start, so a refused request starts no run.
Reply startRun(World& w, const Request& r) {
  const std::string project = text(r, "projectId"), config = text(r, "config");
  if (project.empty()) return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "projectId is required");
  if (config.empty()) return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "config is required");
  // config arrives as JSON inside a string and is only tested for syntax here; the string itself
  // is passed on. element and variables are JSON values in the body already.
  if (json::parse(config, nullptr, false).is_discarded()) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "config is not JSON");
  }
  const json element = value(r, "element"), variables = value(r, "variables");
  if (!element.is_object() || !element.contains("id")) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "element must be a JSON object with an id");
  }
  if (!variables.is_object()) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "variables must be a JSON object");
  }
  auto started = w.runs.Start(DescribeRun(project, config, element, variables));
  Reply reply = Reply::Message({{"job", started.job}});
  // What Start wants done afterwards travels with the reply, so this function does not carry it
  // out itself.
  reply.after = started.after;
  return reply;
}

// Resume and Fail: the engine answers an empty message once it knows the job's project.
Reply touchJob(World&, const Request& r) {
  // No lookup is made: any pair of non-empty ids is accepted, and the runs are left untouched.
  if (text(r, "projectId").empty() || text(r, "jobId").empty()) {
    return Reply::RpcError(grpc::StatusCode::INVALID_ARGUMENT, "projectId and jobId are required");
  }
  return Reply::Message(json::object());
}

// Built on the first call, which C++ makes safe between threads, and never destroyed, so pointers
// handed out by FindBehaviour stay valid until the process ends. The transparent comparison lets a
// string_view be looked up without making a string.
const std::map<std::string, Behaviour, std::less<>>& behaviours() {
  static const auto* table = new std::map<std::string, Behaviour, std::less<>>{
      {"/spm.UserService/GetToken", issueToken},
      {"/core.AppService/GetToken", issueToken},
      {"/spm.ProjectService/Query", queryProjects},
      {"/spm.ProjectService/Get", getProject},
      {"/flow.FlowService/Query", queryOf("flow")},
      {"/flow.FlowService/Get", getOf("flow")},
      {"/flow.FlowService/Update", updateOf("flow")},
      {"/core.TableSchemaService/Query", queryOf("table")},
      {"/core.TableSchemaService/Get", getOf("table")},
      {"/core.TableDataService/Query", queryTableRecords},
      {"/core.TableDataService/Get", getTableRecord},
      {"/core.DataQueryService/PostLatest", postLatest},
      {"/core.UserService/Query", queryOf("user")},
      {"/core.UserService/Get", getOf("user")},
      {"/core.DeptService/Query", queryOf("dept")},
      {"/core.DeptService/Get", getOf("dept")},
      {"/core.SystemVariableService/Query", queryOf("systemVariable")},
      {"/core.SystemVariableService/Get", getOf("systemVariable")},
      {"/core.SystemVariableService/Update", updateOf("systemVariable")},
      {"/engine.EngineService/Run", startRun},
      {"/engine.EngineService/Resume", touchJob},
      {"/engine.EngineService/Fail", touchJob},
  };
  return *table;
}
}  // namespace

// The match is on the full path, with case and the leading slash. An unknown method gives nullptr,
// which the caller has to check.
const Behaviour* FindBehaviour(std::string_view method) {
  auto it = behaviours().find(method);
  return it == behaviours().end() ? nullptr : &it->second;
}
}  // namespace kestrune::platformsim
