// TableSchema: a table (worksheet) schema as the platform stores it. Every key
// may be missing. The service reads the id, the "properties" of the schema and
// the "function" list; the rest is kept so that a decoded schema says all the
// stored one said. Decoding refuses values of the wrong JSON type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::entitys {

struct TableSchema {
  std::string ID;
  std::string Title;
  nlohmann::json Schema;  // object or null; its "properties": property name -> description
  nlohmann::json Permission;
  std::vector<std::string> DashboardIds;
  nlohmann::json Dashboard;  // list of objects or null
  std::string CreateTime;
  nlohmann::json Creator;
  std::vector<std::string> Function;  // further field names of the table's records
  nlohmann::json Catalog;
  nlohmann::json DefaultProperties;
  std::optional<double> Order;
  std::string ShowField;
  std::string Icon;
  nlohmann::json Draft;
  nlohmann::json DataSource;

  // The "properties" object of Schema, or null when there is none.
  const nlohmann::json* Properties() const;
};

// Throws nlohmann::json::type_error for a value of the wrong type.
void from_json(const nlohmann::json& j, TableSchema& t);
// Empty members are left out.
void to_json(nlohmann::json& j, const TableSchema& t);
}  // namespace kestrune::entitys
