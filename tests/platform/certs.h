// A certificate authority and a loopback server certificate made at start, so
// TLS is tested for real without any key kept in the tree.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace tests::platform {

struct Certificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

// A fresh CA and a server certificate it signs, valid for "localhost",
// 127.0.0.1 and ::1.
base::Result<Certificates> makeCertificates();

}  // namespace tests::platform
