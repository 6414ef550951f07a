// Certificates and keys of the web server and of the local certificate
// authority (CA) that signs the device certificate.
//
// Layout under the root (/etc/nginx/ssl/):
//   ca/public/, ca/private/                 live CA certificate and key
//   ca/public/pending/, ca/private/pending/ a CA pair waiting to be applied
//   device/public/, device/private/         live device certificate and key
//   device/public/pending/, device/private/pending/
//   ca/qelnoltCA.crt, ca/qelnoltCA.key      links the web server and the
//   device/qelnolt.crt, device/qelnolt.key  signing use (relative targets)
//   device/qelnolt.csr                      last request made for an outside CA
//
// Every change goes through a pending directory and becomes live by swapping
// the links once the new pair has been checked; a pair that fails the check
// is reverted and its pending files stay. Certificate facts, key/certificate
// matching and generation are done in-process with libcrypto: no shell and
// no command output is parsed. Private keys are written 0600.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

class Certificate {
 public:
  Certificate(std::string directory, std::string file_name);

  std::string getPath() const { return directory_ + file_name_; }
  const std::string& getDirectory() const { return directory_; }
  const std::string& getFileName() const { return file_name_; }

  // The file's content in Base64; empty when it cannot be read.
  std::string read() const;
  // Facts of the certificate. The common name and the organization are
  // those of the issuer; the end date is written like "Jan  2 03:04:05 2036 GMT".
  std::string getCN() const;
  std::string getEndDate() const;
  std::string getIssuer() const;

 private:
  std::string directory_;
  std::string file_name_;
};

// Distinguished name members of a request, in the order they enter the name.
struct DistinguishedName {
  std::string country, state, locality, organization, organizational_unit, common_name, email;
};

class CertificateManager {
 public:
  static const char* const default_path_root;  // "/etc/nginx/ssl/"
  enum CertificateType { kDevice = 1, kCA = 2 };

  // Limits of the generation requests.
  static constexpr int kMinKeyBits = 1024;
  static constexpr int kMaxKeyBits = 8192;
  static constexpr int kMinDays = 1;
  static constexpr int kMaxDays = 36500;

  // What an upload must hold: a certificate (for the CA one that may sign
  // certificates) or an unencrypted private key; the device files in PEM,
  // the CA files in PEM or DER.
  enum class UploadKind { kCACert, kCAKey, kDeviceCert, kDeviceKey };

  // The manager of the system's tree (through the sandbox root).
  CertificateManager();
  // A manager of the tree under `root` (ends with "/").
  explicit CertificateManager(std::string root);
  virtual ~CertificateManager() = default;

  // Names of the slots: the first regular file of each directory.
  std::string getCACertName() const;
  std::string getCAKeyName() const;
  std::string getCAPendingCertName() const;
  std::string getCAPendingKeyName() const;
  std::string getDeviceCertName() const;
  std::string getDeviceKeyName() const;
  std::string getDevicePendingCertName() const;
  std::string getDevicePendingKeyName() const;

  // The files behind the four links.
  const Certificate& getCACert() const { return ca_cert_; }
  const Certificate& getCAKey() const { return ca_key_; }
  const Certificate& getDeviceCert() const { return device_cert_; }
  const Certificate& getDeviceKey() const { return device_key_; }

  // Store an upload (name, Base64 content) as the pending file of the slot;
  // the result object of the command. Content that is not what the slot
  // holds is refused (code 2, the reason as detail) and nothing is stored.
  nlohmann::json setPendingCACert(const std::string& name, const std::string& content);
  nlohmann::json setPendingCAKey(const std::string& name, const std::string& content);
  nlohmann::json setPendingDeviceCert(const std::string& name, const std::string& content);
  nlohmann::json setPendingDeviceKey(const std::string& name, const std::string& content);

  void deletePendingCACert();
  void deletePendingCAKey();
  void deletePendingDeviceCert();
  void deletePendingDeviceKey();

  std::string getCA_CN() const { return ca_cert_.getCN(); }
  std::string getCA_EndDate() const { return ca_cert_.getEndDate(); }
  std::string getCA_Issuer() const { return ca_cert_.getIssuer(); }
  std::string getDevice_CN() const { return device_cert_.getCN(); }
  std::string getDevice_EndDate() const { return device_cert_.getEndDate(); }
  std::string getDevice_Issuer() const { return device_cert_.getIssuer(); }

  // Apply the pending files; empty on success, else the reason.
  std::string applyPendingCACertificates() { return apply_pending_certificates(kCA); }
  std::string applyPendingDeviceCertificates() { return apply_pending_certificates(kDevice); }
  std::string apply_pending_certificates(int type);

  // Make the web server take up the device certificate; empty on success,
  // else the reason.
  virtual std::string reload_nginx();
  // True when both files can be read and the key belongs to the certificate.
  virtual bool validate_certificate_and_key(const std::string& certificate_path, const std::string& key_path);

  // Generation; each answers the reply's result object (code 0 with an
  // empty detail, else code 2 and the reason). The CSR text goes to *csr.
  nlohmann::json generate_ca(int key_bits, int days, const DistinguishedName& dn);
  nlohmann::json generate_device(int key_bits, int days, const std::vector<std::string>& addresses,
                                 const DistinguishedName& dn);
  nlohmann::json generate_csr(const DistinguishedName& dn, std::string* csr);

  const std::string& root() const { return root_; }
  std::string ca_public_dir() const { return root_ + "ca/public/"; }
  std::string ca_private_dir() const { return root_ + "ca/private/"; }
  std::string ca_public_pending_dir() const { return root_ + "ca/public/pending/"; }
  std::string ca_private_pending_dir() const { return root_ + "ca/private/pending/"; }
  std::string device_public_dir() const { return root_ + "device/public/"; }
  std::string device_private_dir() const { return root_ + "device/private/"; }
  std::string device_public_pending_dir() const { return root_ + "device/public/pending/"; }
  std::string device_private_pending_dir() const { return root_ + "device/private/pending/"; }
  std::string csr_path() const { return root_ + "device/qelnolt.csr"; }

 private:
  nlohmann::json set_pending(const std::string& directory, const std::string& name, const std::string& content,
                             UploadKind kind);
  void make_tree() const;

  std::string root_;
  Certificate ca_cert_;
  Certificate ca_key_;
  Certificate device_cert_;
  Certificate device_key_;
};

// An IPv4 address in dotted form, or an IPv6 address optionally followed by
// "%" and a zone (an interface name or number).
bool is_ip_address(const std::string& text);

// Reads the distinguished name members of a request ("country", "state",
// "locality", "organization", "organizational_unit", "common_name",
// "email"; each a text "value"; a missing member is left out of the name).
// False with the reason in *error for a value holding control characters.
bool get_distinguished_name_from_data(const nlohmann::json& request, const nlohmann::json& validation,
                                      DistinguishedName* dn, std::string* error);

// The reply of the download commands: the file behind the certificate's
// link in Base64 as `member`, or code 2 when it cannot be read.
nlohmann::json download_key(const Certificate& certificate, const std::string& member);

}  // namespace qel
