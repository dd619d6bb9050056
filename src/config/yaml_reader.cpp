// The YAML reader: a document becomes a settings tree, plain scalars resolved
// by the YAML 1.2 core schema (null, true/false, integers, floats, else text).
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include "src/config/tree.h"

namespace kestrune::config {
namespace {
// Aliases may repeat a node many times over; a document expanding to more
// values than this is refused rather than exhausting memory.
constexpr size_t kMaxValues = 1 << 20;

const std::regex& intPattern() {
  static const std::regex re(R"([-+]?[0-9]+)");
  return re;
}
const std::regex& floatPattern() {
  static const std::regex re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return re;
}

Tree resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (std::regex_match(s, intPattern())) {
    errno = 0;
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return static_cast<int64_t>(v);
    return std::strtod(s.c_str(), nullptr);  // beyond 64 bits: a float, as a JSON reader would give
  }
  if (s.starts_with("0x") && s.size() > 2 && s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
      s.size() <= 18) {
    return static_cast<uint64_t>(std::stoull(s.substr(2), nullptr, 16));
  }
  if (std::regex_match(s, floatPattern())) return std::strtod(s.c_str(), nullptr);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  return s;
}

class Converter {
 public:
  explicit Converter(std::string_view key) : key_(key) {}

  Result<Tree> Convert(const YAML::Node& node, int depth) {
    if (++values_ > kMaxValues) return Unexpected(Errorf("yaml: %s holds more than %d values", key_, kMaxValues));
    if (depth > kMaxDepth) return Unexpected(Errorf("%s: nested deeper than %d levels", key_, kMaxDepth));
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        return node.Tag() == "!" ? Tree(node.Scalar()) : resolvePlain(node.Scalar());
      case YAML::NodeType::Sequence: {
        Tree list = Tree::array();
        for (const auto& item : node) {
          auto value = Convert(item, depth + 1);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Tree section = Tree::object();
        for (const auto& item : node) {
          // A plain "null" or "~" key is still a name; a list or map is not.
          if (!item.first.IsScalar() && !item.first.IsNull()) {
            return Unexpected(Errorf("yaml: %s has a key that is not a text", key_));
          }
          auto value = Convert(item.second, depth + 1);
          if (!value) return value;
          section[item.first.IsNull() ? "null" : item.first.Scalar()] = std::move(*value);
        }
        return section;
      }
      default:
        return Tree(nullptr);
    }
  }

 private:
  std::string_view key_;
  size_t values_ = 0;
};
}  // namespace

Result<Tree> readYAML(std::string_view key, std::string_view data) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(data));
  } catch (const std::exception& e) {
    return Unexpected(Errorf("yaml: %s", e.what()));
  }
  if (root.IsNull() || !root.IsDefined()) return Tree::object();  // an empty document
  if (!root.IsMap()) return Unexpected(Errorf("yaml: %s does not hold a map", key));
  try {
    return Converter(key).Convert(root, 1);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("yaml: %s", e.what()));
  }
}
}  // namespace kestrune::config
