/*
 * Fills a temporary folder with keys and certificates by running one shell script in it, then
 * reads and writes files there by bare name. The script runs in the constructor, which throws on
 * failure, so a finished object has had its script succeed. The free function runs a single
 * openssl command outside that folder's bookkeeping.
 */
#include "tests/support/keyfiles.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Order matters: later commands read files made by earlier ones, as rsa.pub comes from rsa.key.
// The relative names put everything in the working directory.
constexpr const char* kScript = R"(set -e
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
openssl pkey -in rsa.key -pubout -out rsa.pub
openssl pkey -in rsa.key -traditional -out rsa1.key
openssl rsa -in rsa.key -RSAPublicKey_out -out rsa1.pub 2>/dev/null
openssl req -x509 -new -key rsa.key -subj /CN=tovra-test -days 2 -out rsa.crt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null
openssl pkey -in other.key -pubout -out other.pub
openssl req -x509 -new -key other.key -subj /CN=tovra-test-ca -days 2 -out ca.crt
openssl ecparam -name prime256v1 -genkey -noout -out ec.key
openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec8.key
openssl pkey -in ec.key -pubout -out ec.pub
openssl ecparam -name prime256v1 -genkey -noout | openssl pkey -pubout -out ec2.pub
openssl genpkey -algorithm ed25519 -out ed.key
openssl pkey -in ed.key -pubout -out ed.pub
openssl genpkey -algorithm ed25519 | openssl pkey -pubout -out ed2.pub
openssl genpkey -algorithm x25519 -out x25519.key
openssl pkey -in x25519.key -pubout -out x25519.pub
openssl pkcs8 -topk8 -in rsa.key -passout pass:secret -out enc.key
openssl ecparam -name secp256k1 -genkey -noout -out k1.key
)";

}  // namespace

KeyFiles::KeyFiles() {
  ProcessResult r =
      runProcess({"sh", "-c", kScript}, {.env = std::nullopt, .input = "", .cwd = dir()});
  if (r.status != 0) throw std::runtime_error("making the key files failed: " + r.err);
}

// A file that can't be opened reads as an empty string.
std::string KeyFiles::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string KeyFiles::write(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(path(name), std::ios::binary) << content;
  return path(name);
}

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv);
  if (r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
  return r.out;
}

}  // namespace testsupport
