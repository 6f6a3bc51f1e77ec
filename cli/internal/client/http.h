// The holder of what the plain HTTP calls to the container registry need: the
// configuration (for the cached registry token) and the management client
// (which issues that token). The pre-run step makes one per process.
#pragma once

namespace tovra::config {
class Config;
}

namespace tovra::client {

class Client;

struct HTTP {
  config::Config* Conf = nullptr;
  Client* ManagementClient = nullptr;
};

}  // namespace tovra::client
