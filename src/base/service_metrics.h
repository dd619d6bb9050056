// The service's metrics, one catalogue so that every layer counts into the same
// names: the scheduler, the broker clients, the platform client, the firings
// and the timeout passes each keep the children they touch. Children of fixed
// label values are resolved here once; a call site pays its atomic increments.
#pragma once

#include <string_view>

#include "src/base/metrics.h"

namespace kestrune::base::metrics {

struct ServiceMetrics {
  // Tests pass a registry of their own; the process's metrics join Default().
  explicit ServiceMetrics(Registry& registry = Default());

  CounterFamily firingsStarted;
  CounterFamily firingsSkipped;  // the entry's previous firing still runs
  CounterFamily firingsRefused;  // label rule: year, last_day, validity, send
  CounterFamily runStartsFailed;
  CounterFamily firingsFenced;     // due while this replica was not the active one
  HistogramFamily firingLateness;  // from the due second to the start call
  CounterFamily eventsReceived;    // label kind: add, change, other
  CounterFamily topicErrors;
  HistogramFamily rebuildDuration;
  CounterFamily rebuildsFailed;  // the project's flow list could not be read; its entries stay
  CounterFamily platformCalls;   // label method
  CounterFamily platformCallErrors;
  CounterFamily warningPasses;
  CounterFamily warningFlowsStarted;
  CounterFamily warningFlowsSkipped;  // within the flow's trigger interval
  CounterFamily firingsCaughtUp;      // missed seconds fired late, within the catch-up window
  CounterFamily firingsMissed;        // label reason: window (before it), ledger (none to tell what ran)
  CounterFamily firingsDeduplicated;  // seconds the ledger held already: run by another replica or process
  CounterFamily ledgerUnavailable;    // firings that went on under the fence alone, Redis not answering
  CounterFamily ledgerRoundTrips;     // batches of claims sent to Redis
  CounterFamily firingsUncertain;     // claimed by a process that ended before its run's request was answered

  Counter& started;
  Counter& skipped;
  Counter& refusedYear;
  Counter& refusedLastDay;
  Counter& refusedValidity;
  Counter& refusedSend;
  Counter& failed;
  Counter& fenced;
  Histogram& lateness;
  Histogram& rebuild;
  Counter& rebuildFailed;
  Counter& passes;
  Counter& warningStarted;
  Counter& warningSkipped;
  Counter& topicError;
  Counter& eventAdd;
  Counter& eventChange;
  Counter& eventOther;
  Counter& caughtUp;
  Counter& missedWindow;
  Counter& missedLedger;
  Counter& missedLate;
  Counter& deduplicated;
  Counter& withoutLedger;
  Counter& ledgerBatches;
  Counter& uncertain;

  Counter& Event(std::string_view kind);
};

ServiceMetrics& Service();
}  // namespace kestrune::base::metrics
