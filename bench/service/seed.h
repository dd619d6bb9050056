// Seeds for the service benchmark: schedule flows of the kinds the platform
// stores (periods, fixed dates, ready cron expressions with year ranges), none
// due during a short run, and projects holding them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::servicebench {
// Schedule flow number `i`: a published flow with a small drawing.
nlohmann::json ScheduleFlow(const std::string& project, int i);

// Adds `project` with `flows` schedule flows to the seed; listed projects are
// what the project service answers (the start-up registers those).
void AddProject(nlohmann::json& seed, const std::string& project, int flows, bool listed);

// A seed with the benchmark's key pair and no projects.
nlohmann::json EmptySeed();

inline constexpr const char* kAK = "bench-ak";
inline constexpr const char* kSK = "bench-sk";
}  // namespace kestrune::servicebench
