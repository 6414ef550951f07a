// The certificate manager on a private tree, with fixtures made once by the
// openssl command line: uploads and their names, applying matched,
// mismatched and garbage pairs (links swapped or left alone), generation
// checked back with `openssl verify` and `openssl x509`, and the request
// members that must never reach a name.
#include "libapicore/services/certificate_manager.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/runner.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/services/file_functions.h"
#include "tests/unit/sandbox_root.h"

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes through its stream buffer. A path that cannot be opened yields an
// empty string, so a comparison against it fails instead of throwing.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uploads carry base64 text, so every fixture is encoded with the library's own encoder before it
// reaches an upload method.
std::string b64(const std::string& bytes) { return qel::FileFunctions::base64_encode(bytes); }

// Runs the openssl command line; its output (stdout and stderr).
std::string openssl(const std::vector<std::string>& args, bool* ok = nullptr) {
  // The program name comes first, followed by the caller's arguments in their original order.
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  common::RunOptions o;
  o.capture_output = true;
  // Gives each openssl call up to 60000 ms, so a slow key generation does not stall the suite.
  o.timeout_ms = 60000;
  const common::RunResult r = common::run_command(argv, o);
  // ok is optional. Callers that only want the text pass nothing, and callers that assert success
  // read r.ok() through it.
  if (ok != nullptr) *ok = r.ok();
  return r.output;
}

// Returns only the permission bits, because 07777 drops the file type, so the result compares
// directly with values such as 0600u. A path stat cannot read gives 0, which matches no expected
// mode.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses the error_code overload, so a missing path or a non-link yields an empty string instead of
// throwing. Tests compare the result with relative targets such as public/fixture.crt.
std::string link_target(const std::string& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// Fixture files made once for the whole suite.
struct Pairs {
  // This is the directory of the suite-wide TempDir. Every fixture file lives here until
  // TearDownTestSuite resets fixtures_.
  std::string dir;
  std::string ca_cert, ca_key;    // a matched CA pair
  std::string other_key;          // a key of neither certificate
  std::string garbage;            // not a certificate at all
  std::string leaf_cert;          // a certificate that may not sign others
  std::string encrypted_key;      // other_key under a pass phrase
  std::string ca_cert_der;        // the CA certificate in DER
};

// The fixture pairs are built once in SetUpTestSuite and shared by every test. Each test gets its
// own tree_, so it starts with no pending files and no live links.
class CertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // fixtures_ must exist before pairs_.dir reads its path, and every later openssl command
    // writes under that path.
    fixtures_ = std::make_unique<testenv::TempDir>("certs-fixtures");
    pairs_.dir = fixtures_->path();
    const std::string d = pairs_.dir + "/";
    bool ok = false;
    // Makes a self-signed CA with -nodes, so its key is unencrypted. The O and CN in -subj are
    // what getCA_Issuer and getCA_CN must report later.
    const std::string out = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                                     "/O=Fixture Org/CN=Fixture CA", "-keyout", d + "ca.key", "-out", d + "ca.crt"},
                                    &ok);
    ASSERT_TRUE(ok) << out;
    openssl({"genrsa", "-out", d + "other.key", "2048"}, &ok);
    ASSERT_TRUE(ok);
    // basicConstraints=critical,CA:FALSE makes a certificate that may not sign others. The CA slot
    // refuses it and the device slot accepts it.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Leaf", "-addext",
             "basicConstraints=critical,CA:FALSE", "-keyout", d + "leaf.key", "-out", d + "leaf.crt"},
            &ok);
    ASSERT_TRUE(ok);
    // Encrypts other_key with -aes128 under a pass phrase, so the key slots can be shown to refuse
    // protected keys.
    openssl({"pkey", "-in", d + "other.key", "-aes128", "-passout", "pass:secret", "-out", d + "enc.key"}, &ok);
    ASSERT_TRUE(ok);
    // Makes the DER form of the CA certificate. The CA slot takes it, while the device slot takes
    // PEM only.
    openssl({"x509", "-in", d + "ca.crt", "-outform", "DER", "-out", d + "ca.der"}, &ok);
    ASSERT_TRUE(ok);
    pairs_.leaf_cert = read_all(d + "leaf.crt");
    pairs_.encrypted_key = read_all(d + "enc.key");
    pairs_.ca_cert_der = read_all(d + "ca.der");
    // PEM armour around a body that is not a certificate: it passes a marker check, so only a real
    // parse can refuse it.
    std::ofstream(d + "garbage.crt") << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
    pairs_.ca_cert = read_all(d + "ca.crt");
    pairs_.ca_key = read_all(d + "ca.key");
    pairs_.other_key = read_all(d + "other.key");
    pairs_.garbage = read_all(d + "garbage.crt");
  }
  // Resetting the unique_ptr destroys the TempDir, and the fixture files go with it.
  static void TearDownTestSuite() { fixtures_.reset(); }

  // A manager whose web server reload answers `reload_answer`.
  class Manager : public qel::CertificateManager {
   public:
    using qel::CertificateManager::CertificateManager;
    // Counts calls and returns reload_answer instead of reloading a web server. The default empty
    // answer lets generate_device succeed, while a non-empty one makes it revert, as
    // GeneratedCAAndDeviceCertificateVerify shows.
    std::string reload_nginx() override {
      ++reloads;
      return reload_answer;
    }
    std::string reload_answer;
    int reloads = 0;
  };

  // Uploads and applies the fixture CA pair.
  void install_ca(Manager& m) {
    // Both halves are uploaded before applying, because ApplyingCAPairs shows that applying a key
    // alone is refused.
    ASSERT_EQ(m.setPendingCACert("fixture.crt", b64(pairs_.ca_cert))["error_code"], 0);
    ASSERT_EQ(m.setPendingCAKey("fixture.key", b64(pairs_.ca_key))["error_code"], 0);
    ASSERT_EQ(m.applyPendingCACertificates(), "");
  }

  // Every field is filled so tests can find each one in openssl's view of the result. Only the
  // common name varies between calls.
  static qel::DistinguishedName dn(const std::string& cn) {
    qel::DistinguishedName d;
    d.country = "US";
    d.state = "Ohio";
    d.locality = "Columbus";
    d.organization = "Example Org";
    d.organizational_unit = "Monitoring";
    d.common_name = cn;
    d.email = "ops@example.com";
    return d;
  }

  // inline static lets the unique_ptr be defined inside the class. pairs_ is defined out of class
  // below.
  static inline std::unique_ptr<testenv::TempDir> fixtures_;
  static Pairs pairs_;
  testenv::TempDir tree_{"certs-tree"};
  // Members are initialised in declaration order, so tree_ must come before root_, which reads its
  // path. The trailing slash lets paths be formed by plain concatenation.
  const std::string root_ = tree_.path() + "/";
};

Pairs CertificatesTest::pairs_;

TEST_F(CertificatesTest, UploadNamesAndContent) {
  Manager m(root_);
  // Each bad name or body must give code 2 with this exact detail. Names containing a slash,
  // including ../up.crt, report slashes rather than an invalid name.
  struct Case {
    std::string name, content, detail;
  } cases[] = {
      {"noextension", b64("x"), "Invalid file extension"},
      {"a/b.crt", b64("x"), "File name cannot contain slashes"},
      {"../up.crt", b64("x"), "File name cannot contain slashes"},
      {"..", b64("x"), "Invalid file name"},
      {".hidden.crt", b64("x"), "Invalid file name"},
      {"ok.crt", "not base64!", qel::FileFunctions::kInvalidBase64Detail},
  };
  for (const Case& c : cases) {
    // A valid upload comes first, so the refusal that follows can be seen to clear the earlier
    // pending name.
    ASSERT_EQ(m.setPendingDeviceCert("earlier.crt", b64(pairs_.ca_cert))["error_code"], 0);
    EXPECT_EQ(m.setPendingDeviceCert(c.name, c.content), qel::create_result(2, c.detail)) << c.name;
    // A refused upload still replaces what was pending.
    EXPECT_EQ(m.getDevicePendingCertName(), "") << c.name;
  }

  // Base64 as wrapped by the usual tools is taken.
  std::string wrapped = b64(pairs_.ca_cert);
  // Inserting CRLF at offset 40 imitates line-wrapped base64. Decoding must skip it and give back
  // the original bytes.
  wrapped.insert(40, "\r\n");
  EXPECT_EQ(m.setPendingDeviceCert("one.crt", wrapped)["error_code"], 0);
  EXPECT_EQ(read_all(m.device_public_pending_dir() + "one.crt"), pairs_.ca_cert);
  // A new upload replaces the pending file; no temporary is left behind.
  EXPECT_EQ(m.setPendingDeviceCert("two.pem", b64(pairs_.ca_cert))["error_code"], 0);
  std::vector<std::string> names;
  // Lists the pending directory after the second upload. Only two.pem may remain, so the replaced
  // one.crt and any temporary file must both be gone.
  for (const auto& e : fs::directory_iterator(m.device_public_pending_dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"two.pem"});

  EXPECT_EQ(m.setPendingDeviceKey("dev.key", b64(pairs_.other_key))["error_code"], 0);
  // Private keys get 0600 and the private directory 0700, while certificates get 0644.
  EXPECT_EQ(file_mode(m.device_private_pending_dir() + "dev.key"), 0600u);
  EXPECT_EQ(file_mode(m.device_public_pending_dir() + "two.pem"), 0644u);
  EXPECT_EQ(file_mode(root_ + "device/private"), 0700u);

  // After both deletes, neither pending name is left.
  m.deletePendingDeviceCert();
  m.deletePendingDeviceKey();
  EXPECT_EQ(m.getDevicePendingCertName(), "");
  EXPECT_EQ(m.getDevicePendingKeyName(), "");
}

// What each slot takes when uploaded: the reason of a refusal is the detail
// of a code 2 result, and a refused file is not stored.
TEST_F(CertificatesTest, UploadsAreCheckedForWhatTheSlotHolds) {
  Manager m(root_);
  // The length of 33 is passed explicitly because the bytes contain NUL characters, which would
  // end a C-string constructor early.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  const std::string text = "These are the release notes.\n";
  using Kind = qel::CertificateManager::UploadKind;
  struct Case {
    Kind kind;
    std::string name, content, detail;  // detail empty: accepted
  } cases[] = {
      {Kind::kCACert, "notes.txt", text, "\"notes.txt\" is not a certificate: expected an X.509 certificate in PEM or DER form"},
      {Kind::kCACert, "logo.png", png, "\"logo.png\" is not a certificate: expected an X.509 certificate in PEM or DER form"},
      {Kind::kCACert, "bad.crt", pairs_.garbage, "\"bad.crt\" is not a certificate: expected an X.509 certificate in PEM or DER form"},
      {Kind::kCACert, "leaf.crt", pairs_.leaf_cert, "\"leaf.crt\" is not a CA certificate: it may not sign other certificates"},
      {Kind::kCACert, "ca.key", pairs_.ca_key, "\"ca.key\" is a private key, not a certificate"},
      {Kind::kCACert, "ca.crt", pairs_.ca_cert, ""},
      {Kind::kCACert, "ca.der", pairs_.ca_cert_der, ""},
      {Kind::kDeviceCert, "ca.der", pairs_.ca_cert_der, "\"ca.der\" is not a certificate: expected an X.509 certificate in PEM form"},
      {Kind::kDeviceCert, "notes.txt", text, "\"notes.txt\" is not a certificate: expected an X.509 certificate in PEM form"},
      {Kind::kDeviceCert, "leaf.crt", pairs_.leaf_cert, ""},
      {Kind::kCAKey, "ca.crt", pairs_.ca_cert, "\"ca.crt\" is a certificate, not a private key"},
      {Kind::kCAKey, "logo.png", png, "\"logo.png\" is not a private key: expected an unencrypted private key in PEM or DER form"},
      {Kind::kDeviceKey, "notes.txt", text, "\"notes.txt\" is not a private key: expected an unencrypted private key in PEM form"},
      {Kind::kDeviceKey, "enc.key", pairs_.encrypted_key,
       "\"enc.key\" is a private key protected by a pass phrase: upload the key without a pass phrase"},
      {Kind::kCAKey, "ca.key", pairs_.ca_key, ""},
      {Kind::kDeviceKey, "other.key", pairs_.other_key, ""},
  };
  for (const Case& c : cases) {
    // Pointers to member functions pick the upload method and the pending-name getter for the
    // case's slot, so one loop body covers all four kinds. Their types must match the methods'
    // signatures exactly.
    json (qel::CertificateManager::*upload)(const std::string&, const std::string&) = nullptr;
    std::string (qel::CertificateManager::*pending)() const = nullptr;
    switch (c.kind) {
      case Kind::kCACert: upload = &qel::CertificateManager::setPendingCACert; pending = &qel::CertificateManager::getCAPendingCertName; break;
      case Kind::kCAKey: upload = &qel::CertificateManager::setPendingCAKey; pending = &qel::CertificateManager::getCAPendingKeyName; break;
      case Kind::kDeviceCert: upload = &qel::CertificateManager::setPendingDeviceCert; pending = &qel::CertificateManager::getDevicePendingCertName; break;
      case Kind::kDeviceKey: upload = &qel::CertificateManager::setPendingDeviceKey; pending = &qel::CertificateManager::getDevicePendingKeyName; break;
    }
    // Content is base64-encoded here, so the slot checks act on the decoded bytes.
    const json result = (m.*upload)(c.name, b64(c.content));
    // An empty detail means the upload is accepted and the pending name becomes the uploaded name.
    // Otherwise the whole result must match and nothing may be pending.
    if (c.detail.empty()) {
      EXPECT_EQ(result["error_code"], 0) << c.name << " " << result.dump();
      EXPECT_EQ((m.*pending)(), c.name);
    } else {
      EXPECT_EQ(result, qel::create_result(2, c.detail)) << c.name;
      EXPECT_EQ((m.*pending)(), "") << c.name;
    }
  }
}

TEST_F(CertificatesTest, ApplyingCAPairs) {
  Manager m(root_);
  // With nothing pending, apply says so. Type 3 is not one that apply_pending_certificates takes.
  EXPECT_EQ(m.applyPendingCACertificates(), "There are no pending certificate changes");
  EXPECT_EQ(m.apply_pending_certificates(3), "Invalid certificate type");
  // A key alone cannot be applied, and the refusal asks for a certificate.
  ASSERT_EQ(m.setPendingCAKey("only.key", b64(pairs_.ca_key))["error_code"], 0);
  EXPECT_EQ(m.applyPendingCACertificates(), "Please upload a certificate file. Can't update just the key.");

  // A matched pair becomes live: files moved, links swapped, pending empty.
  install_ca(m);
  EXPECT_EQ(m.getCACertName(), "fixture.crt");
  EXPECT_EQ(m.getCAKeyName(), "fixture.key");
  EXPECT_EQ(m.getCAPendingCertName(), "");
  EXPECT_EQ(m.getCAPendingKeyName(), "");
  // The live names are symlinks whose relative targets point into public/ and private/.
  EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.crt"), "public/fixture.crt");
  EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.key"), "private/fixture.key");
  EXPECT_EQ(file_mode(root_ + "ca/private/fixture.key"), 0600u);
  // getCACert reads the live file as base64, so it equals b64 of the fixture certificate.
  EXPECT_EQ(m.getCACert().read(), b64(pairs_.ca_cert));
  EXPECT_EQ(m.getCA_CN(), "Fixture CA");
  EXPECT_EQ(m.getCA_Issuer(), "Fixture Org");
  // Only the GMT suffix is checked, because the date depends on when the fixture was made.
  EXPECT_NE(m.getCA_EndDate().find(" GMT"), std::string::npos) << m.getCA_EndDate();
  // Applying a CA pair does not call reload_nginx, unlike generate_device.
  EXPECT_EQ(m.reloads, 0);

  // Pairs that do not belong together are reverted; the live links stay and
  // the pending files are left for the delete commands.
  struct Case {
    const char* what;
    std::string cert, key;
  } bad[] = {
      {"mismatched key", pairs_.ca_cert, pairs_.other_key},
      {"garbage certificate", pairs_.garbage, pairs_.ca_key},
      {"garbage key", pairs_.ca_cert, pairs_.garbage},
  };
  // Garbage is refused when uploaded; files put into the pending
  // directories some other way are still checked when applied.
  for (const Case& c : bad) {
    m.deletePendingCACert();
    m.deletePendingCAKey();
    // Files written directly into the pending directories skip the upload checks, so only the
    // check at apply time can refuse them.
    std::ofstream(m.ca_public_pending_dir() + "new.crt", std::ios::binary) << c.cert;
    std::ofstream(m.ca_private_pending_dir() + "new.key", std::ios::binary) << c.key;
    // Each bad pair gets the same message. The live links still point at fixture.crt and
    // fixture.key, and new.crt stays pending.
    EXPECT_EQ(m.applyPendingCACertificates(), "New certificate is invalid. Reverting to old certificate.") << c.what;
    EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.crt"), "public/fixture.crt") << c.what;
    EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.key"), "private/fixture.key") << c.what;
    EXPECT_EQ(m.getCACertName(), "fixture.crt");
    EXPECT_EQ(m.getCAPendingCertName(), "new.crt");
  }

  // A pair that cannot be moved into place part-way (the key's live name is
  // taken by a directory) leaves the old pair live and whole and the new pair
  // pending.
  fs::create_directories(root_ + "ca/private/blocked.key/inner");
  ASSERT_EQ(m.setPendingCACert("blocked.crt", b64(pairs_.ca_cert))["error_code"], 0);
  ASSERT_EQ(m.setPendingCAKey("blocked.key", b64(pairs_.ca_key))["error_code"], 0);
  // rfind(..., 0) == 0 is a prefix test: the message must start with the failing source path,
  // whatever follows it.
  EXPECT_EQ(m.applyPendingCACertificates().rfind("Failed to move \"" + root_ + "ca/private/pending/blocked.key\"", 0), 0u);
  EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.crt"), "public/fixture.crt");
  EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.key"), "private/fixture.key");
  EXPECT_EQ(m.getCACert().read(), b64(pairs_.ca_cert));
  EXPECT_EQ(m.getCACertName(), "fixture.crt");
  EXPECT_EQ(m.getCAPendingCertName(), "blocked.crt");
  EXPECT_EQ(m.getCAPendingKeyName(), "blocked.key");
  // Removes the blocker and the stale pending certificate. The pending key is deleted next.
  fs::remove_all(root_ + "ca/private/blocked.key");
  m.deletePendingCACert();

  // A certificate alone is checked against the live key.
  m.deletePendingCAKey();
  // With no pending key, the certificate is checked against the live fixture.key. That key matches
  // because it belongs to the same CA pair.
  ASSERT_EQ(m.setPendingCACert("again.crt", b64(pairs_.ca_cert))["error_code"], 0);
  EXPECT_EQ(m.applyPendingCACertificates(), "");
  EXPECT_EQ(link_target(root_ + "ca/qelnoltCA.crt"), "public/again.crt");
  EXPECT_EQ(m.getCACertName(), "again.crt");  // the old live file is gone
  EXPECT_EQ(m.getCAKeyName(), "fixture.key");
}

TEST_F(CertificatesTest, FactsOfMissingCertificates) {
  Manager m(root_);
  EXPECT_EQ(m.getDevice_EndDate(), "Could not read cert end date");
  EXPECT_EQ(m.getDevice_CN(), "Could not read cert issuer info");
  EXPECT_EQ(m.getDevice_Issuer(), "Could not read cert issuer");
  EXPECT_EQ(qel::download_key(m.getDeviceKey(), "key")["Result"],
            qel::create_result(2, "Failed to read certificate file " + root_ + "device/qelnolt.key"));
}

TEST_F(CertificatesTest, GeneratedCAAndDeviceCertificateVerify) {
  Manager m(root_);
  // Writes the pair under the fixed names qelnoltCA.crt and qelnoltCA.key, and returns code 0 with
  // an empty detail.
  ASSERT_EQ(m.generate_ca(2048, 365, dn("Generated CA")), qel::create_result(0, ""));
  EXPECT_EQ(m.getCACertName(), "qelnoltCA.crt");
  EXPECT_EQ(file_mode(root_ + "ca/private/qelnoltCA.key"), 0600u);
  EXPECT_EQ(m.getCA_CN(), "Generated CA");

  // Mixes IPv4, a DNS name, a scoped IPv6 link-local address and a second IPv4. The subjectAltName
  // keeps this order.
  const std::vector<std::string> addresses{"192.168.1.5", "box.local", "fe80::1%eth0", "10.0.0.1"};
  ASSERT_EQ(m.generate_device(2048, 30, addresses, dn("box.local")), qel::create_result(0, ""));
  // Making a device certificate reloads the web server once, as the counter in Manager records.
  EXPECT_EQ(m.reloads, 1);
  EXPECT_EQ(m.getDeviceCertName(), "qelnolt.crt");
  EXPECT_EQ(m.getDeviceKeyName(), "qelnolt.key");
  EXPECT_EQ(file_mode(root_ + "device/private/qelnolt.key"), 0600u);
  // Both facts come from the issuer: the CA's names.
  EXPECT_EQ(m.getDevice_CN(), "Generated CA");
  EXPECT_EQ(m.getDevice_Issuer(), "Example Org");

  bool ok = false;
  std::string out =
      openssl({"verify", "-CAfile", root_ + "ca/qelnoltCA.crt", "-purpose", "sslserver", root_ + "device/qelnolt.crt"},
              &ok);
  EXPECT_TRUE(ok) << out;
  out = openssl({"x509", "-noout", "-ext", "subjectAltName", "-subject", "-in", root_ + "device/qelnolt.crt"}, &ok);
  ASSERT_TRUE(ok) << out;
  // openssl prints IPv6 in expanded upper-case form, and the %eth0 scope is absent from the
  // encoded address.
  EXPECT_NE(out.find("IP Address:192.168.1.5, DNS:box.local, IP Address:FE80:0:0:0:0:0:0:1, IP Address:10.0.0.1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CN = box.local"), std::string::npos) << out;
  EXPECT_NE(out.find("emailAddress = ops@example.com"), std::string::npos) << out;

  // A failing reload reverts the device links and keeps the live pair.
  m.reload_answer = "nginx: [emerg] cannot load certificate";
  ASSERT_EQ(m.generate_device(2048, 30, {"10.1.1.1"}, dn("other")),
            qel::create_result(2, "New certificate is invalid. Reverting to old certificate."));
  EXPECT_EQ(link_target(root_ + "device/qelnolt.crt"), "public/qelnolt.crt");
  out = openssl({"x509", "-noout", "-ext", "subjectAltName", "-in", root_ + "device/qelnolt.crt"}, &ok);
  EXPECT_NE(out.find("192.168.1.5"), std::string::npos) << out;
  EXPECT_EQ(m.getDevicePendingCertName(), "qelnolt.crt");

  // A CSR for an outside CA, signed by the live device key.
  std::string csr;
  // generate_csr returns the CSR text and writes the same bytes to device/qelnolt.csr. openssl req
  // -verify then checks its signature.
  ASSERT_EQ(m.generate_csr(dn("csr.example"), &csr), qel::create_result(0, ""));
  EXPECT_EQ(csr, read_all(root_ + "device/qelnolt.csr"));
  out = openssl({"req", "-verify", "-noout", "-subject", "-in", root_ + "device/qelnolt.csr"}, &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("CN = csr.example"), std::string::npos) << out;
}

TEST_F(CertificatesTest, RequestValuesNeverShapeTheName) {
  Manager m(root_);
  // A value that would add a name component if the name were built as text
  // stays one literal entry.
  ASSERT_EQ(m.generate_ca(2048, 10, dn("evil/CN=injected/O=Other")), qel::create_result(0, ""));
  bool ok = false;
  const std::string out =
      openssl({"x509", "-noout", "-subject", "-nameopt", "multiline", "-in", root_ + "ca/qelnoltCA.crt"}, &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(out.find("commonName                = evil/CN=injected/O=Other"), std::string::npos) << out;
  // The second search starts after the first match, so finding nothing proves there is exactly one
  // commonName entry.
  EXPECT_EQ(out.find("commonName", out.find("commonName") + 1), std::string::npos) << out;

  // Refused before anything is made: control characters, bad sizes, days
  // and addresses.
  const std::string live = read_all(root_ + "ca/qelnoltCA.crt");
  // Each Data member is an object holding a value field. A newline in common_name is refused
  // before any key is made.
  json request = {{"Data", {{"common_name", {{"value", "a\nb"}}}}}};
  qel::DistinguishedName d;
  std::string error;
  EXPECT_FALSE(qel::get_distinguished_name_from_data(request, json::object(), &d, &error));
  EXPECT_EQ(error, "The value of \"common_name\" holds control characters");

  // Each pair is bits then days. Sizes 512, 1023 and 8193 and days 0, 36501 and -5 are each
  // refused with code 2 by both generators, while 2048 bits with 10 days succeeds above.
  const std::pair<int, int> sizes[] = {{512, 10}, {1023, 10}, {8193, 10}, {2048, 0}, {2048, 36501}, {2048, -5}};
  for (const auto& [bits, days] : sizes) {
    EXPECT_EQ(m.generate_ca(bits, days, dn("x"))["error_code"], 2) << bits << " " << days;
    EXPECT_EQ(m.generate_device(bits, days, {"10.0.0.1"}, dn("x"))["error_code"], 2) << bits << " " << days;
  }
  // A value the name cannot take fails like the request it would be part of.
  qel::DistinguishedName bad_country = dn("x");
  // This country value passes the request-level checks and fails only in generation. Each
  // generator's detail begins with its own fixed prefix, tested with rfind at 0.
  bad_country.country = "U!";
  const std::string ca_detail = m.generate_ca(2048, 10, bad_country)["detail"];
  EXPECT_EQ(ca_detail.rfind("Failed to generate the certificate. Error: Invalid value for C \"U!\"", 0), 0u)
      << ca_detail;
  const std::string device_detail = m.generate_device(2048, 10, {"10.0.0.1"}, bad_country)["detail"];
  EXPECT_EQ(device_detail.rfind("Failed to generate the certificate signing request: Invalid value for C \"U!\"", 0),
            0u)
      << device_detail;
  // Addresses containing a space, a newline or non-ASCII bytes, and the empty address, are each
  // refused.
  for (const char* address : {"bad name", "x\ny", "caf\xc3\xa9.local", ""}) {
    EXPECT_EQ(m.generate_device(2048, 10, {address}, dn("x"))["error_code"], 2) << address;
  }
  // None of the refused calls above changed the live CA, left a pending device key or triggered a
  // reload.
  EXPECT_EQ(read_all(root_ + "ca/qelnoltCA.crt"), live);
  EXPECT_EQ(m.getDevicePendingKeyName(), "");
  EXPECT_EQ(m.reloads, 0);
}

TEST(IpAddressTest, Forms) {
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {
      {"192.168.1.5", true}, {"fe80::1", true},      {"fe80::1%eth0", true},     {"fe80::1%2", true},
      {"::1", true},         {"box.local", false},   {"192.168.1", false},       {"fe80::1%", false},
      {"1.2.3.4%eth0", false}, {"fe80::1%a b", false}, {"", false},
  };
  // is_ip_address takes IPv4 and IPv6, with a % zone allowed only on IPv6 and only when the zone
  // is non-empty and has no space. Three-part IPv4 and host names are not addresses.
  for (const Case& c : cases) EXPECT_EQ(qel::is_ip_address(c.text), c.ip) << c.text;
}

}  // namespace
