// The libpqxx side of the client. Private to the package.
#pragma once

#include <memory>
#include <string>

#include "operators/common/postgres/postgres.h"

namespace tovra::postgres {

// A connection opened with the keyword/value `conninfo`, as the client's executor. Connecting
// ends with the context's error once the context is cancelled or its deadline passes.
base::Result<std::unique_ptr<Executor>> connect(const k8s::Context& ctx,
                                                const std::string& conninfo);

}  // namespace tovra::postgres
