/*
 * Runs a queued batch: valid commands go to the runner together, then each entry receives its
 * reply or its own refusal.
 */
#include "src/redisdb/pipeline.h"

namespace kestrune::redisdb {

const Error& ErrNotExecuted() {
  static const Error err = Error::New("redis: pipeline not executed");
  return err;
}

Result<void> Pipeliner::Exec(const Context& ctx) {
  auto queued = std::move(commands_);
  commands_.clear();
  std::vector<const Args*> sendable;
  for (const Queued& q : queued) {
    if (!q.invalid) sendable.push_back(&q.args);
  }
  std::vector<Result<Reply>> replies;
  if (!sendable.empty()) replies = runner_(ctx, sendable);
  Error first;
  // Advances only for commands that were sent: if the second of three was refused, the third takes
  // replies[1].
  size_t next = 0;
  for (Queued& q : queued) {
    Error err = q.invalid ? q.deliver(Unexpected(q.invalid)) : q.deliver(std::move(replies[next++]));
    if (err && !first) first = err;
  }
  if (first) return Unexpected(first);
  return {};
}
}  // namespace kestrune::redisdb
