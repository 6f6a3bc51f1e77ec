/*
 * Reads the CA file from the harness's directory; a missing file gives an empty string.
 */
#include "tests/platform/regional_harness.h"

#include <fstream>
#include <sstream>

namespace tests::platform {

std::string regionalCA(const Harness& h) {
  std::ifstream in(h.dir() + "/regional-ca.pem");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tests::platform
