/*
 * Maps an operation name to a pair of functions: one vets the record kind against the route
 * tables, the other calls the data client. Run looks up the name, checks the kind, parses the JSON
 * argument and only then calls the client, so a refused request sends nothing.
 */
#include "tools/data-call/commands.h"

#include <map>

#include "src/interfaces/data_routes.h"

namespace kestrune::datacall {
namespace {
using interfaces::routes::Route;
using nlohmann::json;
namespace r = interfaces::routes;

template <class Call>
std::string namesOf(std::span<const Route<Call>> table) {
  std::string names;
  for (const auto& route : table) names += (names.empty() ? "" : ", ") + std::string(route.name);
  return names;
}

// Uses the route table itself for both the lookup and the list in the error message, so the two
// cannot disagree.
template <class Call>
[[nodiscard]] Result<void> served(std::span<const Route<Call>> table, const Request& req) {
  if (interfaces::routes::Find(table, req.kind) != nullptr) return {};
  return Unexpected(Errorf("%s does not serve the kind \"%s\"; it serves: %s", req.op, req.kind, namesOf(table)));
}

[[nodiscard]] Result<json> parsed(const Request& req) {
  // Empty text becomes JSON null, so operations without an argument pass. With exceptions off, bad
  // input yields a discarded value instead of a throw.
  json value = json::parse(req.json.empty() ? "null" : req.json, nullptr, false);
  if (value.is_discarded()) return Unexpected(Errorf("%s: the argument is not JSON: %s", req.op, req.json));
  return value;
}

// Takes `result` by reference on purpose: callers pass the client call that fills it as the other
// argument, and it is read only in the body, after that call has finished.
template <class T>
Result<json> answer(const Result<T>& done, const json& result) {
  if (!done) return Unexpected(done.error());
  return json{{"result", result}};
}

using Data = interfaces::DataAquisitionClient;

struct Command {
  Result<void> (*check)(const Request&);  // refuses a kind the operation does not serve
  Result<json> (*run)(const Context&, Data&, const Request&, const json& arg);
};

// For get-data and query-data the kind is a table id, which has no route table to be checked
// against.
Result<void> anyTable(const Request&) { return {}; }

const std::map<std::string, Command, std::less<>>& commands() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static const auto* table = new std::map<std::string, Command, std::less<>>{
      {"get",
       {[](const Request& q) { return served(r::Gets(), q); },
        [](const Context& ctx, Data& d, const Request& q, const json&) {
          json result;
          return answer(d.Get(ctx, q.kind, q.project, q.id, &result), result);
        }}},
      {"query",
       {[](const Request& q) { return served(r::Queries(), q); },
        [](const Context& ctx, Data& d, const Request& q, const json& arg) -> Result<json> {
          json result;
          // Written out instead of using answer(), because the success value is the count and
          // belongs in the reply.
          auto count = d.Query(ctx, q.kind, q.project, arg, &result);
          if (!count) return Unexpected(count.error());
          return json{{"result", result}, {"count", *count}};
        }}},
      {"post",
       {[](const Request& q) { return served(r::Posts(), q); },
        [](const Context& ctx, Data& d, const Request& q, const json& arg) {
          json result;
          return answer(d.Post(ctx, q.kind, q.project, arg, &result), result);
        }}},
      {"update",
       {[](const Request& q) { return served(r::Updates(), q); },
        [](const Context& ctx, Data& d, const Request& q, const json& arg) {
          json result;
          return answer(d.Update(ctx, q.kind, q.project, q.id, arg, &result), result);
        }}},
      {"delete",
       {[](const Request& q) { return served(r::Deletes(), q); },
        [](const Context& ctx, Data& d, const Request& q, const json&) {
          json result;
          return answer(d.Delete(ctx, q.kind, q.project, q.id, &result), result);
        }}},
      {"get-data",
       {anyTable,
        [](const Context& ctx, Data& d, const Request& q, const json&) {
          json result;
          // The table operations take project before kind, the reverse of the calls above.
          return answer(d.GetData(ctx, q.project, q.kind, q.id, &result), result);
        }}},
      {"query-data",
       {anyTable,
        [](const Context& ctx, Data& d, const Request& q, const json& arg) {
          json result;
          return answer(d.QueryData(ctx, q.project, q.kind, arg, &result), result);
        }}},
  };
  return *table;
}
}  // namespace

const std::vector<std::string>& Ops() {
  // Kept by hand beside the map in commands(): a new operation needs an entry in both, or it runs
  // without being listed or is listed but refused as unknown.
  static const std::vector<std::string> ops = {"get", "query", "post", "update", "delete", "get-data", "query-data"};
  return ops;
}

Result<json> Run(const Context& ctx, interfaces::DataAquisitionClient& data, const Request& req) {
  auto it = commands().find(req.op);
  if (it == commands().end()) return Unexpected(Errorf("unknown operation \"%s\"", req.op));
  if (auto ok = it->second.check(req); !ok) return Unexpected(ok.error());
  // Parsed for every operation, so malformed text is refused even for get and delete, which ignore
  // the argument.
  auto arg = parsed(req);
  if (!arg) return Unexpected(arg.error());
  return it->second.run(ctx, data, req, *arg);
}
}  // namespace kestrune::datacall
