// What the timeout warnings read of the platform's tables, and the column
// relations of a table: which columns refer to another kind of record (the
// department column among them). Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/cache/table_cache.h"
#include "src/cache/table_data_cache.h"
#include "src/cache/table_records.h"
#include "src/redisdb/client.h"

namespace kestrune::flow {

// The table readers of the service; shared by every pass.
struct TableReaders {
  std::shared_ptr<redisdb::Client> redis;
  std::shared_ptr<cache::TableRecords> records;
  std::shared_ptr<cache::TableCache> schemas;
  std::shared_ptr<cache::TableDataCache> data;
};

// A column's relation: the short name of the kind it refers to ("dept") and
// a key field of the referred table.
struct ExcelColNameTypeExt {
  std::string RelateTo;
  std::string RelateField;
  friend bool operator==(const ExcelColNameTypeExt&, const ExcelColNameTypeExt&) = default;
};
using ColsNameMap = std::map<std::string, ExcelColNameTypeExt>;

// The department marker: the short name by which a column refers to departments.
inline constexpr std::string_view kDeptMarker = "dept";

// The relations of the columns of table `table_id`, by column key (a
// property's "key", else its name). Fails with the schema cache's error.
[[nodiscard]] Result<ColsNameMap> GetTableSchemaColsNameMap(const Context& ctx, const TableReaders& readers,
                                                            std::string_view project_id, std::string_view table_id);
// The same over a schema already read.
ColsNameMap ColsNameMapOf(const cache::TableSchema& schema);
}  // namespace kestrune::flow
