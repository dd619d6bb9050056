/*
 * Implements the three kinds of source and the loader that combines them. Each Read turns its
 * origin into entries of key, raw bytes and format without parsing the bytes. LoadSources gathers
 * the entries in source order and passes them to mergeEntries, so a later source overrides an
 * earlier one. The first failure ends the load, and no partial tree is returned.
 */
#include "src/config/sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. The array belongs to the whole process, so no
// other thread may change the environment while EnvSource walks it.
extern char** environ;

namespace kestrune::config {
namespace {
namespace fs = std::filesystem;

// The system's error text in its usual lower-case form: "no such file or directory".
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open %s: %s", path, errnoText(errno)));
  std::ostringstream out;
  // Inserting an empty buffer sets the fail bit on out, not on in, so an empty file passes the
  // check below and comes back as an empty string.
  out << in.rdbuf();
  if (in.bad()) return Unexpected(Errorf("read %s: %s", path, errnoText(errno)));
  return out.str();
}

class FileSource final : public Source {
 public:
  explicit FileSource(std::string fpath) : fpath_(std::move(fpath)) {}

  Result<std::vector<Entry>> Read() override {
    std::error_code ec;
    // With an error code this does not throw: a missing path gives false and goes on to readOne,
    // whose open reports the reason.
    const bool is_dir = fs::is_directory(fpath_, ec);
    if (!is_dir) return readOne(fpath_);
    std::vector<std::string> names;
    // An error stops the loop just as the end of the listing does, so ec must be checked
    // afterwards to tell the two apart.
    for (fs::directory_iterator it(fpath_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code type_ec;
      // The separate type_ec keeps a failed type check on one name from ending the whole listing.
      if (name.starts_with(".") || it->is_directory(type_ec)) continue;
      names.push_back(std::move(name));
    }
    if (ec) return Unexpected(Errorf("open %s: %s", fpath_, errnoText(ec.value())));
    // The system lists names in no fixed order, and the order decides which file wins. The
    // comparison is by byte, so "10.yaml" is merged before "9.yaml".
    std::sort(names.begin(), names.end());
    std::vector<Entry> entries;
    for (const auto& name : names) {
      auto one = readOne((fs::path(fpath_) / name).string());
      if (!one) return one;
      entries.push_back(std::move(one->front()));
    }
    return entries;
  }

 private:
  static Result<std::vector<Entry>> readOne(const std::string& path) {
    auto data = readFile(path);
    if (!data) return Unexpected(data.error());
    // A name without a dot gets an empty format, so readEntry later stores the file's whole
    // content as a text under that name.
    const std::string name = fs::path(path).filename().string();
    return std::vector<Entry>{{name, std::move(*data), formatOf(name)}};
  }

  std::string fpath_;
};

class EnvSource final : public Source {
 public:
  explicit EnvSource(bool strip_underscore) : strip_underscore_(strip_underscore) {}

  Result<std::vector<Entry>> Read() override {
    std::vector<Entry> entries;
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
      const std::string_view var = *env;
      // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c". Without any
      // "=" the whole text is the name and the value is empty.
      const auto eq = var.find('=');
      std::string name(var.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : var.substr(eq + 1));
      if (name == kConfigKeyVariable || name == kConfigKeyFileVariable) continue;
      // This runs before the test for an empty name: a variable called "_" becomes "" and is
      // dropped, while "_App.X" becomes "App.X".
      if (strip_underscore_ && name.starts_with("_")) name.erase(0, 1);
      if (name.empty()) continue;
      entries.push_back({std::move(name), std::move(value), ""});
    }
    return entries;
  }

 private:
  bool strip_underscore_;
};

class EtcdSource final : public Source {
 public:
  EtcdSource(std::shared_ptr<etcd::Client> client, std::string prefix)
      : client_(std::move(client)), prefix_(std::move(prefix)) {}

  Result<std::vector<Entry>> Read() override {
    auto found = client_->GetPrefix(Context(), prefix_);
    if (!found) return Unexpected(found.error());
    std::vector<Entry> entries;
    for (auto& kv : found->kvs) {
      // Only the last path element counts, so "/conf.d/app" has no format despite its dot. The
      // format must be worked out before kv.key is moved into the entry.
      const auto slash = kv.key.find_last_of("/\\");
      const std::string format = formatOf(slash == std::string::npos ? kv.key : kv.key.substr(slash + 1));
      entries.push_back({std::move(kv.key), std::move(kv.value), format});
    }
    return entries;
  }

 private:
  std::shared_ptr<etcd::Client> client_;
  std::string prefix_;
};
}  // namespace

std::unique_ptr<Source> NewFileSource(std::string fpath) { return std::make_unique<FileSource>(std::move(fpath)); }

std::unique_ptr<Source> NewEnvSource(bool strip_underscore) { return std::make_unique<EnvSource>(strip_underscore); }

Result<std::unique_ptr<Source>> NewEtcdSource(std::shared_ptr<etcd::Client> client, std::string prefix) {
  // An empty prefix would match every key in etcd, so it is refused before a source exists.
  if (prefix.empty()) return Unexpected(Error::New("path invalid"));
  return std::unique_ptr<Source>(std::make_unique<EtcdSource>(std::move(client), std::move(prefix)));
}

Result<Tree> LoadSources(const std::vector<std::unique_ptr<Source>>& sources) {
  std::vector<Entry> entries;
  for (const auto& source : sources) {
    auto read = source->Read();
    if (!read) return Unexpected(read.error());
    std::move(read->begin(), read->end(), std::back_inserter(entries));
  }
  return mergeEntries(entries);
}
}  // namespace kestrune::config
