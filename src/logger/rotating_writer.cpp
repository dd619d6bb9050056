/*
 * Appends log lines to a file whose name follows the clock and moves to a new file when the period
 * or the size limit is passed. Each Write works out the period's name, compares it with the one in
 * use and calls open when it differs, when no file is open or when the file is full. A successful
 * open then repoints the link and clears out old files, so that upkeep happens at rotation and not
 * for every line. NewRotatingWriter checks and completes the options before a writer exists.
 */
#include "src/logger/rotating_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace kestrune::logger {
namespace fs = std::filesystem;
namespace {

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(RotatingOptions o) : o_(std::move(o)) {}

  // The size is checked before the line is written, so a line is never split and a file may pass
  // the limit by its last line. With a limit of 10, an 11-byte line goes into the empty file and
  // the next line opens ".1".
  Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    const std::string base = RotatedName(o_, base::Clock::to_time_t(o_.now()));
    // A file that is not open counts as a new period, so after a failed open or write the next
    // line tries again from suffix 0.
    if (base != base_ || !out_.is_open()) {
      base_ = base;
      generation_ = 0;
      if (auto opened = open(); !opened) return opened;
    } else if (o_.rotation_size > 0 && size_ >= o_.rotation_size) {
      ++generation_;
      if (auto opened = open(); !opened) return opened;
    }
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushing here makes a full disk show up as the error of this very line, not of a later one.
    out_.flush();
    if (!out_) {
      // Closing sends the next Write through open again, which also takes the size from the file
      // itself.
      out_.close();
      return Unexpected(base::Errorf("write %s: %s", current_, std::strerror(errno)));
    }
    size_ += static_cast<int64_t>(line.size());
    return {};
  }

 private:
  // Opens the file for base_ and generation_ in append mode. With a limit of 10, a base file of 11
  // bytes and a ".1" of 7, it settles on ".1" and continues it. Without a size limit the loop does
  // not run and an existing file is simply continued.
  Result<void> open() {
    current_ = generation_ == 0 ? base_ : base_ + "." + std::to_string(generation_);
    // A file of this name may already be full from an earlier run: move past it.
    std::error_code ec;
    while (o_.rotation_size > 0 && fs::exists(current_, ec) &&
           static_cast<int64_t>(fs::file_size(current_, ec)) >= o_.rotation_size) {
      current_ = base_ + "." + std::to_string(++generation_);
    }
    const fs::path path(current_);
    // An error here is not reported by itself; the open below then fails and names the file.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (out_.is_open()) out_.close();
    out_.clear();
    out_.open(current_, std::ios::app | std::ios::binary);
    if (!out_) return Unexpected(base::Errorf("open %s: %s", current_, std::strerror(errno)));
    // Bytes from an earlier run count towards the limit too.
    size_ = static_cast<int64_t>(fs::file_size(path, ec));
    if (ec) size_ = 0;
    link();
    purge();
    return {};
  }

  // Points the link at the current file, replacing it in one step.
  void link() {
    const fs::path link(o_.output_file);
    const fs::path target(current_);
    // A relative link is resolved from its own folder, so logs/app.log must hold
    // app.log.202403011000; with the folder in it, the link would lead to logs/logs.
    const fs::path relative = target.parent_path() == link.parent_path() ? target.filename() : target;
    const fs::path tmp = link.string() + ".tmp_link";
    std::error_code ec;
    // A temporary link left by an interrupted run would make create_symlink fail.
    fs::remove(tmp, ec);
    fs::create_symlink(relative, tmp, ec);
    if (!ec) fs::rename(tmp, link, ec);
  }

  // Deletes rotated files past the age limit, or beyond the keep count.
  void purge() {
    const fs::path link(o_.output_file);
    const fs::path dir = link.has_parent_path() ? link.parent_path() : fs::path(".");
    const std::string prefix = link.filename().string() + ".";
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(prefix) || name.ends_with(".tmp_link") || !e.is_regular_file(ec)) continue;
      const std::string rest = name.substr(prefix.size());
      // Only names with twelve digits after the prefix are candidates. app.log.202403011000.1
      // qualifies, while app.log.bak is left alone.
      if (rest.size() < 12 || !std::all_of(rest.begin(), rest.begin() + 12, ::isdigit)) continue;
      files.emplace_back(e.last_write_time(ec), e.path());
    }
    // Newest first, so the index is the number of newer files. With a keep count of 2, indexes 0
    // and 1 stay, and the current file is part of that count.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(o_.max_age_minutes);
    for (size_t i = 0; i < files.size(); ++i) {
      const bool too_many = o_.keep_count > 0 && i >= static_cast<size_t>(o_.keep_count);
      const bool too_old = o_.max_age_minutes > 0 && files[i].first < cutoff;
      // The current file stays whatever its age or place; an old file that was reopened keeps its
      // old modification time until a line is written.
      if ((too_many || too_old) && files[i].second.string() != current_ &&
          fs::path(current_).filename() != files[i].second.filename()) {
        fs::remove(files[i].second, ec);
      }
    }
  }

  const RotatingOptions o_;
  std::mutex mu_;  // guards everything below
  std::ofstream out_;
  std::string base_;
  std::string current_;
  // 0 stands for the name without a suffix.
  int generation_ = 0;
  int64_t size_ = 0;
};
}  // namespace

// The clock keeps its default, as the Log section has no setting for it.
RotatingOptions RotatingOptions::FromLog(const Options& c) {
  RotatingOptions o;
  o.output_file = c.OutputFile;
  o.rotation_minutes = c.RotationTime;
  o.rotation_size = c.RotationSize;
  o.keep_count = c.RotationCount;
  o.max_age_minutes = c.MaxAge;
  return o;
}

std::string RotatedName(const RotatingOptions& o, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (o.rotation_minutes > 0) {
    // Round the local wall-clock time down to a multiple of the rotation time.
    const int64_t step = int64_t{o.rotation_minutes} * 60;
    // Rounding is done on local seconds, so a period of 1440 minutes starts at local midnight. At
    // 10:37 the remainder is 38220 seconds, and taking that off gives 00:00 of the same day. The
    // double remainder keeps the result from going negative for times before 1970.
    const int64_t wall = static_cast<int64_t>(t) + tm.tm_gmtoff;
    const std::time_t rounded = static_cast<std::time_t>(wall - ((wall % step) + step) % step - tm.tm_gmtoff);
    localtime_r(&rounded, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
  return o.output_file + "." + buf;
}

// Touches no file: a path that cannot be opened shows up as the error of the first Write.
Result<std::shared_ptr<Writer>> NewRotatingWriter(RotatingOptions options) {
  if (options.max_age_minutes > 0 && options.keep_count > 0) {
    return Unexpected(Error::New("options MaxAge and RotationCount cannot be both set"));
  }
  if (options.max_age_minutes <= 0 && options.keep_count <= 0) options.max_age_minutes = 7 * 24 * 60;
  if (options.output_file.empty()) return Unexpected(Error::New("log file name pattern is empty"));
  return std::shared_ptr<Writer>(std::make_shared<RotatingWriter>(std::move(options)));
}
}  // namespace kestrune::logger
