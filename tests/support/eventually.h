// Waiting for what another thread or process does: discovery following etcd,
// a service reaching a state, a run arriving at the simulated platform.
#pragma once

#include <chrono>
#include <thread>

namespace kestrune::testing {

// Polls `done` every `every` until it holds or `limit` has passed; returns
// whether it held. The limit bounds a broken run, it is not a measurement.
template <class F>
bool Eventually(F done, std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                std::chrono::steady_clock::duration every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}
}  // namespace kestrune::testing
