/*
 * Converts between PEM text, DER bytes and OpenSSL's key and certificate objects, and makes new
 * keys. DecodePEM gives a block's type and bytes, and the caller picks the Parse function that
 * suits them. The three private key parsers share one path: the outer shape of the DER, then the
 * decoder, then the algorithm. Public keys taken from a private key or a certificate are encoded
 * and parsed again, so they are objects of their own. Failures leave as base errors, with
 * OpenSSL's own error queue emptied.
 */
#include "lib/pki/pki.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <cstring>

#include "lib/strings/strings.h"

namespace pki {

void Cleanse(std::string& s) {
  // Has to come before clear, which sets the size to 0 and leaves the bytes in the buffer.
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
  // again.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test a move onto itself would wipe the value it is meant to keep.
  if (this != &o) {
    Cleanse(bytes_);
    bytes_ = std::move(o.bytes_);
    // The standard leaves a moved-from string in an unspecified state; this makes it empty.
    o.bytes_.clear();
  }
  return *this;
}

namespace detail {
void KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }
void CertFree::operator()(x509_st* c) const { X509_free(c); }
}  // namespace detail

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, detail::KeyFree>;

// --- base64 of PEM bodies

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  // This is the exact length of the result: 4 bytes give 6 / 3 * 4 = 8 characters. The text
  // therefore does not outgrow its buffer and leave a partial copy behind while it is built.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read as four groups of six: "Man" is 4D 61 6E, the values 19, 22,
    // 5 and 46, and so "TWFu".
    unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                 static_cast<unsigned char>(in[i + 1]) << 8 | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    // One or two bytes are left, with zero bits in place of the missing ones. "M" alone gives 19
    // and 16, so "TQ==".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" fill; line ends are skipped. Nothing for malformed text.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string out;
  // The low `bits` bits of acc are those not written out yet, fewer than 8 after each round. Older
  // bits stay above them until they shift out at the top, and the mask keeps them out of the
  // result.
  unsigned acc = 0;
  int bits = 0;
  int fill = 0;
  int chars = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    ++chars;
    if (c == '=') {
      ++fill;
      continue;
    }
    int v = base64Value(c);
    // Data after a fill character is malformed, so two padded texts joined together are refused
    // and not read as one.
    if (v < 0 || fill > 0) {
      Cleanse(out);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Whole groups of four with at most two fill characters, as many as the group lacks.
  bool ok = chars % 4 == 0 && fill <= 2 && (fill == 0 || bits == fill * 2);
  // Two characters carry 12 bits, one byte and 4 left over, and need two fills; three carry 18
  // bits, two bytes and 2 left over, and need one. That is why the bits left over must be twice
  // the fill.
  if (!ok) {
    Cleanse(out);
    acc = 0;
    return std::nullopt;
  }
  acc = 0;
  return out;
}

// --- PEM lines

// The line at the start of `data` without its line end and trailing blanks, and what
// follows the line end.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t next;
  if (i == std::string_view::npos) {
    // Without a line feed the whole text is the last line, and nothing follows it.
    i = next = data.size();
  } else {
    // Set before i steps back over a carriage return, so both characters of the line end are
    // skipped: "ab \r\ncd" gives "ab" and "cd".
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

// Both marks include the line feed before them, so a find matches only at the start of a line.
// substr(1) is the form for the very start of the text, where no line feed comes first.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// --- OpenSSL helpers

base::Result<void> failNoKey(std::string_view what) {
  // The queue belongs to the thread and outlives the call; an entry left in it could be taken for
  // the error of a later OpenSSL call. Callers use only the error() of this result, to fail with
  // their own result type.
  ERR_clear_error();
  return base::failf("malformed {}", what);
}

std::string groupName(const EVP_PKEY* key) {
  std::array<char, 64> name{};
  size_t len = 0;
  // An empty name means that OpenSSL has none to give; checkPrivateAlgorithm reports such a curve
  // as explicit parameters.
  if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) return "";
  return std::string(name.data(), len);
}

KeyAlgorithm algorithmOf(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return KeyAlgorithm::RSA;
  if (EVP_PKEY_is_a(key, "EC")) return KeyAlgorithm::ECDSA;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyAlgorithm::Ed25519;
  if (EVP_PKEY_is_a(key, "X25519")) return KeyAlgorithm::X25519;
  return KeyAlgorithm::Other;
}

std::string nameOf(const EVP_PKEY* key) {
  switch (algorithmOf(key)) {
    case KeyAlgorithm::RSA:
      return "RSA";
    case KeyAlgorithm::ECDSA:
      return "ECDSA";
    case KeyAlgorithm::Ed25519:
      return "Ed25519";
    case KeyAlgorithm::X25519:
      return "X25519";
    case KeyAlgorithm::Other:
      break;
  }
  // Types outside the enum keep OpenSSL's name for them, so that an error message can still say
  // what the key is.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown";
}

// Private keys of the algorithms that keys and certificates of the web use.
base::Result<void> checkPrivateAlgorithm(const EVP_PKEY* key) {
  switch (algorithmOf(key)) {
    case KeyAlgorithm::RSA:
    case KeyAlgorithm::Ed25519:
    case KeyAlgorithm::X25519:
      return {};
    case KeyAlgorithm::ECDSA: {
      std::string g = groupName(key);
      // OpenSSL's name for P-256 is prime256v1; the other three go by their SEC names.
      if (g == "secp224r1" || g == "prime256v1" || g == "secp384r1" || g == "secp521r1") return {};
      return base::failf("unsupported elliptic curve {}", g.empty() ? "(explicit parameters)" : g);
    }
    case KeyAlgorithm::Other:
      break;
  }
  return base::failf("unsupported private key algorithm {}", nameOf(key));
}

// The universal tags of the first two elements of the DER SEQUENCE that is the whole of
// `der` (-1 for a missing or non-universal element); nothing when `der` is not one
// SEQUENCE. OpenSSL's decoders take a key in any of its forms whatever structure they are
// asked for, so the form is told by its shape: PKCS #8 starts with an INTEGER and a
// SEQUENCE, PKCS #1 with two INTEGERs, SEC 1 with an INTEGER and an OCTET STRING.
std::optional<std::array<int, 2>> sequenceShape(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
  ERR_clear_error();
  // Bit 0x80 marks a header that cannot be read and bit 1 an indefinite length, which DER does not
  // allow. p is past the header by now, so the last test refuses both missing bytes and bytes
  // after the SEQUENCE.
  if ((r & 0x80) || (r & 1) || !(r & V_ASN1_CONSTRUCTED) || cls != V_ASN1_UNIVERSAL ||
      tag != V_ASN1_SEQUENCE || p + len != end)
    return std::nullopt;
  // An empty or one-element SEQUENCE still gives a result, but its -1 matches none of the tags
  // that callers ask for.
  std::array<int, 2> tags{-1, -1};
  for (int& t : tags) {
    if (p >= end) break;
    const unsigned char* start = p;
    long l = 0;
    int c = 0;
    int rr = ASN1_get_object(&p, &l, &t, &c, static_cast<long>(end - start));
    ERR_clear_error();
    // The element must end within the input before p is moved past it.
    if ((rr & 0x80) || (rr & 1) || l > end - p) return std::nullopt;
    // Tag numbers repeat between classes: a context tag [2] has the same number as INTEGER and
    // must not pass for one.
    if (c != V_ASN1_UNIVERSAL) t = -1;
    p += l;
  }
  return tags;
}

bool shaped(std::string_view der, int first, int second) {
  auto tags = sequenceShape(der);
  return tags && (*tags)[0] == first && (*tags)[1] == second;
}

// One DER structure of `structure` ("PrivateKeyInfo", "type-specific", ...) of `keyType`
// (any when null), holding at least the parts of `selection`; nothing may follow it.
base::Result<KeyPtr> decodeKey(std::string_view der, const char* structure, const char* keyType,
                               int selection, std::string_view what) {
  ERR_clear_error();
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, selection, nullptr, nullptr);
  if (!ctx) return base::failf("no decoder for {}", what);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // Moves p and lowers left by what it consumed, which is how data after the structure shows up
  // below.
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // Takes ownership before the checks, so each return below frees whatever key was made.
  KeyPtr key(raw);
  if (ok != 1 || !key) return base::fail(failNoKey(what).error());
  if (left != 0) return base::failf("trailing data after {}", what);
  // Even a successful decode can leave entries from decoders that were tried and did not fit.
  ERR_clear_error();
  return key;
}

base::Result<PrivateKey> privateKey(std::string_view der, const char* structure,
                                    const char* keyType, int second, std::string_view what) {
  // The shape comes first because the decoder might accept another form than the one asked for.
  // `second` is the tag that tells the three forms apart.
  if (!shaped(der, V_ASN1_INTEGER, second)) return base::fail(failNoKey(what).error());
  KeyPtr key = TRY(decodeKey(der, structure, keyType, EVP_PKEY_KEYPAIR, what));
  // Needed after decoding because a PKCS #8 structure names its own algorithm and is decoded with
  // no key type asked for.
  TRY(checkPrivateAlgorithm(key.get()));
  return PrivateKey(std::move(key));
}

// The deleter moves along with the pointer, so the last holder frees the key with KeyFree.
std::shared_ptr<EVP_PKEY> shared(KeyPtr key) { return std::shared_ptr<EVP_PKEY>(std::move(key)); }

base::Result<std::string> spki(const EVP_PKEY* key) {
  ERR_clear_error();
  unsigned char* out = nullptr;
  // With a null out pointer i2d_PUBKEY allocates the buffer, so it is copied and then freed here.
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &out);
  if (n <= 0) {
    ERR_clear_error();
    return base::failf("cannot encode the public key");
  }
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

base::Result<PrivateKey> generated(EVP_PKEY* key, std::string_view what) {
  // The generators pass their result straight in; null is their failure, and any other key is
  // owned from here on.
  if (!key) {
    ERR_clear_error();
    return base::failf("cannot generate {} key", what);
  }
  return PrivateKey(KeyPtr(key));
}

}  // namespace

// --- PEM

std::optional<PEMDecoded> DecodePEM(std::string_view data) {
  // rest is the text not yet consumed. A malformed block is no error: each continue takes up the
  // search after that block's type line and headers, so the loop moves forward until a block is
  // good or no BEGIN is left.
  std::string_view rest = data;
  while (true) {
    // The block starts at the beginning of the text or of a line.
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else {
      size_t i = rest.find(kBegin);
      if (i == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(i + kBegin.size());
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) continue;
    // typeLine itself keeps its dashes, because the END line is compared with it below.
    std::string_view type = typeLine.substr(0, typeLine.size() - kDashes.size());

    PEMBlock block;
    block.type = std::string(type);
    bool truncated = false;
    while (true) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = getLine(rest);
      size_t colon = line.find(':');
      // The base64 alphabet has no colon, so the first line without one ends the headers. It stays
      // in rest, whether it is the blank separator or already part of the body.
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(std::string(strings::Trim(line.substr(0, colon), " \t")),
                                 std::string(strings::Trim(line.substr(colon + 1), " \t")));
      rest = next;
    }
    // The text ran out within the headers, so there is nothing left to search either.
    if (truncated) return std::nullopt;

    // Without headers the END line may come at once, with no line end before it.
    size_t endIndex, trailerIndex;
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    // "-----END " is followed by the same type line, and nothing else but blanks.
    std::string_view trailer = rest.substr(trailerIndex);
    // Comparing the dashes too keeps "CERTIFICATE-----" from matching an END line for "CERTIFICATE
    // REQUEST".
    if (trailer.size() < typeLine.size() || trailer.substr(0, typeLine.size()) != typeLine)
      continue;
    if (!getLine(trailer.substr(typeLine.size())).first.empty()) continue;

    std::string body;
    // decodeBase64 skips line ends but treats blanks as malformed, so they are dropped here.
    for (char c : rest.substr(0, endIndex))
      if (c != ' ' && c != '\t') body += c;
    std::optional<std::string> bytes = decodeBase64(body);
    // Wiped before the result is looked at, so the copy goes on failure as well.
    Cleanse(body);
    if (!bytes) continue;
    block.bytes = SecretBytes(std::move(*bytes));
    // kEnd.size() - 1 is 9. After a found "\n-----END " this lands on the blank before the type,
    // and with endIndex 0 and no line feed on the type itself; both are on the END line, so
    // getLine returns what follows it.
    rest = getLine(rest.substr(endIndex + kEnd.size() - 1)).second;
    return PEMDecoded{std::move(block), rest};
  }
}

std::string EncodePEM(std::string_view type, std::string_view bytes) {
  std::string b64 = encodeBase64(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // 48 bytes fill one line; 49 give 68 characters, a full line and one of 4. Empty bytes give no
  // body line, a form that DecodePEM reads back.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  Cleanse(b64);
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  return true;
}

// --- keys

KeyAlgorithm PublicKey::Algorithm() const { return algorithmOf(key_.get()); }
std::string PublicKey::AlgorithmName() const { return nameOf(key_.get()); }

bool PublicKey::Equal(const PublicKey& other) const {
  // EVP_PKEY_eq also returns negative values, for keys it cannot compare, so only 1 counts as
  // equal.
  bool same = Algorithm() == other.Algorithm() && EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
  ERR_clear_error();
  return same;
}

base::Result<std::string> PublicKey::MarshalPKIX() const { return spki(key_.get()); }

KeyAlgorithm PrivateKey::Algorithm() const { return algorithmOf(key_.get()); }
std::string PrivateKey::AlgorithmName() const { return nameOf(key_.get()); }

bool PrivateKey::CanSign() const {
  KeyAlgorithm a = Algorithm();
  // X25519 only serves key agreement, so it is left out.
  return a == KeyAlgorithm::RSA || a == KeyAlgorithm::ECDSA || a == KeyAlgorithm::Ed25519;
}

base::Result<PublicKey> PrivateKey::Public() const {
  // The public encoding has no private part, so the key parsed from it has none either.
  std::string der = TRY(spki(key_.get()));
  return ParsePKIXPublicKey(der);
}

base::Result<SecretBytes> PrivateKey::MarshalPKCS8() const {
  ERR_clear_error();
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  unsigned char* out = nullptr;
  size_t len = 0;
  int ok = ctx ? OSSL_ENCODER_to_data(ctx, &out, &len) : 0;
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1 || !out) {
    ERR_clear_error();
    return base::failf("cannot encode the {} private key as PKCS #8", AlgorithmName());
  }
  SecretBytes der(std::string(reinterpret_cast<const char*>(out), len));
  // OpenSSL's buffer holds the private key in the clear, so it is overwritten as it is freed, once
  // the copy is made.
  OPENSSL_clear_free(out, len);
  return der;
}

base::Result<PublicKey> Certificate::Public() const {
  // A get0 function lends the key, which still belongs to the certificate. Encoding and parsing it
  // gives a key that can outlive the certificate.
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (!key) {
    ERR_clear_error();
    return base::failf("the certificate's public key cannot be read");
  }
  std::string der = TRY(spki(key));
  return ParsePKIXPublicKey(der);
}

std::string Certificate::Subject() const {
  // With no buffer given OpenSSL allocates the line, so it is freed below; OPENSSL_free accepts
  // null.
  char* line = X509_NAME_oneline(X509_get_subject_name(cert_.get()), nullptr, 0);
  std::string s = line ? line : "";
  OPENSSL_free(line);
  return s;
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::fail(failNoKey("certificate").error());
  // Owned before the trailing data test, so the certificate is freed on that return too. d2i_X509
  // has moved p to the end of what it read.
  std::shared_ptr<X509> owned(cert, detail::CertFree{});
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return base::failf("trailing data after certificate");
  return Certificate(std::move(owned));
}

base::Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der) {
  // No key type is given, as the structure itself names the algorithm.
  return privateKey(der, "PrivateKeyInfo", nullptr, V_ASN1_SEQUENCE, "PKCS #8 private key");
}

base::Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  return privateKey(der, "type-specific", "RSA", V_ASN1_INTEGER, "PKCS #1 RSA private key");
}

base::Result<PrivateKey> ParseECPrivateKey(std::string_view der) {
  return privateKey(der, "type-specific", "EC", V_ASN1_OCTET_STRING, "SEC 1 EC private key");
}

base::Result<PublicKey> ParsePKIXPublicKey(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return base::fail(failNoKey("PKIX public key").error());
  KeyPtr owned(key);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return base::failf("trailing data after PKIX public key");
  return PublicKey(shared(std::move(owned)));
}

base::Result<PublicKey> ParsePKCS1PublicKey(std::string_view der) {
  // A PKIX key starts with a SEQUENCE and so is refused here, before the decoder runs.
  if (!shaped(der, V_ASN1_INTEGER, V_ASN1_INTEGER))
    return base::fail(failNoKey("PKCS #1 RSA public key").error());
  KeyPtr key =
      TRY(decodeKey(der, "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, "PKCS #1 RSA public key"));
  return PublicKey(shared(std::move(key)));
}

base::Result<PrivateKey> GenerateRSAKey(int bits) {
  ERR_clear_error();
  // The arguments after the type are variadic, so bits must be passed as exactly the size_t that
  // OpenSSL reads for RSA.
  return generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "RSA");
}

base::Result<PrivateKey> GenerateECKey(std::string_view curve) {
  if (curve != "P-256" && curve != "P-384" && curve != "P-521")
    return base::failf("unsupported elliptic curve {}", curve);
  ERR_clear_error();
  // A string_view need not end in a zero byte, and the C call needs one.
  std::string name(curve);
  return generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", name.c_str()), "ECDSA");
}

base::Result<PrivateKey> GenerateEd25519Key() {
  ERR_clear_error();
  return generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519");
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_priv_bytes takes its length as an int, so the range test has to come before the cast.
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_priv_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return base::failf("the random source failed");
  }
  return out;
}

}  // namespace pki
