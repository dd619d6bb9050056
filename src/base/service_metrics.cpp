/*
 * Registers the service's counters and histograms in one registry and hands out ready-made
 * references to their children. The constructor first creates the families, each with its name,
 * help text, label names and, for histograms, bucket bounds, and then looks up the children whose
 * label values are known in advance. Callers increment those references directly, or go through
 * Event when the label value arrives as text. Service() supplies the instance that the whole
 * process shares, while an instance built with another registry keeps its counts apart from it.
 */
#include "src/base/service_metrics.h"

namespace kestrune::base::metrics {

// Members are initialised in the header's declaration order, not in the order of this list, so
// each family must stay declared above the references taken from it; otherwise With would run on a
// family not yet constructed. Each With passes one value per label name of its family, hence an
// empty list for families without labels. The two platform call families get no child here,
// because their method value is known only at the call. Bucket bounds are in seconds and ascend: a
// lateness of 0.03 counts from the 0.05 bucket upwards, and one of 12 exceeds the last bound of
// 10.
ServiceMetrics::ServiceMetrics(Registry& registry)
    : firingsStarted("kestrune_firings_started_total", "Schedule firings that started a flow run.", {}, {}, registry),
      firingsSkipped("kestrune_firings_skipped_total",
                     "Schedule firings skipped because the entry's previous firing still ran.", {}, {}, registry),
      firingsRefused("kestrune_firings_refused_total", "Schedule firings refused by a rule of the flow.", {"rule"}, {},
                     registry),
      runStartsFailed("kestrune_run_starts_failed_total", "Schedule firings whose flow run could not be started.", {},
                      {}, registry),
      firingsFenced("kestrune_firings_fenced_total",
                    "Firings and alarm starts left to the active replica (this one was a standby or past its lease).",
                    {}, {}, registry),
      firingLateness("kestrune_firing_lateness_seconds", "Time from a firing's due second to its start call.", {},
                     {0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}, registry),
      eventsReceived("kestrune_events_received_total", "Schedule-flow events received from the broker.", {"kind"}, {},
                     registry),
      topicErrors("kestrune_topic_errors_total", "Broker messages dropped for a topic that names no event.", {}, {},
                  registry),
      rebuildDuration("kestrune_rebuild_duration_seconds", "Duration of rebuilding a project's schedule entries.", {},
                      {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}, registry),
      rebuildsFailed("kestrune_rebuilds_failed_total",
                     "Rebuilds of a project's schedule entries that failed to read its flow list (the entries stay).",
                     {}, {}, registry),
      platformCalls("kestrune_platform_calls_total", "Calls made to the platform's services.", {"method"}, {},
                    registry),
      platformCallErrors("kestrune_platform_call_errors_total", "Calls to the platform's services that failed.",
                         {"method"}, {}, registry),
      warningPasses("kestrune_timeout_warning_passes_total", "Timeout-warning passes run, one per project.", {}, {},
                    registry),
      warningFlowsStarted("kestrune_warning_flows_started_total", "Alarm flows started by a timeout-warning pass.", {},
                          {}, registry),
      warningFlowsSkipped("kestrune_warning_flows_skipped_interval_total",
                          "Alarm flows not started because their trigger interval had not passed.", {}, {}, registry),
      firingsCaughtUp("kestrune_firings_caught_up_total",
                      "Seconds missed while no replica fired (a restart, a failover), fired late within the "
                      "catch-up window.",
                      {}, {}, registry),
      firingsMissed("kestrune_firings_missed_total",
                    "Due seconds not fired: before the catch-up window, with no ledger to tell which ran, or "
                    "too late to start (past the misfire bound).",
                    {"reason"}, {}, registry),
      firingsDeduplicated("kestrune_firings_deduplicated_total",
                          "Firings not started because the ledger held their second: run already by another "
                          "replica or an earlier process.",
                          {}, {}, registry),
      ledgerUnavailable("kestrune_ledger_unavailable_total",
                        "Firings started under the replica fence alone because the ledger in Redis did not answer.", {},
                        {}, registry),
      ledgerRoundTrips("kestrune_ledger_round_trips_total",
                       "Batches of claims sent to the ledger in Redis (the claims of one due second travel together).",
                       {}, {}, registry),
      firingsUncertain("kestrune_firings_uncertain_total",
                       "Seconds a catch-up found claimed by an earlier process whose run request was never marked "
                       "answered: the run may or may not have started (App.CatchUp.Uncertain decides).",
                       {}, {}, registry),
      started(firingsStarted.With({})),
      skipped(firingsSkipped.With({})),
      refusedYear(firingsRefused.With({"year"})),
      refusedLastDay(firingsRefused.With({"last_day"})),
      refusedValidity(firingsRefused.With({"validity"})),
      refusedSend(firingsRefused.With({"send"})),
      failed(runStartsFailed.With({})),
      fenced(firingsFenced.With({})),
      lateness(firingLateness.With({})),
      rebuild(rebuildDuration.With({})),
      rebuildFailed(rebuildsFailed.With({})),
      passes(warningPasses.With({})),
      warningStarted(warningFlowsStarted.With({})),
      warningSkipped(warningFlowsSkipped.With({})),
      topicError(topicErrors.With({})),
      eventAdd(eventsReceived.With({"add"})),
      eventChange(eventsReceived.With({"change"})),
      eventOther(eventsReceived.With({"other"})),
      caughtUp(firingsCaughtUp.With({})),
      missedWindow(firingsMissed.With({"window"})),
      missedLedger(firingsMissed.With({"ledger"})),
      missedLate(firingsMissed.With({"late"})),
      deduplicated(firingsDeduplicated.With({})),
      withoutLedger(ledgerUnavailable.With({})),
      ledgerBatches(ledgerRoundTrips.With({})),
      uncertain(firingsUncertain.With({})) {}

// Maps a kind to one of three children resolved at construction, so unexpected kinds cannot add
// new series. The match is exact and case-sensitive: "add" and "change" have their own counters,
// while "Add", "delete" or an empty kind count as other. Nothing is counted here; the caller
// increments the returned counter.
Counter& ServiceMetrics::Event(std::string_view kind) {
  return kind == "add" ? eventAdd : kind == "change" ? eventChange : eventOther;
}

// The first call builds the instance in the Default() registry and later calls return the same
// one. Initialisation of a local static is thread-safe, so threads that race on the first call
// still get a single instance and the families are registered once. References taken from it can
// be kept for the life of the process.
ServiceMetrics& Service() {
  static auto* metrics = new ServiceMetrics();  // never destroyed: firings may count during exit
  return *metrics;
}
}  // namespace kestrune::base::metrics
