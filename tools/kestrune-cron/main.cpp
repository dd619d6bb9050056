// kestrune-cron: next firing times, Chinese descriptions and built expressions.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "src/cron/zone.h"
#include "tools/kestrune-cron/commands.h"

namespace {
using namespace kestrune;

// Returns the exit status, so errors can be reported and returned in one statement.
int fail(const Error& err) {
  std::cerr << "kestrune-cron: " << err.Text() << "\n";
  return 1;
}

// Nothing is printed until all firings are known, so a refused expression or count leaves standard
// output empty.
int next(const std::string& spec, int64_t from, long count, const cron::ParseOptions& options) {
  const auto firings = crontool::NextFirings(spec, cron::Seconds(std::chrono::seconds(from)), count, options);
  if (!firings) return fail(firings.error());
  for (const auto& t : firings->times)
    std::cout << t.time_since_epoch().count() << "\t" << cron::LocalText(t.time_since_epoch().count()) << "\n";
  // Tells a schedule that has run out from one cut short by the count; it may follow some times.
  if (firings->ended) std::cout << "NONE\n";
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Cron expressions of kestrune: next firings, descriptions, built expressions"};
  // Exactly one subcommand is required, which lets "next" and "describe" share `spec` and lets the
  // last branch below assume "build".
  app.require_subcommand(1);

  std::string spec, type, start_time;
  // floor drops the fraction of the current second, as the option takes whole seconds.
  int64_t from = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  long count = 5;
  bool batch = false;
  int weekday_base = cron::kPlatformDialect.weekday_base;
  auto* next_cmd = app.add_subcommand("next", "print the next firing times (local zone from TZ)");
  // EXPR is not marked required because --batch does without it; the check comes after parsing.
  next_cmd->add_option("EXPR", spec, "six-field cron expression or descriptor");
  next_cmd->add_option("--from", from, "start after this Unix second (default: now)");
  next_cmd->add_option("--count", count, "how many firings (default 5)");
  next_cmd->add_flag("--batch", batch, "read EXPR<TAB>FROM<TAB>COUNT lines from standard input");
  // Any value but 0 and 1 is refused while parsing.
  next_cmd
      ->add_option("--weekday-base", weekday_base,
                   "day-of-week numbering: 1 (default, as the service) 1-7 = Sunday-Saturday and 0 = Sunday; "
                   "0 the standard 0-6 = Sunday-Saturday")
      ->check(CLI::IsMember({0, 1}));

  auto* describe_cmd = app.add_subcommand("describe", "print the Chinese description");
  describe_cmd->add_option("EXPR", spec, "cron expression")->required();

  auto* build_cmd = app.add_subcommand("build", "print the expression built from schedule settings");
  build_cmd->add_option("TYPE", type, "period kind, such as 5minute or week")->required();
  build_cmd->add_option("STARTTIME_JSON", start_time, "the startTime settings as a JSON object")->required();

  // Returns from main on a parse error or --help, so required arguments are present below.
  CLI11_PARSE(app, argc, argv);

  if (next_cmd->parsed()) {
    const cron::ParseOptions options = crontool::WithWeekdayBase(weekday_base);
    // Batch mode takes its expressions, starts and counts from the input lines, so EXPR, --from
    // and --count have no effect here. It exits with 0 even when some lines are answered with ERR.
    if (batch) {
      crontool::RunBatch(std::cin, std::cout, options);
      return 0;
    }
    // Counting occurrences tells a missing EXPR from one given as an empty string, which goes on
    // to the parser.
    if (next_cmd->count("EXPR") == 0) return fail(Error::New("next needs EXPR, or --batch"));
    return next(spec, from, count, options);
  }
  if (describe_cmd->parsed()) {
    const auto text = crontool::Describe(spec);
    if (!text) return fail(text.error());
    std::cout << *text << "\n";
    return 0;
  }
  const auto built = crontool::Build(type, start_time);
  if (!built) return fail(built.error());
  // The text already ends with a newline.
  std::cout << *built;
  return 0;
}
