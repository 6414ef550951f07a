// Plugs the certificate and key commands into the command map. The
// certificate manager is a component of the SystemAPI object.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/command_table.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/system_api.h"
#include "libapicore/services/certificate_manager.h"
#include "libapicore/services/event_log_reader.h"

namespace {

using nlohmann::json;
using log_commands::member_value;

json result_reply(json result) {
  json reply = json::object();
  reply["Result"] = std::move(result);
  return reply;
}

json message_reply(const std::string& message) {
  return result_reply(message.empty() ? qel::create_result(qel::kOk, "")
                                      : qel::create_result(qel::kError, message));
}

std::string text_member(const json& request, const json& validation, const char* name) {
  const json v = member_value(request, validation, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An integer member; `fallback` when it is not a whole number in int range.
int int_member(const json& request, const json& validation, const char* name, int fallback) {
  const int64_t v = log_commands::member_int(request, validation, name, fallback);
  if (v < -2147483647LL || v > 2147483647LL) return fallback;
  return static_cast<int>(v);
}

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
  reply["Result"] = qel::create_result(qel::kOk, "");
  return reply;
}

using Upload = json (CertificateManager::*)(const std::string&, const std::string&);
using Discard = void (CertificateManager::*)();

void register_upload(const char* command, Upload upload) {
  qel::register_command_handler(command, [upload](SystemAPI& api, json& request, json& validation) {
    CertificateManager& m = api.component<CertificateManager>();
    return result_reply((m.*upload)(text_member(request, validation, "name"),
                                    text_member(request, validation, "file")));
  });
}

void register_discard(const char* command, Discard discard) {
  qel::register_command_handler(command, [discard](SystemAPI& api, json&, json&) {
    (api.component<CertificateManager>().*discard)();
    return message_reply("");
  });
}

void register_download(const char* command, const Certificate& (CertificateManager::*which)() const,
                       const char* member) {
  qel::register_command_handler(command, [which, member](SystemAPI& api, json&, json&) {
    CertificateManager& m = api.component<CertificateManager>();
    return download_key((m.*which)(), member);
  });
}

json generate(SystemAPI& api, json& request, json& validation, bool device) {
  DistinguishedName dn;
  std::string error;
  if (!get_distinguished_name_from_data(request, validation, &dn, &error)) {
    return result_reply(qel::create_result(qel::kError, error));
  }
  const int bits = int_member(request, validation, "key_size", 0);
  const int days = int_member(request, validation, "days", 0);
  CertificateManager& m = api.component<CertificateManager>();
  if (!device) return result_reply(m.generate_ca(bits, days, dn));

  std::vector<std::string> addresses;
  const json list = member_value(request, validation, "addresses");
  for (const json& a : list.is_array() ? list : json::array({list})) {
    if (!a.is_string()) return result_reply(qel::create_result(qel::kError, "Addresses must be texts"));
    addresses.push_back(a.get<std::string>());
  }
  return result_reply(m.generate_device(bits, days, addresses, dn));
}

[[maybe_unused]] const bool registered = [] {
  qel::register_command_handler("doReadCertificateNames", [](SystemAPI& api, json&, json&) {
    return names_reply(api.component<CertificateManager>());
  });
  register_download("doReadCACert", &CertificateManager::getCACert, "cert");
  register_download("doReadCAKey", &CertificateManager::getCAKey, "key");
  register_download("doReadCert", &CertificateManager::getDeviceCert, "cert");
  register_download("doReadKey", &CertificateManager::getDeviceKey, "key");
  register_upload("doUpdateCACert", &CertificateManager::setPendingCACert);
  register_upload("doUpdateCAKey", &CertificateManager::setPendingCAKey);
  register_upload("doUpdateCert", &CertificateManager::setPendingDeviceCert);
  register_upload("doUpdateKey", &CertificateManager::setPendingDeviceKey);
  register_discard("doDeletePendingCACert", &CertificateManager::deletePendingCACert);
  register_discard("doDeletePendingCAKey", &CertificateManager::deletePendingCAKey);
  register_discard("doDeletePendingCert", &CertificateManager::deletePendingDeviceCert);
  register_discard("doDeletePendingKey", &CertificateManager::deletePendingDeviceKey);
  qel::register_command_handler("doApplyPendingCACertificates", [](SystemAPI& api, json&, json&) {
    return message_reply(api.component<CertificateManager>().applyPendingCACertificates());
  });
  qel::register_command_handler("doApplyPendingDeviceCertificates", [](SystemAPI& api, json&, json&) {
    return message_reply(api.component<CertificateManager>().applyPendingDeviceCertificates());
  });
  qel::register_command_handler("doGenerateCACertificates", [](SystemAPI& api, json& request, json& validation) {
    return generate(api, request, validation, false);
  });
  qel::register_command_handler("doGenerateDeviceCertificates",
                                [](SystemAPI& api, json& request, json& validation) {
                                  return generate(api, request, validation, true);
                                });
  qel::register_command_handler("doGenerateCSR", [](SystemAPI& api, json& request, json& validation) {
    DistinguishedName dn;
    std::string error;
    if (!get_distinguished_name_from_data(request, validation, &dn, &error)) {
      return result_reply(qel::create_result(qel::kError, error));
    }
    std::string csr;
    json reply = result_reply(api.component<CertificateManager>().generate_csr(dn, &csr));
    if (reply["Result"]["error_code"] == 0) reply["Data"]["csr"]["value"] = csr;
    return reply;
  });
  return true;
}();

}  // namespace
