// A certificate authority and a loopback server certificate made at start, so
// TLS is tested for real without any key kept in the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace httplib {
class SSLServer;
}

namespace tests::platform {

struct Certificates {
  std::string caPEM;
  std::string serverCertPEM;
  std::string serverKeyPEM;
};

// A fresh CA and a server certificate it signs, valid for "localhost",
// 127.0.0.1 and ::1.
base::Result<Certificates> makeCertificates();

// A TLS server presenting `certs`' server certificate; `what` names the
// server in errors ("registry").
base::Result<std::unique_ptr<httplib::SSLServer>> makeHTTPSServer(const Certificates& certs,
                                                                  std::string_view what);

// Writes `certs`' CA to `path`, for the clients that must trust it.
base::Result<void> writeCA(const Certificates& certs, const std::string& path);

}  // namespace tests::platform
