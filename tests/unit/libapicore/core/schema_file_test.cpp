// The command schema file as data: one entry per command of the API, every
// image location real and wide enough, every record id bounded, no changing
// command in a read mode and no password readable; and every command's
// descriptors accepted by element access.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"
#include "common/secrets.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/system_api.h"
#include "libapicore/device/element_access.h"

using nlohmann::json;

namespace {

// The schema is read from the source tree, so the APPLIANCE_SOURCE_DIR macro must be defined when
// this test is compiled.
const std::string kSchemaPath = std::string(APPLIANCE_SOURCE_DIR) + "/libapicore/schema/schema.json";

const json& schema() {
  // The function-local static loads and parses the file once, on the first call, so every test
  // reads the same parsed schema through a const reference and none of them can change it for the
  // others.
  static const json s = qel::APIProcessing::load_schema_file(kSchemaPath);
  return s;
}

// Commands whose handler changes nothing: the only ones that may run in the
// modes "read" and "edit" (access level 0).
const std::set<std::string> kReadOnly = {
    "doReadContact", "doReadProfiles", "doReadProfile", "doReadClass", "doReadInputs", "doReadInput",
    "doReadInputValues", "doReadInputTemplate", "doReadInputTemplates", "doReadCamera", "doReadZezerEdudOutput",
    "doReadZezerEdud", "doReadIPAlarms", "doReadIPAlarm", "doReadIPAlarmValues", "doReadHistory", "doReadHost",
    "doReadHostPhone", "doReadHostClock", "doReadNodes", "doReadNodeSetup", "doReadNodeDiagnostics",
    "doReadHoliday", "doReadEventLog", "doReadDataLog", "doReadCertificateNames", "doReadCACert", "doReadCert",
    "doReadVoiceFileNames", "doReadVoiceFile", "doReadFirmware", "doReadFirmwarePending", "doReadSNMP",
    "doReadDhcpWarning"};

// Commands that hand out a private key or the whole programming file: they
// change nothing but run at the command's own level.
const std::set<std::string> kDownloads = {"doReadProgramming", "doReadCAKey", "doReadKey"};

// Record ids and the exclusive bound of each.
const std::map<std::string, int> kIdBounds = {
    {"unit_id", 32},    {"channel_id", 11}, {"alarm_id", 64}, {"profile_id", 64},  {"contact_id", 8},
    {"class_id", 64},   {"holiday_id", 24}, {"camera_id", 128}, {"template_id", 15}, {"outlet_id", 8},
    {"input_id", 64},   {"id", 64},
};

// Scans the entry's "modes" array linearly and compares each element with the C string. The entry
// is expected to hold that array, which OneEntryPerCommandOfTheApi asserts.
bool has_mode(const json& entry, const char* mode) {
  for (const json& m : entry["modes"]) {
    if (m == mode) return true;
  }
  return false;
}

// A member that lacks the flag counts as false, so an absent is_read or is_set behaves like an
// explicit false.
bool flag(const json& m, const char* name) { return m.value(name, false); }

TEST(SchemaFile, OneEntryPerCommandOfTheApi) {
  std::set<std::string> listed;
  // The schema's top-level keys are the command names; they must equal the API's own list exactly,
  // with none extra and none missing.
  for (const auto& e : schema().items()) listed.insert(e.key());
  const std::set<std::string> commands(qel::command_names().begin(), qel::command_names().end());
  EXPECT_EQ(listed, commands);
  // The count is pinned, so adding a command to both the list and the schema still fails here
  // until this number is updated.
  EXPECT_EQ(listed.size(), 100u);
  for (const auto& e : schema().items()) {
    EXPECT_EQ(qel::SystemAPI::command_access_levels.count(e.key()), 1u) << e.key();
    // These are asserts rather than expects because every later test iterates "data" and "modes"
    // without checking their type.
    ASSERT_TRUE(e.value()["data"].is_array()) << e.key();
    ASSERT_TRUE(e.value()["modes"].is_array()) << e.key();
    EXPECT_TRUE(e.value()["primary_key"].is_array()) << e.key();
    EXPECT_TRUE(e.value()["description"].is_string()) << e.key();
  }
}

TEST(SchemaFile, ModesKeepChangesAtTheCommandsLevel) {
  for (const auto& e : schema().items()) {
    const std::string& c = e.key();
    // Every command must be usable in "info" and "auth". After that, kReadOnly and kDownloads
    // decide which of read/edit, write or download a command may have.
    EXPECT_TRUE(has_mode(e.value(), "info") && has_mode(e.value(), "auth")) << c;
    if (kReadOnly.count(c)) {
      EXPECT_TRUE(has_mode(e.value(), "read")) << c;
      EXPECT_FALSE(has_mode(e.value(), "write")) << c;
    } else {
      EXPECT_FALSE(has_mode(e.value(), "read")) << c;
      EXPECT_FALSE(has_mode(e.value(), "edit")) << c;
      EXPECT_TRUE(has_mode(e.value(), kDownloads.count(c) ? "download" : "write")) << c;
    }
  }
}

TEST(SchemaFile, ChangeGroupCommandsHavePrimaryKeysNamingTheirIds) {
  // Codes 0 to 15 are walked through codeToCommand; a null result means the code names no command
  // and is skipped.
  for (int code = 0; code < 16; ++code) {
    json command = qel::SystemAPI::codeToCommand(code);
    if (command.is_null()) continue;
    const json& entry = schema()[command.get<std::string>()];
    ASSERT_TRUE(entry["primary_key"].is_array()) << command;
    for (const json& key : entry["primary_key"]) {
      bool found = false;
      // Each primary key must name one of the command's own data members.
      for (const json& m : entry["data"]) found = found || m["name"] == key;
      EXPECT_TRUE(found) << command << " " << key;
    }
  }
  // Spot checks pin the order of the keys as well as the names, e.g. unit before channel for
  // doUpdateInput.
  EXPECT_EQ(schema()["doUpdateInput"]["primary_key"], json({"unit_id", "channel_id"}));
  EXPECT_EQ(schema()["doUpdateContact"]["primary_key"], json({"profile_id", "contact_id"}));
  EXPECT_EQ(schema()["doUpdateZezerEdud"]["primary_key"], json({"unit_id"}));
}

TEST(SchemaFile, MembersAreDescribedAndLiveInRealFieldsOfFittingWidth) {
  const std::set<std::string> types = {"integer", "float", "bool", "string", "kvp", "bitmap", "array", "object"};
  for (const auto& e : schema().items()) {
    std::set<std::string> names;
    for (const json& m : e.value()["data"]) {
      // The label built here is used only in failure messages; "?" stands in when a member has no
      // name.
      const std::string where = e.key() + "." + m.value("name", std::string("?"));
      ASSERT_TRUE(m["name"].is_string()) << where;
      // The insert reports false on a second member with the same name, so duplicate names within
      // one command fail.
      EXPECT_TRUE(names.insert(m["name"].get<std::string>()).second) << where << " twice";
      EXPECT_FALSE(m.value("label", std::string()).empty()) << where;
      EXPECT_FALSE(m.value("description", std::string()).empty()) << where;
      EXPECT_EQ(types.count(m.value("type", std::string())), 1u) << where;
      for (const char* f : {"is_required", "is_parameter", "is_data", "is_read", "is_set"}) {
        EXPECT_TRUE(m[f].is_boolean()) << where << " " << f;
      }
      // struct_key and struct_location must appear together. Any member that is read or set must
      // have them, because they locate the member in the image.
      EXPECT_EQ(m.contains("struct_key"), m.contains("struct_location")) << where;
      if (flag(m, "is_read") || flag(m, "is_set")) {
        EXPECT_TRUE(m.contains("struct_key")) << where;
      }
      if (!m.contains("struct_key")) continue;

      const int loc = m["struct_location"].get<int>();
      const std::string key = m["struct_key"].get<std::string>();
      const dimg::FieldDef* f = dimg::find_api_field(loc, key);
      ASSERT_NE(f, nullptr) << where << " -> " << loc << " " << key;
      // Both the image's field table and element access must know the location/key pair, or writes
      // would find nothing to address.
      ASSERT_NE(qel::element_access::location_fields(loc).find(key), nullptr) << where;
      const std::string type = m["type"];
      const unsigned w = f->width;
      if (type == "integer") {
        EXPECT_TRUE(w == 1 || w == 2 || w == 4) << where;
        EXPECT_TRUE(f->type == dimg::kTypeU8 || f->type == dimg::kTypeU16 || f->type == dimg::kTypeU32) << where;
        // This is the largest value an unsigned field of w bytes can hold. For example, w=2 gives
        // 65535 and w=4 gives 4294967295; the shift is done in 64 bits, so w=4 does not overflow.
        const uint64_t top = (uint64_t{1} << (8 * w)) - 1;
        ASSERT_TRUE(m["range"].is_array()) << where;
        for (const json& r : m["range"]) {
          if (r.contains("max")) {
            EXPECT_LE(r["max"].get<uint64_t>(), top) << where;
          }
          if (r.contains("min")) {
            // Minimums may not be negative because every integer field is an unsigned type.
            EXPECT_GE(r["min"].get<int64_t>(), 0) << where;
          }
          if (r.contains("value")) {
            for (const json& v : r["value"]) EXPECT_LE(v.get<uint64_t>(), top) << where;
          }
        }
      } else if (type == "kvp") {
        EXPECT_TRUE(f->type == dimg::kTypeU8 || f->type == dimg::kTypeU16 || f->type == dimg::kTypeU32) << where;
        // A kvp range is a single entry whose "value" is an array of one-pair objects. Each
        // object's key is the numeric code that is stored, and it must fit the field; for example,
        // w=1 allows codes up to 255.
        ASSERT_TRUE(m["range"][0]["value"].is_array()) << where;
        for (const json& pair : m["range"][0]["value"]) {
          ASSERT_TRUE(qel::APIProcessing::is_kvp(pair)) << where << pair;
          // std::stoull throws on a key that is not a number, and that ends the test with an
          // error.
          const uint64_t code = std::stoull(pair.begin().key());
          // The custom-port choice is replaced before the port is stored.
          if (key != "port") {
            EXPECT_LT(code, uint64_t{1} << (8 * w)) << where;
          }
        }
      } else if (type == "float") {
        EXPECT_EQ(f->type, dimg::kTypeFloat) << where;
      } else if (type == "bool") {
        EXPECT_TRUE(f->type == dimg::kTypeU8 || f->type == dimg::kTypeU32) << where;
      } else if (type == "string") {
        // Text, or a field that only the API map knows (the IP alarm's host name).
        EXPECT_TRUE(f->type == dimg::kTypeText || (f->type == dimg::kTypeNone && w > 4)) << where;
        // The longest string the range allows must fit in the field's width in bytes.
        EXPECT_LE(m["range"][0]["max"].get<unsigned>(), w) << where;
      } else if (type == "bitmap") {
        EXPECT_EQ(f->type, dimg::kTypeBytes) << where;
        // A bitmap's selection must be exactly one entry with min and max equal to the width; for
        // example, w=16 must give [{"min":16,"max":16}].
        EXPECT_EQ(m["selection"], json::parse("[{\"min\":" + std::to_string(w) + ",\"max\":" + std::to_string(w) +
                                              "}]"))
            << where;
      } else {
        // Array and object members, or any other type, may not be placed in the image at all.
        ADD_FAILURE() << where << " of type " << type << " in the image";
      }

      // The ids: one per id of the location, each an id member of the
      // command (or a fixed number).
      const json keys = m.value("primary_key", json::array());
      // A location with two id limits needs two primary keys. A numeric key is a fixed index; a
      // key that is text must name another member of the same command.
      EXPECT_EQ(keys.size(), qel::element_access::location_id_limits(loc).size()) << where;
      for (const json& k : keys) {
        if (k.is_number()) continue;
        bool found = false;
        for (const json& other : e.value()["data"]) found = found || other["name"] == k;
        EXPECT_TRUE(found) << where << " key " << k;
      }
    }
  }
}

TEST(SchemaFile, EveryIdIsBoundedByTheImage) {
  for (const auto& e : schema().items()) {
    for (const json& m : e.value()["data"]) {
      auto bound = kIdBounds.find(m["name"].get<std::string>());
      // Only members named like a record id and typed integer are checked. An id of another type,
      // or a name outside kIdBounds, passes unchecked.
      if (bound == kIdBounds.end() || m["type"] != "integer") continue;
      const std::string where = e.key() + "." + bound->first;
      ASSERT_TRUE(m["range"].is_array() && !m["range"].empty()) << where;
      int highest = -1;
      for (const json& r : m["range"]) {
        if (r.contains("value")) {
          // A "value" entry may only list -1. Any other listed value fails, even one that is
          // within the bound.
          EXPECT_EQ(r["value"], json({-1})) << where << ": only -1 (all) may stand beside the bounds";
          continue;
        }
        ASSERT_TRUE(r.contains("min") && r.contains("max")) << where;
        EXPECT_GE(r["min"].get<int>(), 0) << where;
        // The bound is exclusive, e.g. unit_id may reach 31 but not 32.
        EXPECT_LT(r["max"].get<int>(), bound->second) << where;
        highest = std::max(highest, r["max"].get<int>());
      }
      // Equal to the bounds, except the shared channel/IP alarm numbers whose
      // entries depend on the kind of input.
      if (bound->first != "input_id" && bound->first != "id") {
        // The highest max must equal bound - 1, so the whole range is usable; for example,
        // channel_id must reach exactly 10.
        EXPECT_EQ(highest, bound->second - 1) << where;
      }
    }
  }
}

TEST(SchemaFile, NoSecretIsReadable) {
  int secrets = 0;
  for (const auto& e : schema().items()) {
    // A command counts as reading if it can run in read or edit mode, the modes open at access
    // level 0.
    const bool reads = has_mode(e.value(), "read") || has_mode(e.value(), "edit");
    for (const json& m : e.value()["data"]) {
      const std::string where = e.key() + "." + m["name"].get<std::string>();
      // A member is treated as secret either when the image marks its field secret or when its
      // name contains "password".
      const bool secret = m.contains("struct_key") &&
                          common::is_secret_field(m["struct_location"].get<int>(), m["struct_key"].get<std::string>());
      const bool password = m["name"].get<std::string>().find("password") != std::string::npos;
      if (!secret && !password) continue;
      ++secrets;
      EXPECT_FALSE(reads) << where;
      EXPECT_FALSE(flag(m, "is_read")) << where;
      EXPECT_FALSE(flag(m, "is_data")) << where;  // never echoed or read back
      // A secret may not carry a default "value" in the schema.
      EXPECT_FALSE(m.contains("value")) << where;
    }
  }
  // Requiring more than 20 hits guards against both checks above matching nothing, which would
  // make the loop pass vacuously.
  EXPECT_GT(secrets, 20);
}

// ---------------------------------------------------------------------------
// Every command validated with sample values, its descriptors handed to
// element access on a private image.
// ---------------------------------------------------------------------------
json sample_value(const json& m) {
  // For numbers, the first range entry holding "min" or "value" decides the sample. For example, a
  // range [{"value":[-1]},{"min":0,"max":31}] yields -1 because the value entry comes first.
  const std::string type = m["type"];
  const json range = m.value("range", json::array());
  if (type == "integer" || type == "float") {
    for (const json& r : range) {
      if (r.contains("min")) return r["min"];
      if (r.contains("value")) return r["value"][0];
    }
    // With no range, or no usable entry in it, the sample falls back to 1, or 1.5 for a float.
    return type == "float" ? json(1.5) : json(1);
  }
  // A kvp sample is the first listed code, turned from its text key into an int.
  if (type == "kvp") return std::stoi(range[0]["value"][0].begin().key());
  if (type == "string") {
    // A string sample is as long as the range's minimum, and at least one character; an empty
    // range gives "a".
    const std::size_t n = range.empty() ? 1 : std::max<std::size_t>(range[0].value("min", 0u), 1);
    return std::string(n, 'a');
  }
  if (type == "bool") return false;
  // A bitmap sample is a run of ones as long as the selection's min, which the earlier test ties
  // to the field width.
  if (type == "bitmap") return json(std::vector<int>(m["selection"][0]["min"].get<std::size_t>(), 1));
  if (type == "object") return json::object({{"1", 2}});
  return json::array();
}

TEST(SchemaFile, SampleRequestsPassValidationAndElementAccess) {
  qel::APIProcessing api(schema());
  // The () value-initialises the image to all zeros. The same image is shared by every command in
  // the loop.
  std::unique_ptr<uint8_t[]> image(new uint8_t[dimg::kImageSize]());
  for (const auto& e : schema().items()) {
    json request;
    // Write mode is preferred, then read; only commands with neither are sent as download.
    const std::string mode = has_mode(e.value(), "write") ? "write" : has_mode(e.value(), "read") ? "read" : "download";
    request["Request"] = {{"command", e.key()}, {"mode", mode}};
    request["Data"] = json::object();
    for (const json& m : e.value()["data"]) {
      if (!flag(m, "is_parameter") || m["name"] == "custom_port") continue;
      // Only required members are sent, plus every change_ flag. custom_port was already left out
      // by the line above.
      if (!flag(m, "is_required") && m["name"].get<std::string>().rfind("change_", 0) != 0) continue;
      json value = sample_value(m);
      if (m["name"].get<std::string>().rfind("change_", 0) == 0) value = true;  // set every secret too
      request["Data"][m["name"].get<std::string>()] = {{"value", value}};
    }
    if (request["Data"].contains("port")) request["Data"]["port"]["value"] = 80;
    // Access level 3 is granted on all 32 units, and validation below is also called with level 3,
    // so access checks cannot reject a sample.
    for (int u = 0; u < 32; ++u) request["Auth"]["access_level"][u] = 3;
    // The request is rebuilt by a text round trip, so validation sees the same kind of json a
    // parsed request would produce.
    request = json::parse(request.dump());

    json v = api.validate_command(e.key(), request, 3);
    ASSERT_EQ(v["Result"]["error_code"], 0) << e.key() << " " << v["Result"] << " " << request["Data"];
    json fields = v["Data"];
    // An "add" command's handler supplies the new record's id.
    for (const json& m : e.value()["data"]) {
      // An id member that is data but not a parameter marks an "add" command. Here the new id is
      // set to 1, standing in for what the handler would assign.
      if (kIdBounds.count(m["name"]) && !flag(m, "is_parameter") && flag(m, "is_data")) {
        qel::data_access::prepare_ids(fields);
        qel::data_access::apply_new_id(fields, 1, m["name"]);
      }
    }
    qel::data_access::prepare_ids(fields);
    // The validated fields are written into the image and then read back from it, and both steps
    // must report error_code 0.
    json written = qel::element_access::write(image.get(), fields);
    EXPECT_EQ(written["Result"]["error_code"], 0) << e.key() << " " << written;
    json read = qel::element_access::read(image.get(), fields);
    EXPECT_EQ(read["Result"]["error_code"], 0) << e.key() << " " << read;
  }
}

}  // namespace
