// One test platform for the whole test binary, started on first use; the
// process trusts its CA from then on.
#pragma once

#include "tests/platform/harness.h"

namespace tests::e2e {

tests::platform::Harness& platform();

}  // namespace tests::e2e
