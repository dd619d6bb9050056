/*
 * Merges the etcd document with the environment into one tree, and separately completes a Config
 * from a settings section. ReadCentre loads the tree, refuses anything but a map and expands
 * placeholders last. SettleConfig goes through JSON: it fills the blanks there and decodes into a
 * new Config.
 */
#include "src/apiclient/centre.h"

#include "src/config/decode.h"
#include "src/config/sources.h"
#include "src/config/stdlog.h"

namespace kestrune::apiclient {
namespace {
using config::Tree;

// Takes one dotted segment per turn: "App.Zone" finds App, then Zone inside it. A missing segment,
// or a list or plain value met before the last one, gives null.
const Tree* lookup(const Tree& root, std::string_view dotted) {
  const Tree* node = &root;
  size_t start = 0;
  while (start <= dotted.size()) {
    auto dot = dotted.find('.', start);
    auto part = dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!node->is_object()) return nullptr;
    const Tree* next = nullptr;
    // No early exit: of keys that differ only in case, the last one visited wins.
    for (const auto& [key, value] : node->items()) {
      if (config::decoding::equalFold(key, part)) next = &value;
    }
    if (next == nullptr) return nullptr;
    node = next;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return node;
}

// Scanning resumes after each closing brace in the source text, so inserted values are not
// expanded again. Only the first colon splits: "${A:b:c}" is path A with default "b:c". A "${"
// that is never closed stays as written.
std::string expand(const Tree& root, const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    auto open = text.find("${", pos);
    auto close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string inner = text.substr(open + 2, close - open - 2);
    std::string fallback;
    if (auto colon = inner.find(':'); colon != std::string::npos) {
      fallback = inner.substr(colon + 1);
      inner.resize(colon);
    }
    const Tree* found = lookup(root, inner);
    // An empty text counts as found and is inserted; a missing path, null, map or list takes the
    // default.
    if (found != nullptr && !found->is_null() && !found->is_object() && !found->is_array()) {
      out += found->is_string() ? found->get<std::string>() : found->dump();
    } else {
      out += fallback;
    }
    pos = close + 1;
  }
  out.append(text, pos);
  return out;
}

void resolveIn(const Tree& root, Tree& node, int depth) {
  if (depth > config::kMaxDepth) return;
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    if (text.find("${") != std::string::npos) node = expand(root, text);
  } else if (node.is_structured()) {
    for (auto& child : node) resolveIn(root, child, depth + 1);
  }
}

// False and an empty list count as set, so FillGaps leaves them alone.
bool emptyValue(const Tree& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v == 0;
  if (v.is_object()) return v.empty();
  return false;
}

Tree textMap(const std::map<std::string, std::string>& m) {
  Tree out = Tree::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Every way out of ReadCentre closes the sources; a failure is only printed.
struct ClosingSources {
  std::vector<std::unique_ptr<config::Source>> list;
  ~ClosingSources() {
    for (auto& source : list) {
      if (auto closed = source->Close(); !closed) config::StdLog("配置中心关闭错误,  " + closed.error().Text());
    }
  }
};
}  // namespace

void ResolvePlaceholders(Tree& tree) {
  // Lookups read this unchanged copy, so the result does not depend on the order of the walk: with
  // A = "${B}" and B = "${C}", A ends as "${C}".
  const Tree root = tree;
  resolveIn(root, tree, 0);
}

Tree ConfigToJson(const Config& cfg) {
  Tree services = Tree::object();
  for (const auto& [name, service] : cfg.Services) services[name] = {{"metadata", textMap(service.Metadata)}};
  return {{"etcdConfig", cfg.EtcdConfig},
          {"metadata", textMap(cfg.Metadata)},
          {"services", services},
          {"type", cfg.Type},
          {"projectId", cfg.ProjectId},
          {"ak", cfg.AK},
          {"sk", cfg.SK},
          {"timeout", cfg.Timeout}};
}

// Values already set win: {"type": "", "metadata": {"env": "a"}} filled from {"type": "tenant",
// "metadata": {"env": "b", "zone": "z"}} gains the type and the zone but keeps env "a".
void FillGaps(Tree& into, const Tree& section) {
  for (const auto& [key, value] : section.items()) {
    auto it = into.find(key);
    if (it == into.end() || emptyValue(*it)) {
      into[key] = value;
    } else if (it->is_object() && value.is_object()) {
      FillGaps(*it, value);
    }
  }
}

Result<Tree> ReadCentre(std::shared_ptr<etcd::Client> cli, const std::string& key) {
  ClosingSources sources;
  auto centre = config::NewEtcdSource(std::move(cli), key);
  if (!centre) return Unexpected(Errorf("查询配置中心错误, %w", centre.error()));
  sources.list.push_back(std::move(*centre));
  sources.list.push_back(config::NewEnvSource(true));
  auto tree = config::LoadSources(sources.list);
  if (!tree) return Unexpected(Errorf("加载配置中心错误, %w", tree.error()));
  if (tree->is_null()) *tree = Tree::object();
  if (!tree->is_object()) return Unexpected(Errorf("配置解析错误, %w", Error::New("the configuration is not a map")));
  ResolvePlaceholders(*tree);
  return tree;
}

Result<Config> SettleConfig(Config cfg, const Tree& section) {
  if (section.empty()) return cfg;
  Tree object = ConfigToJson(cfg);
  // A Timeout of 0 is a gap here, so settle before BuildClient, which replaces 0 with 120.
  FillGaps(object, section);
  Config settled;
  if (auto decoded = config::Decode(object, settled); !decoded) {
    return Unexpected(Errorf("复制结构配置错误, %w", decoded.error()));
  }
  return settled;
}
}  // namespace kestrune::apiclient
