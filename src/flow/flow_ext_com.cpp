/*
 * Turns a table schema into a map from column key to the kind of record that column refers to.
 * GetTableSchemaColsNameMap reads the schema through the shared readers and hands it to
 * ColsNameMapOf, which walks the properties and lets describe work out each relation. Columns
 * without a relation stay in the map with empty fields.
 */
#include "src/flow/flow_ext_com.h"

#include "src/base/json.h"

namespace kestrune::flow {
namespace {
using nlohmann::json;

const std::map<std::string, std::string, std::less<>>& relationNames() {
  static const std::map<std::string, std::string, std::less<>> names = {{"Node", "node"}, {"Model", "model"},
                                                                        {"User", "user"}, {"Department", "dept"},
                                                                        {"Role", "role"}, {"Warning", "warning"}};
  return names;
}

// Needs a property whose "type" is text, since the pointer is dereferenced unchecked;
// ColsNameMapOf filters for that.
ExcelColNameTypeExt describe(const json& property) {
  ExcelColNameTypeExt out;
  const std::string* type = base::TextOf(property, "type");
  if (*type != "array" && *type != "object") return out;
  if (const std::string* relate_to = base::TextOf(property, "relateTo")) {
    auto it = relationNames().find(*relate_to);
    // An unlisted "relateTo" leaves the relation empty and does not fall back to "relate".
    if (it != relationNames().end()) out.RelateTo = it->second;
    return out;
  }
  auto relate = property.find("relate");
  if (relate == property.end() || !relate->is_object()) return out;
  const std::string* id = base::TextOf(*relate, "id");
  if (!id) return out;
  out.RelateTo = *id;
  if (auto fields = relate->find("fields"); fields != relate->end() && fields->is_array()) {
    for (const json& field : *fields) {
      if (!field.is_object()) continue;
      // The last field with a text key wins: keys "a", "b" give "b".
      if (const std::string* key = base::TextOf(field, "key")) out.RelateField = *key;
    }
  }
  return out;
}
}  // namespace

ColsNameMap ColsNameMapOf(const cache::TableSchema& schema) {
  ColsNameMap cols;
  const json* properties = schema.Properties();
  if (!properties) return cols;
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object() || !base::TextOf(property, "type")) continue;
    const std::string* key = base::TextOf(property, "key");
    // Two properties with the same key share one slot, and the later one overwrites the earlier.
    cols[key ? *key : name] = describe(property);
  }
  return cols;
}

Result<ColsNameMap> GetTableSchemaColsNameMap(const Context& ctx, const TableReaders& readers,
                                              std::string_view project_id, std::string_view table_id) {
  cache::TableSchema schema;
  if (auto read = readers.schemas->Get(ctx, *readers.redis, *readers.records, project_id, table_id, schema); !read) {
    return Unexpected(Error::New(read.error().Text()));
  }
  return ColsNameMapOf(schema);
}
}  // namespace kestrune::flow
