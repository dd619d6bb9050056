// FakeTableRecords: TableRecords in memory for the domain's tests. Schemas,
// records and latest values are set per project; every call is recorded; a
// call fails while FailWith holds an error for its operation ("" for all).
// A missing schema or record fails with "not found". Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/cache/table_records.h"

namespace kestrune::cache {

class FakeTableRecords final : public TableRecords {
 public:
  struct Call {
    std::string op, project, table, id;
    nlohmann::json data;  // the query or the points
  };

  void SetSchema(const std::string& project, const nlohmann::json& schema) {
    std::lock_guard lock(mu_);
    schemas_[project + ":" + schema.value("id", "")] = schema;
  }
  // The table's records, each with its "id".
  void SetRecords(const std::string& project, const std::string& table, nlohmann::json records) {
    std::lock_guard lock(mu_);
    records_[project + ":" + table] = std::move(records);
  }
  // Answers every latest-value call of the project with `reply`.
  void SetLatest(const std::string& project, nlohmann::json reply) {
    std::lock_guard lock(mu_);
    latest_[project] = std::move(reply);
  }
  void FailWith(std::string op, Error err) {
    std::lock_guard lock(mu_);
    fail_[std::move(op)] = std::move(err);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view op) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Call& c : calls_) n += c.op == op;
    return n;
  }

  Result<std::string> GetSchema(const Context&, std::string_view project, std::string_view id) override {
    std::lock_guard lock(mu_);
    if (auto failed = record({"GetSchema", std::string(project), std::string(id), "", nullptr})) {
      return Unexpected(failed);
    }
    auto it = schemas_.find(std::string(project) + ":" + std::string(id));
    if (it == schemas_.end()) return Unexpected(Error::New("not found"));
    return it->second.dump();
  }
  Result<std::string> GetRecord(const Context&, std::string_view project, std::string_view table,
                                std::string_view id) override {
    std::lock_guard lock(mu_);
    if (auto failed = record({"GetRecord", std::string(project), std::string(table), std::string(id), nullptr})) {
      return Unexpected(failed);
    }
    for (const nlohmann::json& r : recordsOf(project, table)) {
      const nlohmann::json& rid = r.value("id", nlohmann::json());
      if ((rid.is_string() ? rid.get<std::string>() : rid.dump()) == id) return r.dump();
    }
    return Unexpected(Error::New("not found"));
  }
  Result<void> QueryRecords(const Context&, std::string_view project, std::string_view table,
                            const nlohmann::json& query, apiclient::Destination dest) override {
    std::lock_guard lock(mu_);
    if (auto failed = record({"QueryRecords", std::string(project), std::string(table), "", query})) {
      return Unexpected(failed);
    }
    return dest.Decode(recordsOf(project, table));
  }
  Result<void> Latest(const Context&, std::string_view project, const nlohmann::json& points,
                      apiclient::Destination dest) override {
    std::lock_guard lock(mu_);
    if (auto failed = record({"Latest", std::string(project), "", "", points})) return Unexpected(failed);
    auto it = latest_.find(std::string(project));
    return dest.Decode(it == latest_.end() ? nlohmann::json::array() : it->second);
  }

 private:
  // Records the call; the error it must fail with, if any.
  Error record(Call call) {
    calls_.push_back(call);
    if (auto it = fail_.find(call.op); it != fail_.end() && it->second) return it->second;
    if (auto it = fail_.find(""); it != fail_.end()) return it->second;
    return Error();
  }
  nlohmann::json recordsOf(std::string_view project, std::string_view table) const {
    auto it = records_.find(std::string(project) + ":" + std::string(table));
    return it == records_.end() ? nlohmann::json::array() : it->second;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, nlohmann::json> schemas_, records_, latest_;
  std::map<std::string, Error> fail_;
};
}  // namespace kestrune::cache
