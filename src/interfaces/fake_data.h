// FakeDataClient: an in-memory DataAquisitionClient for other packages' unit
// tests. Records every call; replies come from `query_replies` (by table) and
// failures from `fail_with`. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "src/interfaces/data.h"

namespace kestrune::interfaces {

// Answers data client calls from memory and keeps a log of them for a test to inspect. Most
// overrides hand their arguments to `record`, which appends a Call and then returns either the
// error set by FailWith or a plain success. Query goes further and decodes a prepared reply into
// the caller's destination; the other overrides leave theirs untouched. A test sets replies and
// errors first, runs the code under test, then reads Calls(). One mutex guards the log, the
// replies and the error.
class FakeDataClient final : public DataAquisitionClient {
 public:
  // Owns copies of the arguments, because the views passed in may end with the call. What a method
  // has no argument for stays an empty string or a null `data`.
  struct Call {
    // `table` is not a table name for every op: GetWarn and QueryWarn put their `a` there, and
    // DataSourceProxy its `op`.
    std::string op, table, project, id;
    nlohmann::json data;
  };

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Replaces an earlier reply for the same table. A negative count means the number of records:
  // three records with the default give 3, while a count of 10 gives 10, as for one page of a
  // larger result. An explicit 0 is kept as 0.
  void SetQueryReply(const std::string& table, nlohmann::json records, int64_t count = -1) {
    std::lock_guard lock(mu_);
    query_replies_[table] = {std::move(records), count};
  }
  // Every call fails with this error while it is set.
  void FailWith(Error err) {
    // A default-constructed Error ends the failing, since `record` tests it as a condition.
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }

  Result<std::string> Get(const Context&, std::string_view t, std::string_view p, std::string_view id,
                          Destination) override {
    return record<std::string>("Get", t, p, id, nullptr, "");
  }
  Result<int64_t> Query(const Context&, std::string_view t, std::string_view p, const nlohmann::json& q,
                        Destination result) override {
    // `record` locks and releases the mutex itself, so the lock below must come after it;
    // std::mutex is not recursive. A set error wins over a prepared reply, and the 0 passed here
    // only stands for success.
    if (auto failed = record<int64_t>("Query", t, p, "", q, 0); !failed) return failed;
    std::lock_guard lock(mu_);
    auto it = query_replies_.find(std::string(t));
    // Without a prepared reply the call succeeds with 0 and the destination keeps its former
    // content.
    if (it == query_replies_.end()) return 0;
    // Decoding runs with the mutex held, so it must not call back into this object. A decoding
    // error becomes the result of a call that is already in the log.
    if (auto decoded = result.Decode(it->second.first); !decoded) return Unexpected(decoded.error());
    // size() counts the elements of an array but the keys of an object, so a single record given
    // without an enclosing array needs an explicit count.
    return it->second.second >= 0 ? it->second.second : static_cast<int64_t>(it->second.first.size());
  }
  Result<void> Post(const Context&, std::string_view t, std::string_view p, const nlohmann::json& d,
                    Destination) override {
    return record<void>("Post", t, p, "", d);
  }
  Result<void> Update(const Context&, std::string_view t, std::string_view p, std::string_view id,
                      const nlohmann::json& d, Destination) override {
    return record<void>("Update", t, p, id, d);
  }
  Result<void> Delete(const Context&, std::string_view t, std::string_view p, std::string_view id,
                      Destination) override {
    return record<void>("Delete", t, p, id, nullptr);
  }
  Result<void> Replace(const Context&, std::string_view, std::string_view, std::string_view, const nlohmann::json&,
                       Destination) override {
    return {};
  }
  Result<void> GetPermissionFilter(const Context&, std::string_view t, std::string_view p, std::string_view id,
                                   Destination) override {
    return record<void>("GetPermissionFilter", t, p, id, nullptr);
  }
  Result<std::string> GetData(const Context&, std::string_view p, std::string_view t, std::string_view id,
                              Destination) override {
    // The project comes before the table here, the reverse of Get. The arguments are swapped back
    // for `record`, so that Call::table and Call::project mean the same for both families; the
    // other *Data methods do likewise.
    return record<std::string>("GetData", t, p, id, nullptr, "");
  }
  Result<void> QueryData(const Context&, std::string_view p, std::string_view t, const nlohmann::json& q,
                         Destination) override {
    return record<void>("QueryData", t, p, "", q);
  }
  Result<void> PostData(const Context&, std::string_view p, std::string_view t, const nlohmann::json& d,
                        Destination) override {
    return record<void>("PostData", t, p, "", d);
  }
  Result<void> UpdateData(const Context&, std::string_view p, std::string_view t, std::string_view id,
                          const nlohmann::json& d, Destination) override {
    return record<void>("UpdateData", t, p, id, d);
  }
  Result<void> DeleteData(const Context&, std::string_view p, std::string_view t, std::string_view id,
                          Destination) override {
    return record<void>("DeleteData", t, p, id, nullptr);
  }
  Result<void> ReplaceData(const Context&, std::string_view p, std::string_view t, std::string_view id,
                           const nlohmann::json& d, Destination) override {
    return record<void>("ReplaceData", t, p, id, d);
  }
  Result<void> UpdateManyData(const Context&, std::string_view p, std::string_view t, const nlohmann::json& q,
                              const nlohmann::json& d, Destination) override {
    // Folds the two documents into one, so a test reads them as data["query"] and data["data"].
    return record<void>("UpdateManyData", t, p, "", {{"query", q}, {"data", d}});
  }
  Result<void> SaveManyData(const Context&, std::string_view p, std::string_view t, const nlohmann::json& q,
                            Destination) override {
    return record<void>("SaveManyData", t, p, "", q);
  }
  Result<void> DeleteManyData(const Context&, std::string_view p, std::string_view t, const nlohmann::json& q,
                              Destination) override {
    return record<void>("DeleteManyData", t, p, "", q);
  }
  Result<std::string> GetWarn(const Context&, std::string_view p, std::string_view a, std::string_view id,
                              Destination) override {
    return record<std::string>("GetWarn", a, p, id, nullptr, "");
  }
  Result<int64_t> QueryWarn(const Context&, std::string_view p, std::string_view, std::string_view a,
                            const nlohmann::json& q, Destination) override {
    // Gives 0 unless an error is set; prepared replies are looked up by Query alone. The unnamed
    // argument does not reach the log.
    return record<int64_t>("QueryWarn", a, p, "", q, 0);
  }
  Result<void> BatchCommand(const Context&, std::string_view p, const nlohmann::json& d, Destination) override {
    return record<void>("BatchCommand", "", p, "", d);
  }
  Result<void> ChangeCommand(const Context&, std::string_view p, std::string_view id, const nlohmann::json& d,
                             Destination) override {
    return record<void>("ChangeCommand", "", p, id, d);
  }
  Result<ProxyResult> DataSourceProxy(const Context&, std::string_view p, std::string_view op,
                                      const nlohmann::json& d) override {
    // No success value is passed, so the answer is a default ProxyResult: Code 0 with empty
    // Headers and Body.
    return record<ProxyResult>("DataSourceProxy", op, p, "", d);
  }

 private:
  // T is the value type of the result, and `ok` holds the value for success or nothing. The caller
  // must not hold the mutex.
  template <class T, class... Ok>
  Result<T> record(std::string op, std::string_view table, std::string_view project, std::string_view id,
                   nlohmann::json data, Ok... ok) {
    std::lock_guard lock(mu_);
    // Logged before the error is looked at, so calls that fail show up in Calls() too.
    calls_.push_back({std::move(op), std::string(table), std::string(project), std::string(id), std::move(data)});
    // The error is copied and not moved out, which keeps it in force for later calls.
    if (fail_with_) return Unexpected(fail_with_);
    // An empty pack takes the default result, which also serves T = void, where there is no value
    // to construct.
    if constexpr (sizeof...(Ok) == 0) {
      return {};
    } else {
      return T(ok...);
    }
  }

  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  // The records to decode, then the count to report, where a negative one asks for the number of
  // records.
  std::map<std::string, std::pair<nlohmann::json, int64_t>> query_replies_;
  Error fail_with_;
};
}  // namespace kestrune::interfaces
