// The data access client seen as the schedule domain's FlowRecords: table
// "flow" of its record-kind operations. Lives in the wiring because the data
// access layer must not know the domain. Thread-safe as the client is.
#pragma once

#include <memory>

#include "src/cache/flow_records.h"
#include "src/interfaces/data.h"

namespace kestrune::app {

class FlowRecordsAdapter final : public cache::FlowRecords {
 public:
  explicit FlowRecordsAdapter(std::shared_ptr<interfaces::DataAquisitionClient> data) : data_(std::move(data)) {}

  // The record count the platform reports is not used by the domain.
  Result<void> Query(const Context& ctx, std::string_view project, const nlohmann::json& query,
                     apiclient::Destination dest) override {
    auto found = data_->Query(ctx, kTable, project, query, std::move(dest));
    if (!found) return Unexpected(found.error());
    return {};
  }
  Result<void> Update(const Context& ctx, std::string_view project, std::string_view id, const nlohmann::json& data,
                      apiclient::Destination dest) override {
    return data_->Update(ctx, kTable, project, id, data, std::move(dest));
  }

 private:
  static constexpr std::string_view kTable = "flow";
  const std::shared_ptr<interfaces::DataAquisitionClient> data_;
};
}  // namespace kestrune::app
