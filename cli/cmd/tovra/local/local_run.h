// `tovra local run`: the developer's service projects beside a local console,
// with the port checks before anything starts, a status screen while they run
// and an orderly stop on Ctrl+C, on a termination signal or when a service
// process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/cmd/tovra/cmdutil/command_options.h"
#include "cli/cmd/tovra/local/screen/local_records.h"

namespace tovra::cmd {

Command runCommand(App& app);

// The report of the ports that several services claim, "" when none is shared.
std::string findPortConflicts(const std::vector<serviceCommand>& services);

// Whether something on this machine accepts connections on `port`, over IPv4
// or IPv6 loopback.
bool portInUse(std::uint16_t port);
// The report of the ports of `services` that are in use, "" when none is;
// `inUse` answers for one port.
std::string checkPortAvailability(const std::vector<serviceCommand>& services,
                                  const std::function<bool(std::uint16_t)>& inUse = portInUse);
// `report` with the advice that ends a port report, "" for an empty report.
std::string withPortAdvice(std::string report);

}  // namespace tovra::cmd
