// The secrets commands through the built program against the test platform, with key and
// certificate files made by openssl for the test; the questions in a real terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/commands/in_process.h"
#include "tests/commands/secret_test_fixture.h"
#include "tests/support/keyfiles.h"
#include "tests/support/missing_part.h"
#include "tests/support/tmux.h"

namespace tovra::cmd {
namespace {

using nlohmann::json;
using testsupport::KeyFiles;
using namespace servicetest;

// Built on the first call and never deleted, so no destructor runs at exit and the files stay
// usable by all tests of the process. Names are shared too: a file written by one test can be read
// back by name, so each test here writes under names of its own.
const KeyFiles& keys() {
  static const KeyFiles* k = new KeyFiles();
  return *k;
}

// The fixture for these tests. gtest makes a new object for each TEST_F and runs SetUp before it,
// so a test starts from the platform content given there and not from what another test left
// behind.
class Secrets : public RegionalCommandTest {
 protected:
  // `old` has two keys so that a replacement can show that keys not named again disappear.
  // `local-only`, with the extra `true`, is the regional one, which can be replaced only with
  // --region.
  void SetUp() override {
    start({
        secret("old", "generic", {{"x", "1"}, {"y", "2"}}),
        secret("local-only", "generic", {{"x", "1"}}, true),
        service("cart", hoursAgo(3), "registry.example/cart:2.1", "Ready", 2),
    });
  }
  // Hides the base method of the same name and fixes its argument to the secrets path. The
  // qualified call is needed, as the plain name would find this method, which takes no argument.
  json lastWrite() { return RegionalCommandTest::lastWrite(kSecrets); }
  // Tests pass the command line from the subcommand on; "secrets" is put in front. `args` is taken
  // by value, so a table entry passed in stays as it is.
  testsupport::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "secrets");
    return runInProcess(*env, args);
  }
};

// Covers how literals are cut up: a comma separates entries, so `a=1,b=2` gives two, and only the
// first `=` separates key from value, so `eq=x=y` gives the key eq with the value x=y. `e=` is a
// valid entry with an empty value.
TEST_F(Secrets, GenericFromLiteralsAndFiles) {
  std::string c = keys().write("c.txt", "from a file\n");
  std::string b = keys().write("b.txt", "b from a file");
  // Drops what was recorded so far, so that the exact list of requests checked below belongs to
  // this one command.
  clear();
  auto r = run({"create", "generic", "s1", "--literal", "a=1,b=2", "--literal", "e=", "--literal",
                "eq=x=y", "--from-file", "c=" + c, "--from-file", "b=" + b});
  // ASSERT and not EXPECT: after a failed command there would be no write for the following lines
  // to read.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Secret 's1' created.\n");
  // The command first asks whether the secret exists. Here it does not, so a POST to the
  // collection follows; for an existing one it is a PUT to the secret itself.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + kSecrets + "/s1", "POST " + kSecrets}));
  json body = lastWrite();
  EXPECT_EQ(body["metadata"]["name"], "s1");
  EXPECT_EQ(body["metadata"]["namespace"], "p1");
  EXPECT_EQ(body["spec"]["type"], "generic");
  // Without --region the field is left out altogether, not written with some other mode; compare
  // the s2 case below.
  EXPECT_FALSE(body["spec"].contains("resourceSync"));
  // The file wins over the literal of the same key; empty values and "=" in values stay.
  EXPECT_EQ(
      written(),
      (std::map<std::string, std::string>{
          {"a", "1"}, {"b", "b from a file"}, {"c", "from a file\n"}, {"e", ""}, {"eq", "x=y"}}));

  // With --region a new secret belongs to that region.
  r = run({"create", "generic", "s2", "--literal", "a=1", "--region", "r2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastWrite()["spec"]["resourceSync"]["mode"], "regional");

  // A literal of several lines, as `--literal "cert=$(cat cert.pem)"` gives, is stored whole.
  std::string pem = keys().read("rsa.crt");
  while (pem.ends_with('\n')) pem.pop_back();
  // The loop above strips the trailing newlines because the shell does so for $(...). Newlines
  // inside a value do not end it: n keeps both its lines, and the certificate stays one entry.
  r = run({"create", "generic", "s3", "--literal", "cert=" + pem, "--literal", "n=a\nb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(written(), (std::map<std::string, std::string>{{"cert", pem}, {"n", "a\nb"}}));
}

// An existing secret is replaced, not merged: first with the same kind and another key, then with
// another kind. Each step starts from what the previous one wrote.
TEST_F(Secrets, ReplacingTakesTheNewKindAndOnlyTheNewKeys) {
  clear();
  auto r = run({"create", "generic", "old", "--literal", "a=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Secret 'old' updated.\n");
  // The GET finds the secret this time, so a PUT to its own path follows and the message says
  // "updated".
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kSecrets + "/old", "PUT " + kSecrets + "/old"}));
  // x and y, which SetUp gave to this secret, are gone, as the comparison is with the whole map.
  EXPECT_EQ(written(), (std::map<std::string, std::string>{{"a", "1"}}));

  // `update tls` is run on a secret that is generic at this point. Both the type and the data
  // change, and the key a from the step before does not survive.
  r = run(
      {"update", "tls", "old", "--cert", keys().path("rsa.crt"), "--key", keys().path("rsa.key")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastWrite()["spec"]["type"], "tls");
  EXPECT_EQ(written(), (std::map<std::string, std::string>{{"tls.crt", keys().read("rsa.crt")},
                                                           {"tls.key", keys().read("rsa.key")}}));

  // A regional secret is replaced only in a region, as it was made.
  r = run({"create", "generic", "local-only", "--literal", "a=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("this is an existing regional resource"), std::string::npos) << r.err;
  r = run({"create", "generic", "local-only", "--literal", "a=1", "--region", "r1"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// All cases write the same secret k on one platform, so the first creates it and the later ones
// replace it, often with another kind. That makes the order of the table harmless to the checks,
// since each looks only at the last write.
TEST_F(Secrets, EachKindStoresItsKeys) {
  // The length is given because the bytes hold a NUL: built from the literal alone, the string
  // would end after two bytes. The symmetric case thus shows that a key file is stored as binary
  // data.
  std::string sym = keys().write("sym.key", std::string("\x01\x02\0\x03", 4));
  // Text before the first block and blank lines after the last one are allowed. The case expects
  // the file stored exactly as read, so the comment line and the blanks are part of the stored
  // value.
  std::string chain = keys().write(
      "chain.crt", "# my chain\n" + keys().read("rsa.crt") + keys().read("ca.crt") + "\n\n");
  // One command line with what it must store. The trace below uses args[1], the kind, and args[3],
  // the first flag, so a new case needs at least four arguments.
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::map<std::string, std::string> data;
    std::string notices;  // before the created line
  } cases[] = {
      {{"create", "tls-ca", "k", "--cert", chain},
       "tls-ca",
       {{"ca.crt", keys().read("chain.crt")}},
       ""},
      {{"create", "tls", "k", "--cert", keys().path("rsa.crt"), "--key", keys().path("ec.key")},
       "tls",
       {{"tls.crt", keys().read("rsa.crt")}, {"tls.key", keys().read("ec.key")}},
       ""},
      {{"create", "tls", "k", "--cert", keys().path("rsa.crt"), "--key", keys().path("rsa1.key"),
        "--ca", keys().path("ca.crt")},
       "tls",
       {{"tls.crt", keys().read("rsa.crt")},
        {"tls.key", keys().read("rsa1.key")},
        {"ca.crt", keys().read("ca.crt")}},
       ""},
      {{"create", "symmetric", "k", "--secret-key", sym},
       "symmetric",
       {{"secret.key", std::string("\x01\x02\0\x03", 4)}},
       ""},
      {{"update", "symmetric", "k", "--secret-key-literal", "s3cr3t"},
       "symmetric",
       {{"secret.key", "s3cr3t"}},
       ""},
      {{"create", "asymmetric", "k", "--private-key", keys().path("ed.key")},
       "asymmetric",
       {{"private.key", keys().read("ed.key")}},
       ""},
      {{"create", "asymmetric", "k", "--public-key", keys().path("ec.pub")},
       "asymmetric",
       {{"public.key", keys().read("ec.pub")}},
       ""},
      {{"create", "asymmetric", "k", "--public-key", keys().path("rsa.pub"), "--private-key",
        keys().path("rsa1.key")},
       "asymmetric",
       {{"public.key", keys().read("rsa.pub")}, {"private.key", keys().read("rsa1.key")}},
       ""},
      {{"create", "asymmetric", "k", "--private-key", keys().path("ec8.key"),
        "--extract-public-key"},
       "asymmetric",
       {{"public.key", keys().read("ec.pub")}, {"private.key", keys().read("ec8.key")}},
       "Public key successfully extracted from private key.\n"},
      // Without a terminal to ask in, --disable-prompt answers the offer with No.
      {{"create", "asymmetric", "k", "--private-key", keys().path("ec.key"), "--disable-prompt"},
       "asymmetric",
       {{"private.key", keys().read("ec.key")}},
       "Warning: private key file " + keys().path("ec.key") +
           " contains a PEM encoded EC PRIVATE KEY in SEC 1 format.\nIf this is being used for "
           "Tovra JWT support, the proxy will not be able to load it.\n\nSaving secret as is\n"},
      {{"create", "asymmetric", "k", "--public-key", keys().path("rsa1.pub"), "--private-key",
        keys().path("rsa.key"), "--disable-prompt"},
       "asymmetric",
       {{"public.key", keys().read("rsa1.pub")}, {"private.key", keys().read("rsa.key")}},
       "Warning: public key file " + keys().path("rsa1.pub") +
           " contains a PEM encoded RSA PUBLIC KEY in PKCS1 format.\nIf this is being used for "
           "Tovra JWT support, the proxy will not be able to load it unless it is converted to "
           "PKIX format.\n\nSaving public key as is\n"},
  };
  for (const Case& c : cases) {
    // Adds the kind and the first flag to any failure message, as the cases share the lines that
    // check them.
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    auto r = run(c.args);
    // Stops at the first command that fails; otherwise the checks below would compare this case
    // with the write of the previous one.
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the beginning is compared, as the created or updated line follows the notices. For a
    // case with empty notices this holds for any output, so such a case says nothing about
    // unexpected warnings.
    EXPECT_TRUE(r.err.starts_with(c.notices)) << r.err;
    EXPECT_EQ(lastWrite()["spec"]["type"], c.type);
    // Compares the whole map, so a key stored in addition, such as a public.key nobody asked for,
    // fails the case too.
    EXPECT_EQ(written(), c.data);
  }
}

// Each bad command line must end with status 1 and exactly its message. That nothing was sent is
// checked once, after the loop, for all cases together.
TEST_F(Secrets, RefusalsBeforeAnythingIsSent) {
  // Text after the last block is refused, although text before the first is accepted. The message
  // quotes the start of it: of these 21 characters the first 19 are shown, then an ellipsis.
  std::string junk = keys().write("junk.crt", keys().read("rsa.crt") + "# a comment after it\n");
  // Five characters are short enough to be quoted whole, the newline included and without an
  // ellipsis.
  std::string shortJunk = keys().write("short.crt", keys().read("rsa.crt") + "oops\n");
  // Two keys in one file. Given as --public-key it is refused for what follows the first block and
  // not for its PRIVATE KEY header, as rsa.key alone is, so the check for trailing text comes
  // first.
  std::string two = keys().write("two.key", keys().read("rsa.key") + keys().read("rsa.key"));
  // Serves twice: as a certificate file without any PEM block, and as a --secret-key file in a
  // case that fails because the literal is given as well.
  std::string text = keys().write("text.txt", "no PEM here\n");
  auto path = [](const std::string& f) { return keys().path(f); };
  // `err` is the message without the "Error: " in front and the newline at the end, which the loop
  // adds; the invalid-entries case has a newline of its own besides. In the case with the bare
  // quote, column 7 is right because a=1,b= takes the first six characters.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", "tls-ca", "k", "--cert", junk},
       "unparseable garbage at the end of PEM certificate in file " + junk +
           ": \"# a comment after i…\""},
      {{"create", "tls-ca", "k", "--cert", shortJunk},
       "unparseable garbage at the end of PEM certificate in file " + shortJunk + ": \"oops\n\""},
      {{"create", "tls-ca", "k", "--cert", path("rsa.key")},
       "file " + path("rsa.key") +
           " must be a PEM encoded certificate, but header was PRIVATE KEY"},
      {{"create", "tls-ca", "k", "--cert", text},
       "file " + text + " does not contain a PEM encoded X.509 certificate"},
      {{"create", "tls-ca", "k", "--cert", path("missing.crt")},
       "unable to load cert file " + path("missing.crt") + ": open " + path("missing.crt") +
           ": No such file or directory"},
      {{"create", "tls", "k", "--cert", path("rsa.crt"), "--key", two},
       "unexpected garbage at the end of private key file " + two},
      {{"create", "tls", "k", "--cert", path("rsa.crt"), "--key", path("enc.key")},
       "file " + path("enc.key") +
           " must be a PEM encoded unencrypted private key, but header was ENCRYPTED PRIVATE KEY"},
      {{"create", "tls", "k", "--cert", path("rsa.crt"), "--key", path("k1.key")},
       "could not extract EC private key out of private key file " + path("k1.key") +
           ": unsupported elliptic curve secp256k1"},
      {{"create", "asymmetric", "k", "--private-key", path("ed.key"), "--public-key",
        path("ed2.pub")},
       "configured Ed22519 public key is not the public key for the private key"},
      {{"create", "asymmetric", "k", "--private-key", path("ed.key"), "--public-key",
        path("rsa.pub")},
       "ed25519 private key given, but public key is not Ed25519"},
      {{"create", "asymmetric", "k", "--private-key", path("rsa.key"), "--public-key",
        path("other.pub")},
       "configured RSA public key is not the public key for the private key"},
      {{"create", "asymmetric", "k", "--private-key", path("rsa.key"), "--public-key",
        path("ec.pub")},
       "RSA private key given, but public key is not RSA"},
      {{"create", "asymmetric", "k", "--private-key", path("ec8.key"), "--public-key",
        path("ec2.pub")},
       "configured ECDSA public key is not the public key for the private key"},
      {{"create", "asymmetric", "k", "--private-key", path("ec8.key"), "--public-key",
        path("ed.pub")},
       "ECDSA private key given, but public key is not ECDSA"},
      {{"create", "asymmetric", "k", "--private-key", path("x25519.key"), "--public-key",
        path("x25519.pub")},
       "private key file " + path("x25519.key") +
           " holds an X25519 key, which cannot sign: an RSA, ECDSA or Ed25519 key is needed"},
      {{"create", "asymmetric", "k", "--public-key", path("rsa.key")},
       "file " + path("rsa.key") + " must be a PEM encoded public key, but header was PRIVATE KEY"},
      {{"create", "asymmetric", "k", "--public-key", two},
       "unexpected garbage at the end of public key file " + two},
      {{"create", "asymmetric", "k"}, "at least one of --public-key or --private-key is required"},
      {{"create", "asymmetric", "k", "--public-key", path("ec.pub"), "--extract-public-key"},
       "only one of --extract-public-key and --public-key may be specified"},
      {{"create", "tls", "k", "--key", path("rsa.key")}, "--cert is required"},
      {{"create", "tls", "k", "--cert", path("rsa.crt")}, "--key is required"},
      {{"create", "tls-ca", "k"}, "--cert is required"},
      {{"create", "symmetric", "k"}, "one of --secret-key or --secret-key-literal is needed"},
      {{"create", "symmetric", "k", "--secret-key", text, "--secret-key-literal", "x"},
       "one of, but not both --secret-key or --secret-key-literal is needed"},
      {{"create", "generic", "k", "--literal", "novalue,b@d=1", "--from-file", "nofile"},
       "Invalid entries in options\n"
       "\tInvalid key pair - literal values must be an '=' separated pair, for example, "
       "secretKey=secretValue: 'novalue'\n"
       "\tInvalid secret key name: b@d (Secret keys must only contain alphanumeric characters, "
       "_, - and .)\n"
       "\tInvalid key pair - file values must be an '=' separated pair, eg "
       "secretKey=path/to/secret/file: 'nofile'\n"},
      // The value of a literal that does not parse may be a secret: it is not shown.
      {{"create", "generic", "k", "--literal", "a=1,b=\"2,3\""},
       "invalid argument for \"--literal\" flag: parse error on line 1, column 7: bare \" in "
       "non-quoted-field"},
      {{"create", "generic", "k", "--from-file", "a=" + path("missing")},
       "error reading secret file " + path("missing") + ": open " + path("missing") +
           ": No such file or directory"},
      {{"create", "generic", "k", "--from-file", "a=" + keys().dir()},
       "error reading secret from file " + keys().dir() + ": read " + keys().dir() +
           ": Is a directory"},
  };
  // Comes once, before the loop, so that the empty list expected after it speaks for every case.
  clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.err);
    // The checks that follow are EXPECTs, so one wrong message does not hide the results of the
    // remaining cases.
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // Equality, not a prefix: nothing else, such as a usage text, may come with these errors.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
  }
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// The argument count and the name are checked ahead of everything else. `create tls` with a bad
// name and no --cert complains about the name, not about the missing flag.
TEST_F(Secrets, NameChecksAndAnEmptySecret) {
  // Empties the platform's own record of requests, which is examined below in addition to sent().
  ASSERT_TRUE(env->platform().clearRequests());
  // The name of 254 letters is one over the limit of 253, and valid in every other respect, so
  // only the length can be the reason for refusing it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get"}, "please specify a secret name"},
      {{"delete", "a", "b"}, "unexpected argument after secret name: b"},
      {{"create", "generic", "Big"},
       "Tovra secret Big: name must consist of lower case alphanumeric characters, '.' or '-', "
       "and must start and end with an alphanumeric character"},
      {{"create", "tls", std::string(254, 'a')},
       "Tovra secret " + std::string(254, 'a') + ": max size of name is 253 characters"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // A prefix is enough here, as more text may follow the error line.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err + "\n")) << r.err;
  }
  // Refused before the project is resolved: the platform heard nothing.
  EXPECT_TRUE(env->platform().requests()->empty());
  EXPECT_EQ(sent(), std::vector<std::string>{});

  // Neither --literal nor --from-file: refused when written, as the data is empty.
  auto r = run({"create", "generic", "empty"});
  EXPECT_EQ(r.status, 1);
  // Only the wording of the command is compared, and not the reason that follows it.
  EXPECT_TRUE(r.err.starts_with("Error: error creating secret: ")) << r.err;
}

// Values must not show in any output format, while names and keys may.
TEST_F(Secrets, ListAndGetShowNoValues) {
  auto r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("old"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("generic"), std::string::npos) << r.out;

  r = run({"get", "old"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared whole: the keys are listed, and neither value 1 nor 2 appears.
  EXPECT_EQ(r.out, "NAME: old\nKEYS:\n   x\n   y\n");
  // The template {{.}} prints the entire object, so a value left anywhere in it would come out.
  // Two formats and two commands make four runs.
  for (auto format : {"json", "go-template={{.}}"}) {
    for (std::vector<std::string> args : {std::vector<std::string>{"get", "old", "-o", format},
                                          std::vector<std::string>{"list", "-o", format}}) {
      r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("old"), std::string::npos) << r.out;
      // Looks for the encoded value, MQ==, which is how secret data appears in JSON. A plain 1 may
      // well occur in the output for other reasons. Both secrets from SetUp hold this value under
      // x, so the listing is covered as well.
      EXPECT_EQ(r.out.find(b64("1")), std::string::npos) << r.out;
    }
  }
  // An unknown name is a notice on the error stream and not a failure: the status stays 0.
  r = run({"get", "nosuch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Secret 'nosuch' not found.\n");
}

// The first half runs without questions, by flag and by environment variable; the second answers
// the question in a terminal.
TEST_F(Secrets, DeleteAsksFirstUnlessPromptsAreDisabled) {
  clear();
  auto r = run({"delete", "old", "--disable-prompt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "\n'old' deleted successfully.\n");
  // The GET comes first, which is how the command can tell a missing secret from a deleted one.
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"GET " + kSecrets + "/old", "DELETE " + kSecrets + "/old"}));

  // Relies on the deletion just made. Deleting what is not there succeeds with a notice.
  r = run({"delete", "old", "--disable-prompt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Secret 'old' not found.\n");

  env->env["TOVRA_DISABLE_PROMPTS"] = "true";
  r = run({"delete", "local-only", "--region", "r1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The pane below is started with this same environment, and with the variable still set no
  // question would appear in it.
  env->env.erase("TOVRA_DISABLE_PROMPTS");

  // Only the part from here on needs a real terminal; the checks above have run by then.
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  clear();
  // The question is asked before any request, so it does not matter that local-only was already
  // deleted above.
  testsupport::TmuxPane pane(env->env, env->argv({"secrets", "delete", "local-only"}));
  EXPECT_TRUE(pane.shows("Are you sure you want to permanently delete the secret \"local-only\"?"))
      << pane.screen();
  // The marker stands on No, so pressing Enter alone must refuse.
  EXPECT_TRUE(pane.shows("Do you want to continue ?\n> No")) << pane.screen();
  pane.keys("Enter");
  EXPECT_TRUE(
      pane.shows("Secret local-only not deleted\nError: (tovra secrets delete) Aborted by "
                 "user\n[exit 1]"))
      << pane.screen();
  // Neither a GET nor a DELETE went out: the refusal came before the platform was contacted.
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// The offers to convert a key, answered in a terminal.
TEST_F(Secrets, ConversionOffersInATerminal) {
  if (!testsupport::haveTmux()) TOVRA_MISSING_PART() << "no tmux";
  // A certificate given where a public key is expected, which brings up the offer to extract the
  // key from it.
  std::string cert = keys().path("rsa.crt");
  {
    testsupport::TmuxPane pane(
        env->env, env->argv({"secrets", "create", "asymmetric", "k", "--public-key", cert,
                             "--private-key", keys().path("rsa.key")}));
    // Yes is preselected in the conversion offers, unlike in the question before a deletion, so
    // Enter accepts.
    EXPECT_TRUE(
        pane.shows("Would you like to extract the public key and store in PKIX format\n> "
                   "Yes\n  No"))
        << pane.screen();
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("Public key successfully extracted")) << pane.screen();
    // Seeing the exit status means that the program has finished, so its write is there for
    // written() to read after the block.
    EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  }
  // public.key now holds the extracted key, equal to rsa.pub, and not the certificate. The private
  // key is stored unchanged.
  EXPECT_EQ(written(),
            (std::map<std::string, std::string>{{"public.key", keys().read("rsa.pub")},
                                                {"private.key", keys().read("rsa.key")}}));
  {
    // Kept as it is, the certificate is not checked against a key of another kind.
    testsupport::TmuxPane pane(
        env->env, env->argv({"secrets", "create", "asymmetric", "k", "--public-key", cert,
                             "--private-key", keys().path("ed.key")}));
    EXPECT_TRUE(pane.shows("> Yes")) << pane.screen();
    // Down moves from Yes to No, and Enter takes it.
    pane.keys("Down Enter");
    EXPECT_TRUE(pane.shows("Saving public key as is")) << pane.screen();
    EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  }
  // The certificate itself is stored, next to an Ed25519 key it does not belong to. With the
  // answer Yes the same two files are refused, as the last block shows.
  EXPECT_EQ(written(),
            (std::map<std::string, std::string>{{"public.key", keys().read("rsa.crt")},
                                                {"private.key", keys().read("ed.key")}}));
  {
    // A SEC 1 EC key converted on request: the PKCS #8 form openssl writes of it.
    testsupport::TmuxPane pane(env->env, env->argv({"secrets", "create", "asymmetric", "k",
                                                    "--private-key", keys().path("ec.key")}));
    EXPECT_TRUE(pane.shows("Would you like it converted to PKCS8\n> Yes")) << pane.screen();
    pane.keys("Enter");
    EXPECT_TRUE(pane.shows("Private key successfully converted to PEM PKCS8 format"))
        << pane.screen();
    EXPECT_TRUE(pane.shows("[exit 0]")) << pane.screen();
  }
  // The whole map again: the public.key of the previous command, which wrote the same secret, is
  // gone.
  EXPECT_EQ(written(),
            (std::map<std::string, std::string>{{"private.key", keys().read("ec8.key")}}));
  {
    // Accepted, the extracted key is checked against the private key.
    testsupport::TmuxPane pane(
        env->env, env->argv({"secrets", "create", "asymmetric", "k2", "--public-key", cert,
                             "--private-key", keys().path("ed.key")}));
    // The command differs from the declined one above only in the secret's name, so the other
    // outcome comes from the answer.
    EXPECT_TRUE(pane.shows("> Yes")) << pane.screen();
    pane.keys("Enter");
    EXPECT_TRUE(
        pane.shows("Error: ed25519 private key given, but public key is not Ed25519\n"
                   "[exit 1]"))
        << pane.screen();
  }
}

}  // namespace
}  // namespace tovra::cmd
