// The certificate and key commands. The certificate manager is a component
// of the SystemAPI object.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/commands/command_support.h"
#include "libapicore/commands/handlers.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/certificate_manager.h"
#include "libapicore/services/event_log_reader.h"

namespace qel {

namespace {

using namespace command_support;

// Code 0 for an empty failure text, else code 2 with the text.
json message_reply(const std::string& message) {
  // The apply methods below return a failure text that is empty on success, and this turns it into
  // the reply. The discard path always passes an empty text, so its reply is always code 0.
  return message.empty() ? result_only(kOk, "") : result_only(kError, message);
}

// Builds the whole reply of doReadCertificateNames: fourteen "Data" descriptors, each holding only
// a "value". They give the current and pending cert and key names of the CA and the device, then
// the end date, issuer and common name of each current certificate. No failure code is set here,
// so the "Result" is code 0 whatever the getters return.
json names_reply(CertificateManager& m) {
  json reply = json::object();
  json& d = reply["Data"];
  d["ca_cert_name"]["value"] = m.getCACertName();
  d["ca_key_name"]["value"] = m.getCAKeyName();
  d["ca_cert_name_pending"]["value"] = m.getCAPendingCertName();
  d["ca_key_name_pending"]["value"] = m.getCAPendingKeyName();
  d["cert_name"]["value"] = m.getDeviceCertName();
  d["key_name"]["value"] = m.getDeviceKeyName();
  d["cert_name_pending"]["value"] = m.getDevicePendingCertName();
  d["key_name_pending"]["value"] = m.getDevicePendingKeyName();
  d["ca_cert_enddate"]["value"] = m.getCA_EndDate();
  d["ca_cert_issuer"]["value"] = m.getCA_Issuer();
  d["ca_cert_cn"]["value"] = m.getCA_CN();
  d["device_cert_enddate"]["value"] = m.getDevice_EndDate();
  d["device_cert_issuer"]["value"] = m.getDevice_Issuer();
  d["device_cert_cn"]["value"] = m.getDevice_CN();
  reply["Result"] = create_result(kOk, "");
  return reply;
}

// The shared body of the four upload commands. `set_pending` is the manager method that picks the
// pending slot: CA or device, certificate or key. "name" and "file" come through text_member, so a
// member that is missing or not a text arrives as an empty string instead of being refused here.
// The manager's own result becomes the reply's "Result" as it is.
json upload(SystemAPI& api, json& request, json& validation,
            json (CertificateManager::*set_pending)(const std::string&, const std::string&)) {
  CertificateManager& m = api.component<CertificateManager>();
  return result_reply((m.*set_pending)(text_member(request, validation, "name"), text_member(request, validation, "file")));
}

// The delete methods return nothing, so no failure can reach this reply.
json discard(SystemAPI& api, void (CertificateManager::*delete_pending)()) {
  (api.component<CertificateManager>().*delete_pending)();
  return message_reply("");
}

// The method pointer picks CA or device, certificate or key. `member` names the reply member,
// "cert" for certificates and "key" for keys, as the four read commands below pass it.
json download(SystemAPI& api, const Certificate& (CertificateManager::*which)() const, const char* member) {
  CertificateManager& m = api.component<CertificateManager>();
  return download_key((m.*which)(), member);
}

// Shared by CA and device generation. The distinguished name is parsed first, and its failure text
// is refused with code 2 before anything else is read. "key_size" and "days" become 0 when they
// are missing or are not whole numbers in int range. They are passed on unchecked.
json generate(SystemAPI& api, json& request, json& validation, bool device) {
  DistinguishedName dn;
  std::string error;
  if (!get_distinguished_name_from_data(request, validation, &dn, &error)) {
    return result_only(kError, error);
  }
  const int bits = int_member(request, validation, "key_size", 0);
  const int days = int_member(request, validation, "days", 0);
  CertificateManager& m = api.component<CertificateManager>();
  if (!device) return result_reply(m.generate_ca(bits, days, dn));

  std::vector<std::string> addresses;
  const json list = log_commands::member_value(request, validation, "addresses");
  for (const json& a : list.is_array() ? list : json::array({list})) {
    if (!a.is_string()) return result_only(kError, "Addresses must be texts");
    addresses.push_back(a.get<std::string>());
  }
  return result_reply(m.generate_device(bits, days, addresses, dn));
}

}  // namespace

namespace certificate_commands {

json do_read_certificate_names(SystemAPI& api, json&, json&) { return names_reply(api.component<CertificateManager>()); }

json do_read_ca_cert(SystemAPI& api, json&, json&) { return download(api, &CertificateManager::getCACert, "cert"); }
json do_read_ca_key(SystemAPI& api, json&, json&) { return download(api, &CertificateManager::getCAKey, "key"); }
json do_read_cert(SystemAPI& api, json&, json&) { return download(api, &CertificateManager::getDeviceCert, "cert"); }
json do_read_key(SystemAPI& api, json&, json&) { return download(api, &CertificateManager::getDeviceKey, "key"); }

json do_update_ca_cert(SystemAPI& api, json& request, json& validation) {
  return upload(api, request, validation, &CertificateManager::setPendingCACert);
}
json do_update_ca_key(SystemAPI& api, json& request, json& validation) {
  return upload(api, request, validation, &CertificateManager::setPendingCAKey);
}
json do_update_cert(SystemAPI& api, json& request, json& validation) {
  return upload(api, request, validation, &CertificateManager::setPendingDeviceCert);
}
json do_update_key(SystemAPI& api, json& request, json& validation) {
  return upload(api, request, validation, &CertificateManager::setPendingDeviceKey);
}

json do_delete_pending_ca_cert(SystemAPI& api, json&, json&) {
  return discard(api, &CertificateManager::deletePendingCACert);
}
json do_delete_pending_ca_key(SystemAPI& api, json&, json&) {
  return discard(api, &CertificateManager::deletePendingCAKey);
}
json do_delete_pending_cert(SystemAPI& api, json&, json&) {
  return discard(api, &CertificateManager::deletePendingDeviceCert);
}
json do_delete_pending_key(SystemAPI& api, json&, json&) {
  return discard(api, &CertificateManager::deletePendingDeviceKey);
}

json do_apply_pending_ca_certificates(SystemAPI& api, json&, json&) {
  return message_reply(api.component<CertificateManager>().applyPendingCACertificates());
}
json do_apply_pending_device_certificates(SystemAPI& api, json&, json&) {
  return message_reply(api.component<CertificateManager>().applyPendingDeviceCertificates());
}

json do_generate_ca_certificates(SystemAPI& api, json& request, json& validation) {
  return generate(api, request, validation, false);
}
json do_generate_device_certificates(SystemAPI& api, json& request, json& validation) {
  return generate(api, request, validation, true);
}

json do_generate_csr(SystemAPI& api, json& request, json& validation) {
  DistinguishedName dn;
  std::string error;
  if (!get_distinguished_name_from_data(request, validation, &dn, &error)) {
    return result_only(kError, error);
  }
  std::string csr;
  // generate_csr fills `csr` through the pointer. The text is copied into "Data"."csr" only when
  // the result is code 0, so a failed reply carries only its "Result".
  json reply = result_reply(api.component<CertificateManager>().generate_csr(dn, &csr));
  if (succeeded(reply)) reply["Data"]["csr"]["value"] = csr;
  return reply;
}

}  // namespace certificate_commands

}  // namespace qel
