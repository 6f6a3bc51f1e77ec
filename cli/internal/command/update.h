// Versions of the program and of the local runtime, as the platform publishes
// them: the daily notice of a newer release and the newest runtime's tag.
//
// Both fetch a one-line text file over HTTPS with the server's certificate
// verified (against SSL_CERT_FILE when the environment names one) and with
// --timeout as the limit of the whole request.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/internal/command/app.h"
#include "lib/base/error.h"
#include "lib/cmdline/command.h"

namespace tovra::command {

// Tells the user on standard error, at most once a day (at every run of a
// command that declares Notices::EveryRun, never for one that declares
// Notices::Never, never for a development build), that a newer release
// exists. Never fails: a failed lookup is one line on standard error
// and still uses up the day's check.
void checkVersionUpdate(App& app, config::Config& conf, std::string_view programVersion,
                        const cmdline::Command& cmd);

// The download site's latest version, without leading and trailing line
// breaks. A failure is also printed on standard error.
base::Result<std::string> getLatestVersion(App& app);

// Prints the notices for `latest` against `current`: the "needs to be
// updated" line when the major version went up, and, unless a word of the
// command line is exactly "--quiet" or "-q", the new-version notice when
// `latest` is newer.
void compareVersion(App& app, std::string_view latest, std::string_view current);

// The integer before the first "."; -1, with a line on `err`, when there is none.
int extractMajor(std::ostream& err, std::string_view version);

// The newest local runtime's tag, from the management host of `conf`'s
// current context (its port ignored: the file is served on the HTTPS port).
base::Result<std::string> GetLatestRuntimeVersion(const App& app, const config::Config& conf);

}  // namespace tovra::command
