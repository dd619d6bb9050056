/*
 * Writes one timestamped line straight to standard error, going on after a short write and
 * dropping the rest of the line if a write fails or makes no progress.
 */
#include "src/config/stdlog.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace kestrune::config {

void StdLog(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  if (!line.ends_with('\n')) line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace kestrune::config
