/*
 * Moves a settled second into etcd as a small JSON value and reads it back. Marks::Write asks the
 * source for the second, drops it unless it is newer than the last one this object stored and
 * within the accepted years, then puts it with or without a holder's guard. Marks::Read passes the
 * stored text through ParseMark, which applies the same range. LoneMarks calls Write, unguarded,
 * from its own thread, and its Stop joins that thread before one last write.
 */
#include "src/replica/progress.h"

#include "src/base/json.h"
#include "src/logger/logger.h"

namespace kestrune::replica {
namespace {
// A due second outside these years is nobody's mark.
constexpr int64_t kEarliest = 946684800;  // 2000-01-01
constexpr int64_t kLatest = 32503680000;  // 3000-01-01
}  // namespace

std::string MarkKey(const std::string& server_name, std::string_view scope) {
  return "/" + (server_name.empty() ? std::string("kestrune") : server_name) + "/progress/" + std::string(scope);
}

std::string FormatMark(const Mark& mark) { return nlohmann::json{{"through", mark.through}, {"by", mark.by}}.dump(); }

Result<Mark> ParseMark(std::string_view text) {
  auto json = base::ParseJson(text, "progress mark");
  if (!json) return Unexpected(json.error());
  // JSON that is not an object gives end() here, so an array or a bare number fails the same check
  // as a missing field.
  const auto through = json->is_object() ? json->find("through") : json->end();
  if (through == json->end() || !through->is_number_integer()) {
    return Unexpected(Error::New("progress mark: no integer \"through\""));
  }
  Mark mark;
  mark.through = through->get<int64_t>();
  if (mark.through < kEarliest || mark.through >= kLatest) {
    return Unexpected(Errorf("progress mark: \"through\" %d is no due second", mark.through));
  }
  if (const std::string* by = base::TextOf(*json, "by")) mark.by = *by;
  return mark;
}

Marks::Marks(std::shared_ptr<etcd::Client> etcd, std::string key, std::string identity)
    : etcd_(std::move(etcd)), key_(std::move(key)), identity_(std::move(identity)) {}

void Marks::SetSource(MarkSource source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

Result<std::optional<Mark>> Marks::Read(const Context& ctx) const {
  auto got = etcd_->Get(ctx, key_);
  if (!got) return Unexpected(got.error());
  if (got->kvs.empty()) return std::optional<Mark>();
  auto mark = ParseMark(got->kvs[0].value);
  if (!mark) return Unexpected(Errorf("%s: %s", key_, mark.error()));
  return std::optional<Mark>(std::move(*mark));
}

void Marks::Write(const Context& ctx, const Holder* holder) {
  MarkSource source;
  int64_t written = 0;
  {
    std::lock_guard lock(mu_);
    // Copied out so that neither the source nor the etcd call runs under mu_, which would hold up
    // SetSource and Writes.
    source = source_;
    written = written_;
  }
  if (!source) return;
  // With 1766052000 stored, a source still at 1766052000 sends nothing, while 1766052005 is put.
  const auto through = source();
  // Nothing new, or a second no writer would mean (a scheduler not yet run).
  if (!through || *through <= written || *through < kEarliest || *through >= kLatest) return;
  const std::string value = FormatMark({*through, identity_});
  Result<bool> put = true;
  if (holder) {
    put = etcd_->PutIfHeld(ctx, key_, value, holder->key, holder->identity, holder->lease);
  } else if (auto revision = etcd_->Put(ctx, key_, value); !revision) {
    put = Unexpected(revision.error());
  }
  std::lock_guard lock(mu_);
  // Failed and refused puts count too.
  ++writes_;
  if (!put) {
    if (!failing_) logger::Warnf("写进度标记 %s 失败,%v", key_, put.error());
    failing_ = true;
    return;
  }
  if (failing_) logger::Infof("写进度标记 %s 已恢复", key_);
  failing_ = false;
  // Refused: the leader key is another's now, and so is the mark.
  if (*put) written_ = std::max(written_, *through);
}

uint64_t Marks::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

LoneMarks::LoneMarks(std::shared_ptr<Marks> marks, std::chrono::milliseconds every)
    : marks_(std::move(marks)), every_(every) {}

LoneMarks::~LoneMarks() { Stop(); }

void LoneMarks::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, every_, [this] { return stopping_; })) {
      // Unlocked during the call, so Stop can set stopping_ meanwhile; its join then waits for the
      // call to return.
      lock.unlock();
      const auto call = base::WithTimeout(Context::Background(), every_);
      marks_->Write(call.ctx, nullptr);
      call.cancel();
      lock.lock();
    }
  });
}

void LoneMarks::Stop() {
  {
    std::lock_guard lock(mu_);
    // The destructor after an explicit Stop returns here and writes no second final mark.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  const auto call = base::WithTimeout(Context::Background(), std::chrono::seconds(2));
  marks_->Write(call.ctx, nullptr);
  call.cancel();
}
}  // namespace kestrune::replica
