// TableRecords: the platform's tables as the timeout warnings read them: a
// table's schema, one record, a query of a table's records, and the latest
// value and off flag of data points. The data access client implements it in
// the wiring; tests fake these four calls only. Implementations are safe for
// concurrent callers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/apiclient/destination.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace kestrune::cache {

class TableRecords {
 public:
  virtual ~TableRecords() = default;
  // The JSON bytes of the schema of table `id`.
  [[nodiscard]] virtual Result<std::string> GetSchema(const Context& ctx, std::string_view project,
                                                      std::string_view id) = 0;
  // The JSON bytes of record `id` of table `table`.
  [[nodiscard]] virtual Result<std::string> GetRecord(const Context& ctx, std::string_view project,
                                                      std::string_view table, std::string_view id) = 0;
  // Decodes the table's records matching `query` (its "project", ...) into `dest`.
  [[nodiscard]] virtual Result<void> QueryRecords(const Context& ctx, std::string_view project, std::string_view table,
                                                  const nlohmann::json& query, apiclient::Destination dest) = 0;
  // Decodes the latest values of `points` (a list of {tableId, id, tagId}) into `dest`.
  [[nodiscard]] virtual Result<void> Latest(const Context& ctx, std::string_view project, const nlohmann::json& points,
                                            apiclient::Destination dest) = 0;
};
}  // namespace kestrune::cache
