// FakeFlowRecords: FlowRecords in memory for the domain's tests. Records every
// call; a query decodes the reply set with SetQueryReply (none: an empty
// list); every call fails while FailWith holds an error. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/cache/flow_records.h"

namespace kestrune::cache {

class FakeFlowRecords final : public FlowRecords {
 public:
  struct Call {
    std::string op, project, id;
    nlohmann::json data;  // the query or the changed fields
  };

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
  void SetQueryReply(nlohmann::json records) {
    std::lock_guard lock(mu_);
    reply_ = std::move(records);
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(err);
  }

  Result<void> Query(const Context&, std::string_view project, const nlohmann::json& query,
                     apiclient::Destination dest) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"Query", std::string(project), "", query});
    if (fail_with_) return Unexpected(fail_with_);
    return dest.Decode(reply_);
  }
  Result<void> Update(const Context&, std::string_view project, std::string_view id, const nlohmann::json& data,
                      apiclient::Destination) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"Update", std::string(project), std::string(id), data});
    if (fail_with_) return Unexpected(fail_with_);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  nlohmann::json reply_ = nlohmann::json::array();
  Error fail_with_;
};
}  // namespace kestrune::cache
