// The data access client seen as the timeout warnings' TableRecords: "Get" of
// kind "table", the table-data operations and "Post" of "dataLatest". Lives in
// the wiring because the data access layer must not know the domain.
// Thread-safe as the client is.
#pragma once

#include <memory>

#include "src/cache/table_records.h"
#include "src/interfaces/data.h"

namespace kestrune::app {

class TableRecordsAdapter final : public cache::TableRecords {
 public:
  explicit TableRecordsAdapter(std::shared_ptr<interfaces::DataAquisitionClient> data) : data_(std::move(data)) {}

  Result<std::string> GetSchema(const Context& ctx, std::string_view project, std::string_view id) override {
    return data_->Get(ctx, "table", project, id, nullptr);
  }
  Result<std::string> GetRecord(const Context& ctx, std::string_view project, std::string_view table,
                                std::string_view id) override {
    return data_->GetData(ctx, project, table, id, nullptr);
  }
  Result<void> QueryRecords(const Context& ctx, std::string_view project, std::string_view table,
                            const nlohmann::json& query, apiclient::Destination dest) override {
    return data_->QueryData(ctx, project, table, query, std::move(dest));
  }
  Result<void> Latest(const Context& ctx, std::string_view project, const nlohmann::json& points,
                      apiclient::Destination dest) override {
    return data_->Post(ctx, "dataLatest", project, points, std::move(dest));
  }

 private:
  const std::shared_ptr<interfaces::DataAquisitionClient> data_;
};
}  // namespace kestrune::app
