// A client of the platform's control API, for the harnesses.
#pragma once

#include <httplib.h>

namespace tests::platform {

// The platform answers on loopback, but on a loaded machine a control call that carries many
// MiB (a large failure body) takes longer than httplib's 5 s default. A platform that hangs is
// caught by the test's own time limit instead.
inline httplib::Client controlClient(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  return client;
}

}  // namespace tests::platform
