#include "libapicore/services/certificate_manager.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/runner.h"
#include "common/sandbox.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/logger.h"
#include "libapicore/services/event_log_reader.h"
#include "libapicore/services/file_functions.h"
#include "libapicore/services/upload_files.h"

namespace qel {

using json = nlohmann::json;

namespace {

const char* const kCALink = "ca/qelnoltCA.crt";
const char* const kCAKeyLink = "ca/qelnoltCA.key";
const char* const kDeviceLink = "device/qelnolt.crt";
const char* const kDeviceKeyLink = "device/qelnolt.key";
const char* const kCACertFile = "qelnoltCA.crt";
const char* const kCAKeyFile = "qelnoltCA.key";
const char* const kDeviceCertFile = "qelnolt.crt";
const char* const kDeviceKeyFile = "qelnolt.key";
const char* const kReloadCommand = "/usr/local/nginx/sbin/nginx";

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Keys are never read with a pass phrase; without this callback the library
// would ask on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// The library's queued errors as one text (and the queue emptied).
std::string openssl_errors() {
  std::string text;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

std::string with_errors(const std::string& what) {
  const std::string errors = openssl_errors();
  return errors.empty() ? what : what + " (" + errors + ")";
}

// A certificate in PEM, or else DER.
X509Ptr load_certificate(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
  if (!cert) {
    ERR_clear_error();
    BIO_reset(bio.get());
    cert.reset(d2i_X509_bio(bio.get(), nullptr));
  }
  ERR_clear_error();
  return cert;
}

PkeyPtr load_private_key(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) {
    ERR_clear_error();
    return nullptr;
  }
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    BIO_reset(bio.get());
    key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
  }
  ERR_clear_error();
  return key;
}

// Uploaded bytes as a certificate or a private key (PEM, or also DER unless
// `pem_only`); null when they are none.
BioPtr memory_bio(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

X509Ptr parse_certificate(const std::string& bytes, bool pem_only) {
  X509Ptr cert;
  if (BioPtr bio = memory_bio(bytes)) cert.reset(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
  if (!cert && !pem_only) {
    if (BioPtr bio = memory_bio(bytes)) cert.reset(d2i_X509_bio(bio.get(), nullptr));
  }
  ERR_clear_error();
  return cert;
}

PkeyPtr parse_private_key(const std::string& bytes, bool pem_only) {
  PkeyPtr key;
  if (BioPtr bio = memory_bio(bytes)) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key && !pem_only) {
    if (BioPtr bio = memory_bio(bytes)) key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
  }
  ERR_clear_error();
  return key;
}

bool holds_encrypted_key(const std::string& bytes) {
  return bytes.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         bytes.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The UTF-8 text of the first entry `nid` of a name; false when absent.
bool name_entry(X509_NAME* name, int nid, std::string* out) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return false;
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  out->clear();
  if (data == nullptr) return true;
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n >= 0 && utf8 != nullptr) out->assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return true;
}

// A fact of the issuer name (common name or organization).
std::string issuer_fact(const std::string& path, int nid, const char* found_label, const char* not_found,
                        const char* unreadable_log, const char* unreadable_result, const char* empty_log,
                        const char* empty_result) {
  X509Ptr cert = load_certificate(path);
  if (!cert) {
    std::cerr << unreadable_log << std::endl;
    return unreadable_result;
  }
  std::string value;
  if (!name_entry(X509_get_issuer_name(cert.get()), nid, &value)) return not_found;
  if (value.empty()) {
    std::cerr << empty_log << std::endl;
    return empty_result;
  }
  std::cerr << found_label << value << std::endl;
  return value;
}

bool has_control_characters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool valid_dns_text(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Removes every regular file and link of `dir` except `keep` (hidden names
// are left alone).
void delete_files_except(const std::string& dir, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name == keep) continue;
    const std::string path = dir + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
  ::closedir(d);
}

bool make_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    ::chmod(path.c_str(), mode);
    return true;
  }
  return errno == EEXIST;
}

// The raw target text of a link; false when `link` is not a link.
bool read_link(const std::string& link, std::string* target) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  target->assign(buf, static_cast<std::size_t>(n));
  return true;
}

json ok_result() { return create_result(kOk, ""); }
json error_result(const std::string& detail) { return create_result(kError, detail); }

std::string pem_private_key(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return "";
  return bio_text(bio.get());
}

std::string pem_certificate(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  return bio_text(bio.get());
}

// A new RSA key of `bits` written to directory + name (0600). Null and the
// reason on failure.
PkeyPtr create_key(const std::string& directory, const std::string& name, int bits, std::string* error) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) {
    *error = with_errors("Could not generate an RSA key of " + std::to_string(bits) + " bits");
    return nullptr;
  }
  const std::string pem = pem_private_key(key.get());
  if (pem.empty() || uploads::write_file(directory, name, pem, 0600) != uploads::WriteResult::kOk) {
    *error = with_errors("Could not write the key " + directory + name);
    return nullptr;
  }
  return key;
}

// The name made of the members of `dn` (empty members are left out).
NamePtr build_name(const DistinguishedName& dn, std::string* error) {
  NamePtr name(X509_NAME_new());
  const std::pair<const char*, const std::string*> parts[] = {
      {"C", &dn.country},       {"ST", &dn.state},
      {"L", &dn.locality},      {"O", &dn.organization},
      {"OU", &dn.organizational_unit}, {"CN", &dn.common_name},
      {"emailAddress", &dn.email},
  };
  for (const auto& part : parts) {
    if (part.second->empty()) continue;
    // Each value becomes exactly one entry: no text of it is parsed.
    if (X509_NAME_add_entry_by_txt(name.get(), part.first, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(part.second->data()),
                                   static_cast<int>(part.second->size()), -1, 0) != 1) {
      *error = with_errors(std::string("Invalid value for ") + part.first + " \"" + *part.second + "\"");
      return nullptr;
    }
  }
  return name;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  const int rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return rc == 1;
}

// The subjectAltName of the addresses: IP entries for addresses (a zone is
// not part of the certificate), DNS entries for names.
bool add_alt_names(X509* cert, const std::vector<std::string>& addresses, std::string* error) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  auto fail = [&](const std::string& why) {
    sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
    *error = why;
    return false;
  };
  for (const std::string& address : addresses) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) return fail("Out of memory");
    if (is_ip_address(address)) {
      const std::string host = address.substr(0, address.find('%'));
      unsigned char bytes[16];
      int len = 0;
      if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
        len = 4;
      } else if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
        len = 16;
      }
      ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
      if (ip == nullptr || len == 0 || ASN1_OCTET_STRING_set(ip, bytes, len) != 1) {
        ASN1_OCTET_STRING_free(ip);
        GENERAL_NAME_free(gn);
        return fail("Invalid address \"" + address + "\"");
      }
      GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
    } else {
      if (!valid_dns_text(address)) {
        GENERAL_NAME_free(gn);
        return fail("Invalid address \"" + address + "\"");
      }
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, address.data(), static_cast<int>(address.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gn);
        return fail("Out of memory");
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
    }
    sk_GENERAL_NAME_push(names, gn);
  }
  const int rc = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
  if (rc != 1) {
    *error = with_errors("Could not add the subject alternative names");
    return false;
  }
  return true;
}

// A certificate for `key` with `subject`, valid from now for `days`, signed
// by `issuer_key` (self-signed when `issuer` is null).
X509Ptr make_certificate(EVP_PKEY* key, X509_NAME* subject, int days, X509* issuer, EVP_PKEY* issuer_key,
                         bool ca, const std::vector<std::string>& addresses, std::string* error) {
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  bool ok = cert && serial && X509_set_version(cert.get(), 2) == 1 &&
            BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) != nullptr &&
            X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) {
    *error = with_errors("Could not build the certificate");
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (ca) {
    ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  } else {
    ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE") &&
         add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid,issuer");
  }
  if (!ok) {
    *error = with_errors("Could not add the certificate extensions");
    return nullptr;
  }
  if (!addresses.empty() && !add_alt_names(cert.get(), addresses, error)) return nullptr;
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    *error = with_errors("Could not sign the certificate");
    return nullptr;
  }
  return cert;
}

bool write_certificate_file(X509* cert, const std::string& directory, const std::string& name, std::string* error) {
  const std::string pem = pem_certificate(cert);
  if (pem.empty() || uploads::write_file(directory, name, pem, 0644) != uploads::WriteResult::kOk) {
    *error = with_errors("Could not write the certificate " + directory + name);
    return false;
  }
  return true;
}

bool bits_and_days_valid(int bits, int days, std::string* error) {
  if (bits < CertificateManager::kMinKeyBits || bits > CertificateManager::kMaxKeyBits) {
    *error = "Invalid key size " + std::to_string(bits) + " (" + std::to_string(CertificateManager::kMinKeyBits) +
             " to " + std::to_string(CertificateManager::kMaxKeyBits) + " bits)";
    return false;
  }
  if (days < CertificateManager::kMinDays || days > CertificateManager::kMaxDays) {
    *error = "Invalid number of days " + std::to_string(days) + " (" + std::to_string(CertificateManager::kMinDays) +
             " to " + std::to_string(CertificateManager::kMaxDays) + ")";
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificate

Certificate::Certificate(std::string directory, std::string file_name)
    : directory_(std::move(directory)), file_name_(std::move(file_name)) {}

std::string Certificate::read() const { return FileFunctions::read_file_as_base64(getPath()); }

std::string Certificate::getEndDate() const {
  X509Ptr cert = load_certificate(getPath());
  if (!cert) {
    std::cerr << "Error reading end date from cert" << std::endl;
    return "Could not read cert end date";
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert.get())) != 1) {
    ERR_clear_error();
    std::cerr << "Error reading end date from cert" << std::endl;
    return "Could not read cert end date";
  }
  return bio_text(bio.get());
}

std::string Certificate::getCN() const {
  return issuer_fact(getPath(), NID_commonName, "Found certificate common name: ", "Cert common name not found",
                     "Error reading issuer info from cert", "Could not read cert issuer info",
                     "Found certificate common name flag, but couldn't read it?", "Error reading common name");
}

std::string Certificate::getIssuer() const {
  return issuer_fact(getPath(), NID_organizationName, "Found certificate issuer: ", "Cert issuer not found",
                     "Error reading issuer from cert", "Could not read cert issuer",
                     "Found certificate issuer flag, but couldn't read it?", "Error reading issuer");
}

// ---------------------------------------------------------------------------
// CertificateManager

const char* const CertificateManager::default_path_root = "/etc/nginx/ssl/";

CertificateManager::CertificateManager() : CertificateManager(common::host_path(default_path_root)) {}

namespace {
std::string with_slash(std::string root) {
  if (root.empty() || root.back() != '/') root += '/';
  return root;
}
}  // namespace

CertificateManager::CertificateManager(std::string root)
    : root_(with_slash(std::move(root))),
      ca_cert_(root_ + "ca/", kCACertFile),
      ca_key_(root_ + "ca/", kCAKeyFile),
      device_cert_(root_ + "device/", kDeviceCertFile),
      device_key_(root_ + "device/", kDeviceKeyFile) {
  make_tree();
}

void CertificateManager::make_tree() const {
  // The system image provides the tree; a missing part is made so that
  // uploads and generation have somewhere to go. Key directories are private.
  for (const char* part : {"", "ca/", "device/"}) make_dir(root_ + part, 0755);
  for (const char* side : {"ca/", "device/"}) {
    make_dir(root_ + side + "public/", 0755);
    make_dir(root_ + side + "public/pending/", 0755);
    make_dir(root_ + side + "private/", 0700);
    make_dir(root_ + side + "private/pending/", 0700);
  }
}

std::string CertificateManager::getCACertName() const { return FileFunctions::read_first_file_name_in_dir(ca_public_dir()); }
std::string CertificateManager::getCAKeyName() const { return FileFunctions::read_first_file_name_in_dir(ca_private_dir()); }
std::string CertificateManager::getCAPendingCertName() const {
  return FileFunctions::read_first_file_name_in_dir(ca_public_pending_dir());
}
std::string CertificateManager::getCAPendingKeyName() const {
  return FileFunctions::read_first_file_name_in_dir(ca_private_pending_dir());
}
std::string CertificateManager::getDeviceCertName() const {
  return FileFunctions::read_first_file_name_in_dir(device_public_dir());
}
std::string CertificateManager::getDeviceKeyName() const {
  return FileFunctions::read_first_file_name_in_dir(device_private_dir());
}
std::string CertificateManager::getDevicePendingCertName() const {
  return FileFunctions::read_first_file_name_in_dir(device_public_pending_dir());
}
std::string CertificateManager::getDevicePendingKeyName() const {
  return FileFunctions::read_first_file_name_in_dir(device_private_pending_dir());
}

namespace {

// Why the uploaded bytes cannot serve as the slot's file; empty when they can.
std::string upload_refusal(const std::string& name, const std::string& bytes, CertificateManager::UploadKind kind) {
  using Kind = CertificateManager::UploadKind;
  const std::string quoted = "\"" + name + "\"";
  // The web server reads the device files as PEM only; the signing code
  // also reads the CA's files in DER.
  const bool pem_only = kind == Kind::kDeviceCert || kind == Kind::kDeviceKey;
  const char* forms = pem_only ? "in PEM form" : "in PEM or DER form";
  if (kind == Kind::kCAKey || kind == Kind::kDeviceKey) {
    if (parse_private_key(bytes, pem_only)) return "";
    if (holds_encrypted_key(bytes)) {
      return quoted + " is a private key protected by a pass phrase: upload the key without a pass phrase";
    }
    if (parse_certificate(bytes, false)) return quoted + " is a certificate, not a private key";
    return quoted + " is not a private key: expected an unencrypted private key " + forms;
  }
  X509Ptr cert = parse_certificate(bytes, pem_only);
  if (!cert) {
    if (parse_private_key(bytes, false) || holds_encrypted_key(bytes)) {
      return quoted + " is a private key, not a certificate";
    }
    return quoted + " is not a certificate: expected an X.509 certificate " + forms;
  }
  if (kind == Kind::kCACert) {
    const int ca = X509_check_ca(cert.get());
    ERR_clear_error();
    if (ca == 0) return quoted + " is not a CA certificate: it may not sign other certificates";
  }
  return "";
}

}  // namespace

json CertificateManager::set_pending(const std::string& directory, const std::string& name,
                                     const std::string& content, UploadKind kind) {
  // An upload replaces what was pending, also when it is then refused.
  FileFunctions::delete_all_files_in_dir(directory);
  if (FileFunctions::does_file_name_contain_slashes(name)) return error_result("File name cannot contain slashes");
  if (name.find('.') == std::string::npos) return error_result("Invalid file extension");
  if (uploads::is_unusable_name(name) || name[0] == '.') return error_result("Invalid file name");
  std::string bytes;
  if (!uploads::decode(content, bytes)) return error_result(FileFunctions::kInvalidBase64Detail);
  // Checked here as well as when applied: a file that cannot serve its slot
  // is refused at once with the reason instead of waiting as pending.
  const std::string refusal = upload_refusal(name, bytes, kind);
  if (!refusal.empty()) return error_result(refusal);
  const bool private_key = kind == UploadKind::kCAKey || kind == UploadKind::kDeviceKey;
  switch (uploads::write_file(directory, name, bytes, private_key ? 0600 : 0644)) {
    case uploads::WriteResult::kOk:
      return ok_result();
    case uploads::WriteResult::kOpenFailed:
      return error_result("Failed to save the file \"" + name + "\"");
    case uploads::WriteResult::kWriteFailed:
      break;
  }
  return error_result("Error occurred while saving the file \"" + name + "\"");
}

json CertificateManager::setPendingCACert(const std::string& name, const std::string& content) {
  return set_pending(ca_public_pending_dir(), name, content, UploadKind::kCACert);
}
json CertificateManager::setPendingCAKey(const std::string& name, const std::string& content) {
  return set_pending(ca_private_pending_dir(), name, content, UploadKind::kCAKey);
}
json CertificateManager::setPendingDeviceCert(const std::string& name, const std::string& content) {
  return set_pending(device_public_pending_dir(), name, content, UploadKind::kDeviceCert);
}
json CertificateManager::setPendingDeviceKey(const std::string& name, const std::string& content) {
  return set_pending(device_private_pending_dir(), name, content, UploadKind::kDeviceKey);
}

void CertificateManager::deletePendingCACert() { FileFunctions::delete_all_files_in_dir(ca_public_pending_dir()); }
void CertificateManager::deletePendingCAKey() { FileFunctions::delete_all_files_in_dir(ca_private_pending_dir()); }
void CertificateManager::deletePendingDeviceCert() {
  FileFunctions::delete_all_files_in_dir(device_public_pending_dir());
}
void CertificateManager::deletePendingDeviceKey() {
  FileFunctions::delete_all_files_in_dir(device_private_pending_dir());
}

bool CertificateManager::validate_certificate_and_key(const std::string& certificate_path,
                                                      const std::string& key_path) {
  X509Ptr cert = load_certificate(certificate_path);
  PkeyPtr key = load_private_key(key_path);
  if (!cert || !key) return false;
  const bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return match;
}

std::string CertificateManager::reload_nginx() {
  common::RunOptions options;
  options.capture_output = true;
  options.timeout_ms = 30000;
  const common::RunResult r = common::run_command({kReloadCommand, "-s", "reload"}, options);
  if (r.ok()) return "";
  if (!r.started) return "Internal error. Failed to execute a command. Error code SAPII1787.";
  if (!r.output.empty()) return r.output;
  if (r.timed_out) return "The web server reload timed out";
  return "The web server reload failed";
}

std::string CertificateManager::apply_pending_certificates(int type) {
  if (type != kDevice && type != kCA) return "Invalid certificate type";
  const bool ca = type == kCA;
  struct Slot {
    std::string live_dir, pending_dir, link, live_rel, pending_rel, name;
  };
  Slot slots[2];  // certificate, key
  slots[0] = {ca ? ca_public_dir() : device_public_dir(), ca ? ca_public_pending_dir() : device_public_pending_dir(),
              root_ + (ca ? kCALink : kDeviceLink), "public/", "public/pending/", ""};
  slots[1] = {ca ? ca_private_dir() : device_private_dir(),
              ca ? ca_private_pending_dir() : device_private_pending_dir(), root_ + (ca ? kCAKeyLink : kDeviceKeyLink),
              "private/", "private/pending/", ""};
  slots[0].name = FileFunctions::read_first_file_name_in_dir(slots[0].pending_dir);
  slots[1].name = FileFunctions::read_first_file_name_in_dir(slots[1].pending_dir);
  std::cerr << "New Certificate to apply: '" << slots[0].name << "'" << std::endl;
  std::cerr << "New Key to apply: '" << slots[1].name << "'" << std::endl;
  if (slots[0].name.empty() && slots[1].name.empty()) return "There are no pending certificate changes";
  if (slots[0].name.empty()) return "Please upload a certificate file. Can't update just the key.";

  // Links changed so far, with what they pointed at before (empty: no link).
  std::vector<std::pair<std::string, std::string>> changed;
  auto restore = [&] {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      if (it->second.empty()) {
        ::unlink(it->first.c_str());
      } else if (FileFunctions::force_symlink(it->second, it->first)) {
        Logger(std::cerr) << "Failed to restore symlink " << it->first << " -> " << it->second;
      }
    }
  };

  for (const Slot& s : slots) {
    if (s.name.empty()) continue;
    std::string old_target;
    if (!read_link(s.link, &old_target)) old_target.clear();
    if (FileFunctions::force_symlink(s.pending_rel + s.name, s.link)) {
      restore();
      return "Failed to create symlink from \"" + s.pending_dir + s.name + "\" to \"" + s.link + "\"";
    }
    changed.emplace_back(s.link, old_target);
  }

  // The pair must belong together; the device pair must also be taken up by
  // the web server.
  bool valid = validate_certificate_and_key(slots[0].link, slots[1].link);
  std::string reload_error;
  if (valid && !ca) {
    reload_error = reload_nginx();
    valid = reload_error.empty();
    if (!valid) Logger(std::cerr) << "Web server reload failed: " << reload_error;
  }
  if (!valid) {
    restore();
    return "New certificate is invalid. Reverting to old certificate.";
  }

  Logger(std::cerr) << "New Certificate is valid, replacing old files with new";
  // The old live files are removed only once every new file is in place, so
  // a failure part-way can drop the live names given so far and put back the
  // old links.
  std::vector<const Slot*> moved;
  auto undo = [&](const std::string& message) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const Slot& s = **it;
      ::unlink((s.live_dir + s.name).c_str());  // the pending name still holds the file
    }
    restore();
    if (!ca) reload_nginx();
    return message;
  };
  for (const Slot& s : slots) {
    if (s.name.empty()) continue;
    const std::string from = s.pending_dir + s.name;
    const std::string to = s.live_dir + s.name;
    Logger(std::cerr) << "Moving " << from << " to " << to;
    // The web server's reload only starts when the reload command returns and
    // reads the files through the links, which still name the pending files:
    // the file gets its live name as a second name, the link is switched to
    // it, and the pending name goes last, so a link never points at nothing.
    const std::string staged = s.live_dir + ".staged-" + s.name;
    ::unlink(staged.c_str());
    if (::link(from.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), to.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      ::unlink(staged.c_str());
      return undo("Failed to move \"" + from + "\" to \"" + to + "\": " + why);
    }
    moved.push_back(&s);
    Logger(std::cerr) << "Updating symlink: " << s.link << " -> " << s.live_rel + s.name;
    if (FileFunctions::force_symlink(s.live_rel + s.name, s.link)) {
      return undo("Failed to create symlink from \"" + to + "\" to \"" + s.link + "\"");
    }
  }
  for (const Slot* s : moved) {
    delete_files_except(s->live_dir, s->name);
    FileFunctions::delete_all_files_in_dir(s->pending_dir);
  }
  return "";
}

json CertificateManager::generate_ca(int key_bits, int days, const DistinguishedName& dn) {
  std::string error;
  if (!bits_and_days_valid(key_bits, days, &error)) return error_result(error);
  NamePtr subject = build_name(dn, &error);
  if (!subject) return error_result("Failed to generate the certificate. Error: " + error);
  deletePendingCACert();
  deletePendingCAKey();
  PkeyPtr key = create_key(ca_private_pending_dir(), kCAKeyFile, key_bits, &error);
  X509Ptr cert;
  if (key) cert = make_certificate(key.get(), subject.get(), days, nullptr, key.get(), true, {}, &error);
  if (!cert || !write_certificate_file(cert.get(), ca_public_pending_dir(), kCACertFile, &error)) {
    return error_result("Failed to generate the certificate. Error: " + error);
  }
  const std::string outcome = applyPendingCACertificates();
  return outcome.empty() ? ok_result() : error_result(outcome);
}

json CertificateManager::generate_device(int key_bits, int days, const std::vector<std::string>& addresses,
                                         const DistinguishedName& dn) {
  std::string error;
  if (!bits_and_days_valid(key_bits, days, &error)) return error_result(error);
  for (const std::string& a : addresses) {
    if (!is_ip_address(a) && !valid_dns_text(a)) return error_result("Invalid address \"" + a + "\"");
  }
  NamePtr subject = build_name(dn, &error);
  if (!subject) return error_result("Failed to generate the certificate signing request: " + error);
  X509Ptr ca_cert = load_certificate(ca_cert_.getPath());
  PkeyPtr ca_key = load_private_key(ca_key_.getPath());
  if (!ca_cert || !ca_key) return error_result("Failed to generate the certificate. Error: the CA certificate or key cannot be read");

  deletePendingDeviceCert();
  deletePendingDeviceKey();
  PkeyPtr key = create_key(device_private_pending_dir(), kDeviceKeyFile, key_bits, &error);
  if (!key) return error_result("Failed to generate the certificate signing request: " + error);
  X509Ptr cert = make_certificate(key.get(), subject.get(), days, ca_cert.get(), ca_key.get(), false, addresses, &error);
  if (!cert || !write_certificate_file(cert.get(), device_public_pending_dir(), kDeviceCertFile, &error)) {
    return error_result(error);
  }
  const std::string outcome = applyPendingDeviceCertificates();
  return outcome.empty() ? ok_result() : error_result(outcome);
}

json CertificateManager::generate_csr(const DistinguishedName& dn, std::string* csr) {
  std::string error;
  NamePtr subject = build_name(dn, &error);
  if (!subject) return error_result("Failed to create certificate signing request. Error: " + error);
  PkeyPtr key = load_private_key(device_key_.getPath());
  if (!key) return error_result("Failed to create certificate signing request. Error: the device key cannot be read");
  ReqPtr req(X509_REQ_new());
  BioPtr bio(BIO_new(BIO_s_mem()));
  const bool ok = req && bio && X509_REQ_set_version(req.get(), 0) == 1 &&
                  X509_REQ_set_subject_name(req.get(), subject.get()) == 1 &&
                  X509_REQ_set_pubkey(req.get(), key.get()) == 1 &&
                  X509_REQ_sign(req.get(), key.get(), EVP_sha256()) > 0 &&
                  PEM_write_bio_X509_REQ(bio.get(), req.get()) == 1;
  if (!ok) return error_result(with_errors("Failed to create certificate signing request. Error: signing failed"));
  const std::string text = bio_text(bio.get());
  if (uploads::write_file(root_ + "device/", "qelnolt.csr", text, 0644) != uploads::WriteResult::kOk) {
    return error_result("Failed to create certificate signing request. Error: cannot write " + csr_path());
  }
  *csr = text;
  return ok_result();
}

// ---------------------------------------------------------------------------
// Functions

bool is_ip_address(const std::string& text) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return text.find('\0') == std::string::npos;
  const auto percent = text.find('%');
  const std::string host = text.substr(0, percent);
  if (host.find('\0') != std::string::npos || inet_pton(AF_INET6, host.c_str(), bytes) != 1) return false;
  if (percent == std::string::npos) return true;
  const std::string zone = text.substr(percent + 1);
  if (zone.empty() || zone.size() >= IF_NAMESIZE) return false;
  for (unsigned char c : zone) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool get_distinguished_name_from_data(const json& request, const json& validation, DistinguishedName* dn,
                                      std::string* error) {
  const std::pair<const char*, std::string*> members[] = {
      {"country", &dn->country},
      {"state", &dn->state},
      {"locality", &dn->locality},
      {"organization", &dn->organization},
      {"organizational_unit", &dn->organizational_unit},
      {"common_name", &dn->common_name},
      {"email", &dn->email},
  };
  for (const auto& m : members) {
    const json v = log_commands::member_value(request, validation, m.first);
    m.second->clear();
    if (v.is_string()) *m.second = v.get<std::string>();
    if (has_control_characters(*m.second)) {
      *error = std::string("The value of \"") + m.first + "\" holds control characters";
      return false;
    }
  }
  return true;
}

json download_key(const Certificate& certificate, const std::string& member) {
  json reply = json::object();
  const std::string content = certificate.read();
  if (content.empty()) {
    reply["Result"] = error_result("Failed to read certificate file " + certificate.getPath());
    return reply;
  }
  reply["Data"][member]["value"] = content;
  reply["Result"] = ok_result();
  return reply;
}

}  // namespace qel
