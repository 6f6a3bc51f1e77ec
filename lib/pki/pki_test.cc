/*
 * Checks PEM decoding and encoding, the DER parsers, key comparison, key generation and random
 * bytes. Most key tests take the same path: a file from one shared key directory goes through the
 * PEM decoder, its bytes go to a parser, and the resulting key is asked for its algorithm, its
 * public half or a new encoding. Generated keys are also written back to that directory, so that
 * the openssl program can read them as a second opinion independent of this library's own parsers.
 * Error texts are compared word for word, so rewording one in the library breaks a test here.
 */
#include "lib/pki/pki.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/keyfiles.h"

namespace pki {
namespace {

using testsupport::KeyFiles;

// Built on first use and shared by the tests of this process. The object is never deleted, so its
// destructor does not run at exit.
const KeyFiles& keys() {
  static const KeyFiles* k = new KeyFiles();
  return *k;
}

// The bytes of the first block of a key file, and the block's type.
std::pair<std::string, std::string> der(const std::string& file) {
  // The decoded block's `rest` is a view into this local string, so only copies of the type and
  // bytes leave the function.
  std::string pem = keys().read(file);
  auto d = DecodePEM(pem);
  // An ASSERT can't be used in a function that returns a value; a failed decode is recorded here
  // and the caller goes on with two empty strings.
  EXPECT_TRUE(d) << file;
  if (!d) return {};
  return {d->block.type, d->block.bytes.Str()};
}

TEST(PEM, DecodeFindsTheFirstBlockAtALineStart) {
  const std::string body = "aGVsbG8=";  // "hello"
  const std::string block = "-----BEGIN THING-----\n" + body + "\n-----END THING-----\n";
  struct Case {
    // `bytes` is the decoded content and `rest` what must remain after the END line; both stay
    // empty in cases where no block is found.
    std::string name, data;
    bool found;
    std::string type, bytes, rest;
  } cases[] = {
      {"alone", block, true, "THING", "hello", ""},
      {"text before", "a comment\n" + block + "tail", true, "THING", "hello", "tail"},
      {"crlf and blanks", "-----BEGIN THING-----  \r\naGVs\r\nbG8=\r\n-----END THING----- \r\nx",
       true, "THING", "hello", "x"},
      {"second block is rest", block + block, true, "THING", "hello", block},
      {"headers", "-----BEGIN THING-----\nProc-Type: 4,X\n\n" + body + "\n-----END THING-----\n",
       true, "THING", "hello", ""},
      {"begin not at a line start", "x-----BEGIN THING-----\n" + body + "\n-----END THING-----\n",
       false, "", "", ""},
      {"end of another type", "-----BEGIN A-----\n" + body + "\n-----END B-----\n", false, "", "",
       ""},
      {"text after the end marker", "-----BEGIN A-----\n" + body + "\n-----END A----- x\n", false,
       "", "", ""},
      {"bad base64 skipped to the next block", "-----BEGIN A-----\n!!!!\n-----END A-----\n" + block,
       true, "THING", "hello", ""},
      {"missing padding", "-----BEGIN A-----\naGVsbG8\n-----END A-----\n", false, "", "", ""},
      {"no end", "-----BEGIN A-----\n" + body + "\n", false, "", "", ""},
      {"empty block", "-----BEGIN A-----\n-----END A-----\n", true, "A", "", ""},
      {"nothing", "just text\n", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodePEM(c.data);
    ASSERT_EQ(d.has_value(), c.found);
    if (!d) continue;
    EXPECT_EQ(d->block.type, c.type);
    EXPECT_EQ(d->block.bytes.Str(), c.bytes);
    EXPECT_EQ(d->rest, c.rest);
  }
  // Index 4 is the "headers" case, the only one with headers to check; a case inserted before it
  // shifts this number.
  auto h = DecodePEM(cases[4].data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->block.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Proc-Type", "4,X"}}));
}

TEST(PEM, EncodeWritesLinesOf64AndDecodesBack) {
  // 100 bytes become 136 base64 characters, so the body has lines of 64, 64 and 8: full lines and
  // a short last one.
  std::string bytes(100, '\x5a');
  std::string pem = EncodePEM("PUBLIC KEY", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n"));
  // The BEGIN line takes 26 characters and its line end one, so the body starts at offset 27; the
  // next line end is at 91, and 91 - 27 = 64.
  EXPECT_EQ(pem.find('\n', 27) - 27, 64u);
  auto d = DecodePEM(pem);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->block.bytes.Str(), bytes);
  EXPECT_EQ(d->rest, "");
}

TEST(PEM, BlankIsTheFiveWhiteSpaceCharacters) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n\f"));
  // C's isspace counts the vertical tab as white space; IsBlank does not.
  EXPECT_FALSE(IsBlank(" \v"));
  EXPECT_FALSE(IsBlank("\n#"));
}

using Parser = std::function<base::Result<KeyAlgorithm>(std::string_view)>;

// Reduces a parser to the algorithm of the key it read, so that parsers with different result
// types fit in one table. A parse error passes through TRY unchanged.
Parser privateParser(base::Result<PrivateKey> (*parse)(std::string_view)) {
  return [parse](std::string_view d) -> base::Result<KeyAlgorithm> {
    return TRY(parse(d)).Algorithm();
  };
}
Parser publicParser(base::Result<PublicKey> (*parse)(std::string_view)) {
  return [parse](std::string_view d) -> base::Result<KeyAlgorithm> {
    return TRY(parse(d)).Algorithm();
  };
}

TEST(Keys, EachFormHasItsParserAndNoOther) {
  struct Form {
    std::string name;
    Parser parse;
  };
  // Every file is tried with every form: 12 files by 6 forms give 72 parses, of which 12 must
  // succeed and 60 must be refused.
  const Form forms[] = {
      {"pkcs8", privateParser(ParsePKCS8PrivateKey)},
      {"pkcs1", privateParser(ParsePKCS1PrivateKey)},
      {"sec1", privateParser(ParseECPrivateKey)},
      {"pkix", publicParser(ParsePKIXPublicKey)},
      {"pkcs1 public", publicParser(ParsePKCS1PublicKey)},
      {"certificate",
       [](std::string_view d) -> base::Result<KeyAlgorithm> {
         // Fails if either the certificate or the key inside it can't be read.
         return TRY(TRY(ParseCertificate(d)).Public()).Algorithm();
       }},
  };
  struct Case {
    // `form` must spell the name of an entry in `forms`; with any other spelling the parser that
    // accepts the file would be reported as wrong.
    std::string file, type, form;
    KeyAlgorithm algorithm;
  } cases[] = {
      {"rsa.key", "PRIVATE KEY", "pkcs8", KeyAlgorithm::RSA},
      {"rsa1.key", "RSA PRIVATE KEY", "pkcs1", KeyAlgorithm::RSA},
      {"ec.key", "EC PRIVATE KEY", "sec1", KeyAlgorithm::ECDSA},
      {"ec8.key", "PRIVATE KEY", "pkcs8", KeyAlgorithm::ECDSA},
      {"ed.key", "PRIVATE KEY", "pkcs8", KeyAlgorithm::Ed25519},
      {"x25519.key", "PRIVATE KEY", "pkcs8", KeyAlgorithm::X25519},
      {"rsa.pub", "PUBLIC KEY", "pkix", KeyAlgorithm::RSA},
      {"rsa1.pub", "RSA PUBLIC KEY", "pkcs1 public", KeyAlgorithm::RSA},
      {"ec.pub", "PUBLIC KEY", "pkix", KeyAlgorithm::ECDSA},
      {"ed.pub", "PUBLIC KEY", "pkix", KeyAlgorithm::Ed25519},
      {"x25519.pub", "PUBLIC KEY", "pkix", KeyAlgorithm::X25519},
      {"rsa.crt", "CERTIFICATE", "certificate", KeyAlgorithm::RSA},
  };
  for (const Case& c : cases) {
    auto [type, bytes] = der(c.file);
    EXPECT_EQ(type, c.type) << c.file;
    for (const Form& f : forms) {
      SCOPED_TRACE(c.file + " as " + f.name);
      auto got = f.parse(bytes);
      if (f.name == c.form) {
        ASSERT_TRUE(got) << got.error().what();
        EXPECT_EQ(*got, c.algorithm);
      } else {
        EXPECT_FALSE(got);
      }
    }
    // One byte more is refused, however the rest parses.
    for (const Form& f : forms) {
      if (f.name != c.form) continue;
      // The zero byte is built with a count because a plain "\0" literal would append nothing.
      EXPECT_FALSE(f.parse(bytes + std::string(1, '\0'))) << c.file;
    }
  }
}

TEST(Keys, RefusedKeysAndErrorsWithoutKeyBytes) {
  auto [type, k1] = der("k1.key");
  // The error names the curve, so the key is refused for its curve and not as malformed.
  auto r = ParseECPrivateKey(k1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported elliptic curve secp256k1");

  auto [encType, enc] = der("enc.key");
  EXPECT_EQ(encType, "ENCRYPTED PRIVATE KEY");
  // An encrypted key is a different DER structure from a plain PKCS #8 key, so it gets the same
  // error as a damaged one.
  auto e = ParsePKCS8PrivateKey(enc);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "malformed PKCS #8 private key");

  // A damaged key: the error names the form, never the bytes.
  auto [_, rsa] = der("rsa.key");
  // The outer DER length still announces the whole key while half of the bytes are gone.
  std::string damaged = rsa.substr(0, rsa.size() / 2);
  auto d = ParsePKCS8PrivateKey(damaged);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "malformed PKCS #8 private key");

  auto x = ParsePKCS8PrivateKey(der("x25519.key").second);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->CanSign());
}

TEST(Keys, PublicHalvesMatchTheirPrivateKeysOnly) {
  struct Case {
    std::string privateFile;
    base::Result<PrivateKey> (*parse)(std::string_view);
    // `other` is a public key that must not match. In some rows it is of another algorithm, as
    // ec.pub is for rsa1.key, so Equal must also answer false across algorithms.
    std::string same, other;
  } cases[] = {
      {"rsa.key", ParsePKCS8PrivateKey, "rsa.pub", "other.pub"},
      {"rsa1.key", ParsePKCS1PrivateKey, "rsa.pub", "ec.pub"},
      {"ec.key", ParseECPrivateKey, "ec.pub", "ec2.pub"},
      {"ec8.key", ParsePKCS8PrivateKey, "ec.pub", "ed.pub"},
      {"ed.key", ParsePKCS8PrivateKey, "ed.pub", "ed2.pub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.privateFile);
    auto key = c.parse(der(c.privateFile).second);
    ASSERT_TRUE(key) << key.error().what();
    EXPECT_TRUE(key->CanSign());
    auto pub = key->Public();
    ASSERT_TRUE(pub);
    EXPECT_TRUE(pub->Equal(*ParsePKIXPublicKey(der(c.same).second)));
    EXPECT_FALSE(pub->Equal(*ParsePKIXPublicKey(der(c.other).second)));
  }
  // A PKCS #1 public key is the same key as its PKIX form.
  auto p1 = ParsePKCS1PublicKey(der("rsa1.pub").second);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->Equal(*ParsePKIXPublicKey(der("rsa.pub").second)));
  auto pkix = p1->MarshalPKIX();
  ASSERT_TRUE(pkix);
  // DER has one encoding for a given value, so the key read from PKCS #1 must give exactly the
  // bytes of the PKIX file.
  EXPECT_EQ(*pkix, der("rsa.pub").second);
}

// What openssl says of a PEM file, or the empty text when it cannot read it.
std::string opensslText(const std::string& file, bool isPublic) {
  try {
    std::vector<std::string> args = {"pkey", "-in", file, "-noout", "-text"};
    // Goes in right after the subcommand, giving "pkey -pubin -in ...", since openssl expects the
    // subcommand first.
    if (isPublic) args.insert(args.begin() + 1, "-pubin");
    return testsupport::openssl(args);
  } catch (const std::exception&) {
    // A search in the empty text finds nothing, so the caller's check fails with its own message
    // and no exception leaves the test.
    return "";
  }
}

TEST(Keys, GeneratedKeysReadBackWithOpenssl) {
  struct Case {
    std::string name;
    std::function<base::Result<PrivateKey>()> generate;
    KeyAlgorithm algorithm;
    std::string mark;  // in openssl's text of the public key
  } cases[] = {
      {"rsa", [] { return GenerateRSAKey(2048); }, KeyAlgorithm::RSA, "Public-Key: (2048 bit)"},
      {"p256", [] { return GenerateECKey("P-256"); }, KeyAlgorithm::ECDSA, "NIST CURVE: P-256"},
      {"p384", [] { return GenerateECKey("P-384"); }, KeyAlgorithm::ECDSA, "NIST CURVE: P-384"},
      {"p521", [] { return GenerateECKey("P-521"); }, KeyAlgorithm::ECDSA, "NIST CURVE: P-521"},
      {"ed25519", [] { return GenerateEd25519Key(); }, KeyAlgorithm::Ed25519, "ED25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.generate();
    ASSERT_TRUE(key) << key.error().what();
    EXPECT_EQ(key->Algorithm(), c.algorithm);
    auto pkcs8 = key->MarshalPKCS8();
    ASSERT_TRUE(pkcs8);
    auto pkix = key->Public()->MarshalPKIX();
    ASSERT_TRUE(pkix);
    // The case name in the file name keeps the generated files of different cases apart.
    std::string priv = keys().write(c.name + ".gen.key", EncodePEM("PRIVATE KEY", pkcs8->Str()));
    std::string pub = keys().write(c.name + ".gen.pub", EncodePEM("PUBLIC KEY", *pkix));
    EXPECT_NE(opensslText(priv, false).find("Private-Key"), std::string::npos);
    EXPECT_NE(opensslText(pub, true).find(c.mark), std::string::npos) << opensslText(pub, true);
    // And back through this library: the same key.
    auto again = ParsePKCS8PrivateKey(pkcs8->Str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Public()->Equal(*ParsePKIXPublicKey(*pkix)));
  }
  // P-224 can be parsed but not generated.
  EXPECT_FALSE(GenerateECKey("P-224"));
}

TEST(Random, BytesOfTheSizeAskedForAndNotRepeated) {
  auto a = RandomBytes(48);
  auto b = RandomBytes(48);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  // Two honest draws of 48 bytes are equal with a chance of 1 in 2^384, so equality means a broken
  // source.
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success with an empty string, not an error.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace pki
