// Command schema validation: the checks of validateCommand with their texts
// and codes, the type names, the "info" reply and the command list, on a
// small fixture schema; and the whole pipeline with the real schema file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/api_processing.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/system_api.h"
#include "tests/unit/libapicore/schema_fixture.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A small schema whose members exercise every check.
const char* const kFixture = R"([
 {"command": "doThing", "modes": ["edit", "info"], "primary_key": ["unit_id", "item_id"], "data": [
   {"name": "unit_id", "type": "integer", "is_required": true, "is_parameter": true, "is_data": true,
    "range": [{"min": 0, "max": 31}]},
   {"name": "item_id", "type": "integer", "is_required": true, "is_parameter": true, "is_data": true,
    "range": [{"min": 0, "max": 10, "dependency": [{"wide": false}]},
              {"min": 0, "max": 63, "dependency": [{"wide": true}]}]},
   {"name": "wide", "type": "bool", "is_required": false, "is_parameter": true},
   {"name": "label", "type": "string", "is_required": false, "is_parameter": true, "is_data": true,
    "is_read": true, "is_set": true, "struct_location": 2, "struct_key": "name",
    "primary_key": ["unit_id", "item_id"], "range": [{"min": 1, "max": 32}]},
   {"name": "gain", "type": "float", "is_required": false, "is_parameter": true},
   {"name": "count", "type": "integer", "is_required": false, "is_parameter": true},
   {"name": "levels", "type": "integer", "is_required": false, "is_parameter": true,
    "selection": [{"min": 1, "max": 3}]},
   {"name": "codes", "type": "integer", "is_required": false, "is_parameter": true,
    "range": [{"min": 0, "max": 3}]},
   {"name": "mask", "type": "bitmap", "is_required": false, "is_parameter": true,
    "selection": [{"min": 2, "max": 2}]},
   {"name": "mode", "type": "kvp", "is_required": false, "is_parameter": true,
    "range": [{"value": [{"1": "One"}, {"3": "Three"}, {"4": "Three"}]}]},
   {"name": "secret", "type": "string", "is_required": true, "is_parameter": true,
    "dependency": [{"wide": true}]},
   {"name": "nothing", "type": "integer", "is_required": false, "is_parameter": true, "range": []},
   {"name": "size", "type": "integer", "is_required": true, "is_parameter": true, "value": 7,
    "range": [{"value": [7, 9]}]},
   {"name": "fixed", "type": "integer", "is_required": false, "is_parameter": false, "value": 5,
    "primary_key": [3, "unit_id"]},
   {"name": "shown", "type": "string", "is_required": false, "is_parameter": false, "is_data": true,
    "is_read": true, "struct_location": 2, "struct_key": "name", "value": "x", "label": "Shown"}
 ]},
 {"command": "doBare", "modes": ["write"]},
 {"command": "doOpen", "modes": ["read"], "data": []}
])";

// Parses the fixture text and keys each entry by its "command" string through
// qel::array_to_object, so the schema object has the members doThing, doBare and doOpen. The
// SchemaLoading test shows the same array-to-object shape for a file.
json fixture_schema() { return qel::array_to_object(json::parse(kFixture), "command"); }

// Builds a doThing request in the given mode with the given Data, and grants level_on_all on every
// unit slot 0..31. A test can then lower one slot, as AccessLevelPerUnit does for unit 3. The dump
// and parse round trip matters because a value built in C++ from an int stays a signed number.
// Parsed text turns non-negative numbers into unsigned ones, so type checks and kvp code parsing
// see the same kind of number a client's request carries.
json request(const std::string& mode, json data, int level_on_all = 3) {
  json r;
  r["Request"] = {{"command", "doThing"}, {"mode", mode}};
  r["Data"] = std::move(data);
  // Indexing a null json by u turns it into an array and fills it in order, so after the loop
  // access_level holds 32 entries indexed by unit id.
  for (int u = 0; u < 32; ++u) r["Auth"]["access_level"][u] = level_on_all;
  // As a client's text arrives: non-negative numbers parse as unsigned.
  return json::parse(r.dump());
}

// One row of EdgeCasesOfTheChecks: the label printed on failure, the Data to validate, and the
// expected Result.error_code and exact Result.detail. Code 0 with an empty detail means the data
// was accepted.
struct Case {
  const char* what;
  json data;
  int code;
  std::string detail;
};

// Holds one APIProcessing built on the small fixture schema. validate always asks about doThing
// and passes a required access level of 2 by default. Requests built with the default level 3 meet
// that level.
class ValidationTest : public ::testing::Test {
 protected:
  // The command name is passed apart from the request. SyntaxChecksInOrder shows that the
  // request's own Request.command must still be a string, or code 5 results.
  json validate(const json& r, int level = 2) { return api_.validate_command("doThing", r, level); }
  qel::APIProcessing api_{fixture_schema()};
};

// In these cases the codes group by check: 1 for a missing or unlisted member, 6 for a range or
// constant-list failure, 7 for a dependency, 8 for a type and 9 for a count. A failing range note
// is appended directly after the range text, as the item_id case shows.
TEST_F(ValidationTest, EdgeCasesOfTheChecks) {
  // base fills every required member with wide false. That makes secret's dependency fail, so
  // secret may be left out, and each case changes one thing on top of it.
  const json base = {{"unit_id", 1}, {"item_id", 2}, {"size", 7}, {"wide", false}};
  // Copies base and merges extra over it with json::update, so a key in extra replaces the base
  // value. For example, with({{"wide", true}}) yields wide true, which makes secret required.
  auto with = [&](json extra) {
    json d = base;
    d.update(extra);
    return d;
  };
  // The "codes" row shows that [1,2] is refused against (0, 3) even though each element lies
  // inside. The range is compared with the whole value, while the count limit of "levels" counts
  // its elements.
  const std::vector<Case> cases = {
      {"plain values and {value} objects are accepted",
       {{"unit_id", {{"value", 1}}}, {"item_id", 2}, {"size", 7}, {"wide", {{"value", false}}}},
       0, ""},
      {"a required member is missing", {{"unit_id", 1}, {"size", 7}, {"wide", false}}, 1,
       "The JSON is invalid. The required element 'item_id' is missing from the data. Run the 'doThing' command in "
       "'info' mode for syntax information."},
      {"a required member whose dependency fails may be left out", base, 0, ""},
      {"a required member whose dependency holds must be given", with({{"wide", true}}), 1,
       "The JSON is invalid. The required element 'secret' is missing from the data. Run the 'doThing' command in "
       "'info' mode for syntax information."},
      {"a given member whose dependency fails", with({{"secret", "pw"}}), 7,
       "Dependencies are invalid for key \"secret\"."},
      {"a float member accepts an integer", with({{"gain", 2}}), 0, ""},
      {"an integer member rejects 1.5", with({{"count", 1.5}}), 8,
       "The type of the value ('1.5') provided for 'count' is float. It must be of type integer."},
      {"three values, three allowed", with({{"levels", {1, 2, 3}}}), 0, ""},
      {"four values, three allowed", with({{"levels", {1, 2, 3, 0}}}), 9,
       "The value of 'levels' ([1,2,3,0]) has too many values provided. You must provide no more than 3."},
      {"elements are type-checked one by one", with({{"levels", {1, "2"}}}), 8,
       "The type of the value ('\"2\"') provided for 'levels' is string. It must be of type integer."},
      {"a range compares the whole value, even of several values", with({{"codes", {1, 2}}}), 6,
       "Element \"codes\" of type \"integer\" and value \"[1,2]\" is outside of the range (0, 3)."},
      {"a single value inside its range", with({{"codes", 3}}), 0, ""},
      {"an empty array gets no type or range check, but counts", with({{"levels", json::array()}}), 0, ""},
      {"a bitmap with too few values", with({{"mask", {1}}}), 9,
       "The value of 'mask' ([1]) has too few values provided. You must provide at least 2."},
      {"a bitmap with a non-integer value", with({{"mask", {1, "x"}}}), 8,
       "The type of the values inside the bitmap of 'mask' are invalid. They must all be a integers."},
      {"an empty string is below a minimum size of 1", with({{"label", ""}}), 6,
       "Element \"label\" of type \"string\" and size 0 is outside of the range (1, 32)."},
      {"a range entry whose dependency fails is skipped with a note", with({{"item_id", 40}, {"wide", false}}), 6,
       "Element \"item_id\" of type \"integer\" and value \"40\" is outside of the range (0, 10).Dependencies failed "
       "for key \"item_id\". "},
      {"the other range entry applies when its dependency holds", with({{"item_id", 40}, {"wide", true},
                                                                       {"secret", "s"}}),
       0, ""},
      {"an empty range list rejects every value", with({{"nothing", 1}}), 6,
       "The value '1' for key '\"nothing\"' is invalid."},
      {"a value outside the constant list", with({{"size", 8}}), 6, "The value '8' for key '\"size\"' is invalid."},
      {"an explicit null takes the default of a required member", with({{"size", nullptr}}), 0, ""},
      {"a kvp key outside the list", with({{"mode", 2}}), 6, "The value '{\"2\":\"\"}' for key '\"mode\"' is invalid."},
      {"a kvp code wider than 32 bits", with({{"mode", 99999999999ULL}}), 6,
       "The value '{\"99999999999\":\"\"}' for key '\"mode\"' is invalid."},
      {"a kvp pair whose code is wider than 32 bits", with({{"mode", {{"2147483648", "One"}}}}), 6,
       "The value '{\"2147483648\":\"One\"}' for key '\"mode\"' is invalid."},
      {"the widest 32-bit kvp code is compared with the list", with({{"mode", {{"2147483647", "One"}}}}), 6,
       "The value '{\"2147483647\":\"One\"}' for key '\"mode\"' is invalid."},
      {"a kvp code with leading zeros", with({{"mode", {{"000000000003", "Three"}}}}), 0, ""},
      {"a kvp label outside the list", with({{"mode", "Two"}}), 8,
       "The type of the value ('{\"\":\"Two\"}') provided for 'mode' is invalid. It must be a 'key' integer, a "
       "'value' string, or a {\"integer\":\"string\"} JSON object ."},
      {"a kvp of the wrong kind", with({{"mode", true}}), 8,
       "The type of the value ('{\"\":\"\"}') provided for 'mode' is invalid. It must be a 'key' integer, a "
       "'value' string, or a {\"integer\":\"string\"} JSON object ."},
      {"an object that the command does not list", with({{"struct_key", {{"struct_location", 4}}}}), 1,
       "The JSON is invalid. The element 'struct_key' is not a member of the 'doThing' command. Run the 'doThing' "
       "command in 'info' mode for syntax information."},
  };
  // Each reply must match the expected code and text, and Data is present only on success. A
  // failing validation returns no descriptors at all.
  for (const Case& c : cases) {
    json v = validate(request("edit", c.data));
    EXPECT_EQ(v["Result"]["error_code"], c.code) << c.what << ": " << v["Result"].dump();
    EXPECT_EQ(v["Result"]["detail"], c.detail) << c.what;
    EXPECT_EQ(v.contains("Data"), c.code == 0) << c.what;
  }
}

// Checks the Data of a successful reply, which holds one descriptor per schema member, not only
// the members that were given.
TEST_F(ValidationTest, DescriptorsCarryEveryMemberWithValuesAndIds) {
  json v = validate(request("edit", {{"unit_id", 4}, {"item_id", 9}, {"size", nullptr}, {"mode", 1}, {"wide", false},
                                     {"label", {{"value", "Boiler"}}}}));
  // The whole Result is compared with create_result(0, ""). InfoReply shows that this result holds
  // detail, error_code and the message "OK".
  ASSERT_EQ(v["Result"], qel::create_result(0, ""));
  const json& d = v["Data"];
  // Optional members that were not given are present with null.
  for (const char* name : {"codes", "gain", "count", "levels", "mask", "shown", "nothing", "fixed"}) {
    // The list includes fixed and shown, whose is_parameter is false, so descriptors are added for
    // non-parameter members too.
    ASSERT_TRUE(d.contains(name)) << name;
  }
  // gain was not sent, so its value is null, while schema fields such as type are still copied
  // into the descriptor.
  EXPECT_TRUE(d["gain"]["value"].is_null());
  EXPECT_EQ(d["gain"]["type"], "float");
  // A left-out required member with a dependency that fails is not added.
  EXPECT_FALSE(d.contains("secret"));
  // Descriptors are the schema entries with the value set.
  EXPECT_EQ(d["label"]["struct_key"], "name");
  // label arrived as a {"value": ...} object, and the descriptor keeps only the inner "Boiler".
  EXPECT_EQ(d["label"]["value"], "Boiler");
  // size was sent as null. Being required with a schema value of 7, it takes 7, which also lies in
  // its constant list [7, 9].
  EXPECT_EQ(d["size"]["value"], 7);
  // mode was given as the bare code 1 and is completed to the pair {"1":"One"} from its kvp list.
  EXPECT_EQ(d["mode"]["value"], json({{"1", "One"}}));
  // Non-required members are not given their default.
  EXPECT_TRUE(d["fixed"]["value"].is_null());
  // Ids: strings name other descriptors, numbers are taken as they are.
  EXPECT_EQ(d["label"]["primary_key_extracted"], json({4, 9}));
  // fixed's schema primary_key is [3, "unit_id"]. The 3 is kept as it is, and "unit_id" is
  // replaced by that descriptor's value 4, giving [3, 4]. In the same way, label's
  // ["unit_id","item_id"] becomes [4, 9].
  EXPECT_EQ(d["fixed"]["primary_key_extracted"], json({3, 4}));
  // unit_id has no primary_key in its schema entry, so no extracted list is added to its
  // descriptor.
  EXPECT_FALSE(d["unit_id"].contains("primary_key_extracted"));
  // The header comes back as a reply.
  EXPECT_EQ(v["Request"]["type"], "reply");
  // The command name is echoed back in the reply header next to the reply type.
  EXPECT_EQ(v["Request"]["command"], "doThing");
}

// A kvp value may be given as a code, a label or a {"code":"label"} pair. The stored value is
// always the full pair.
TEST_F(ValidationTest, KvpValuesAreCompletedFromTheConstantList) {
  struct KvpCase {
    json given;
    json value;
  };
  // A code looks up its label, and a label looks up its code. "Three" is listed under both 3 and 4
  // and resolves to 4, the later entry. A pair whose code is listed keeps its own label even when
  // that label differs from the list's.
  const std::vector<KvpCase> cases = {
      {3, {{"3", "Three"}}},
      {"One", {{"1", "One"}}},
      {"Three", {{"4", "Three"}}},  // several constants match: the last one wins
      {{{"3", "whatever"}}, {{"3", "whatever"}}},
  };
  for (const KvpCase& c : cases) {
    // Every required member is supplied, so mode is the only thing that can fail.
    json v = validate(request("edit", {{"unit_id", 1}, {"item_id", 2}, {"size", 7}, {"wide", false}, {"mode", c.given}}));
    ASSERT_EQ(v["Result"]["error_code"], 0) << c.given << v["Result"];
    EXPECT_EQ(v["Data"]["mode"]["value"], c.value) << c.given;
  }
}

// Each case breaks one part of an otherwise valid request and pins the code and text it yields.
TEST_F(ValidationTest, SyntaxChecksInOrder) {
  struct SyntaxCase {
    std::string command;
    json request;
    int code;
    std::string detail;
  };
  // Without Request.mode, the text names no list of modes, unlike the wrong-mode case, which lists
  // ["edit","info"].
  json no_mode = request("edit", json::object());
  no_mode["Request"].erase("mode");
  // Targets doBare in its write mode with the Data member removed, which fails with code 1.
  json no_data = request("write", json::object());
  no_data["Request"]["command"] = "doBare";
  no_data.erase("Data");
  // Request.command is the number 5 while doThing is passed as the name. The request's command
  // must be a string, or the lookup fails with code 5.
  json numeric_command = request("edit", json::object());
  numeric_command["Request"]["command"] = 5;
  // bare has Data, but doBare's schema entry has no "data" array. That is reported as an internal
  // schema error with code 1.
  json bare = request("write", json::object());
  bare["Request"]["command"] = "doBare";
  const std::vector<SyntaxCase> cases = {
      {"doThing", "text", 1, "The request JSON is not an array or an object."},
      {"doThing", json::array(), 1, "The JSON 'Request' object is missing."},
      {"doThing", {{"Data", json::object()}}, 1, "The JSON 'Request' object is missing."},
      {"doNone", request("edit", json::object()), 5,
       "Error: The requested command (doNone) could not be found in the schema."},
      {"doThing", no_mode, 1, "The JSON is invalid. The request mode string is invalid."},
      {"doBare", no_data, 1, "The JSON 'Data' object is missing."},
      {"doThing", numeric_command, 5, "Error: The requested command (doThing) could not be found in the request."},
      {"doThing", request("read", json::object()), 1,
       "The JSON is invalid. The request mode string is invalid. It must be one of [\"edit\",\"info\"]."},
      {"doBare", bare, 1,
       "Internal Server Error: Could not load API schema information. No data field present in schema."},
  };
  for (const SyntaxCase& c : cases) {
    // A required level of 0 means access cannot cause any of these failures, and no failing syntax
    // check returns Data.
    json v = api_.validate_command(c.command, c.request, 0);
    EXPECT_EQ(v["Result"]["error_code"], c.code) << c.detail;
    EXPECT_EQ(v["Result"]["detail"], c.detail);
    EXPECT_FALSE(v.contains("Data"));
  }
  // The modes are reported with a wrong mode; a missing command reports none.
  EXPECT_EQ(api_.validate_command("doThing", request("read", json::object()), 0)["Request"]["modes"],
            json({"edit", "info"}));
  // For a command the schema lacks, the reply header has neither modes nor mode.
  json missing = api_.validate_command("doNone", request("edit", json::object()), 0);
  EXPECT_TRUE(missing["Request"]["modes"].is_null());
  EXPECT_TRUE(missing["Request"]["mode"].is_null());
  // Read mode needs no "Data".
  json open = request("read", json::object());
  open.erase("Data");
  // doOpen's schema has an empty data array, so nothing is required and the read succeeds with
  // code 0.
  EXPECT_EQ(api_.validate_command("doOpen", open, 0)["Result"]["error_code"], 0);
}

// A read-mode doThing request fails the mode check. Because it carries version and sequence, the
// reply becomes the info reply, with mode "info", Parameters and the sequence echoed, while the
// error code stays 1.
TEST_F(ValidationTest, SyntaxFailureWithVersionAndSequenceAnswersTheInfoReply) {
  json r = request("read", json::object());
  r["Request"]["version"] = 2;
  r["Request"]["sequence"] = 17;
  json v = validate(r);
  EXPECT_EQ(v["Result"]["error_code"], 1);
  EXPECT_EQ(v["Request"]["mode"], "info");
  EXPECT_EQ(v["Request"]["sequence"], 17);
  EXPECT_TRUE(v.contains("Parameters"));
}

// unit_id selects the Auth.access_level slot that is compared with the required level. Here unit 3
// holds 1 while every other slot holds 3.
TEST_F(ValidationTest, AccessLevelPerUnit) {
  json r = request("edit", {{"unit_id", 3}, {"item_id", 2}, {"size", 7}, {"wide", false}}, 3);
  r["Auth"]["access_level"][3] = 1;
  // Required 2 against level 1 is refused with code 3, and the text names the given level 'User'
  // and the needed 'Site Admin'.
  json refused = validate(r, 2);
  EXPECT_EQ(refused["Result"], qel::create_result(3, "Access Denied: Your access level ('User') needs to be at least "
                                                     "Site Admin to access the resource."));
  // The same request passes at required level 1, so a level equal to the required one is enough.
  EXPECT_EQ(validate(r, 1)["Result"]["error_code"], 0);

  // A unit outside 0..31 is checked against the host's level.
  json outside = request("edit", {{"unit_id", 40}}, 1);
  outside["Auth"]["access_level"][0] = 3;
  // Unit 40 has no slot, so slot 0 is read instead. The slots 1..31 hold 1 from request and play
  // no part: with 3 in slot 0, required level 3 passes, and with 0 it is refused as 'No Access'.
  EXPECT_EQ(api_.access_level_validation(outside, 3)["error_code"], 0);
  outside["Auth"]["access_level"][0] = 0;
  EXPECT_EQ(api_.access_level_validation(outside, 1)["detail"],
            "Access Denied: Your access level ('No Access') needs to be at least User to access the resource.");

  json unknown = request("edit", json::object());
  // Only two slots exist, so unit 2 has no level. The result is code 3 "could not find valid
  // authentication info", even for required level 0.
  unknown["Auth"] = {{"access_level", {3, 3}}};
  unknown["Data"]["unit_id"] = {{"value", 2}};
  EXPECT_EQ(api_.access_level_validation(unknown, 0),
            qel::create_result(3, "Access Denied: could not find valid authentication info."));
  unknown.erase("Auth");
  // With Auth removed altogether, the request is refused with the same code 3.
  EXPECT_EQ(api_.access_level_validation(unknown, 0)["error_code"], 3);
}

TEST(TypeNames, OfJsonValues) {
  // Signed and unsigned integers are both named integer, and an empty array is named array. For
  // non-empty arrays, bitmap or array depends on the elements, as the rows pin case by case.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"},       {json::object(), "object"},    {"a", "string"},     {true, "bool"},
      {-3, "integer"},         {3u, "integer"},               {1.5, "float"},      {json::array(), "array"},
      {{1, 2}, "bitmap"},      {{true}, "array"},             {{"a"}, "bitmap"},   {{1, 2.5}, "array"},
      {{1, 300.5}, "bitmap"},  {{1, nullptr}, "array"},       {{{1}}, "bitmap"},   {{-5, 1000}, "bitmap"},
      {json::array({json::object()}), "bitmap"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::get_type(c.first), c.second) << c.first;
  // is_of_type accepts the name that get_type gives for the value, here bitmap for [1, 2].
  EXPECT_TRUE(qel::is_of_type({1, 2}, "bitmap"));
}

TEST(SchemaLoading, MissingEmptyOrBrokenFilesThrow) {
  // The process id in the name keeps concurrent test processes from sharing one directory.
  const fs::path dir = fs::temp_directory_path() / ("schema_load_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Creates or truncates the file with the text and returns its path. The ofstream temporary is
  // closed at the end of the statement, so the file is complete before load_schema_file reads it.
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // A missing file, an empty one, unparsable text and a top-level object each throw
  // SchemaException.
  EXPECT_THROW(qel::APIProcessing::load_schema_file((dir / "none.json").string()), qel::APIProcessing::SchemaException);
  EXPECT_THROW(qel::APIProcessing::load_schema_file(write("empty.json", "")), qel::APIProcessing::SchemaException);
  EXPECT_THROW(qel::APIProcessing::load_schema_file(write("broken.json", "[{")), qel::APIProcessing::SchemaException);
  EXPECT_THROW(qel::APIProcessing::load_schema_file(write("object.json", "{}")), qel::APIProcessing::SchemaException);
  // An entry without "command" raises the JSON library's error.
  EXPECT_THROW(qel::APIProcessing::load_schema_file(write("nameless.json", "[{\"modes\": []}]")),
               json::out_of_range);
  // A valid array is keyed by each entry's command, as fixture_schema does.
  json loaded = qel::APIProcessing::load_schema_file(write("ok.json", "[{\"command\": \"a\"}, {\"command\": \"b\"}]"));
  EXPECT_EQ(loaded, json::parse(R"({"a": {"command": "a"}, "b": {"command": "b"}})"));
  fs::remove_all(dir);
  // SchemaException's what() is the text clients see. UnlistedMembersAndAMissingSchemaFile shows
  // it after an "Exception: " prefix in a code 2 reply.
  try {
    throw qel::APIProcessing::SchemaException();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Critical error occured while reading the API schema. The schema may be invalid or the file may "
                 "not exist.");
  }
}

// The info reply is compared as dumped text. nlohmann::json's default object keeps keys sorted, so
// the expected members appear alphabetically, not in schema order.
TEST(InfoReply, ExactForOneCommand) {
  qel::APIProcessing api(qel::array_to_object(json::parse(R"([
    {"command": "doOne", "modes": ["read", "info"], "primary_key": ["unit_id"], "data": [
      {"name": "unit_id", "label": "Unit", "type": "integer", "is_required": true, "is_parameter": true,
       "is_data": true, "is_read": false, "is_set": false, "range": [{"min": 0, "max": 31}], "value": 0},
      {"name": "name", "label": "Name", "type": "string", "is_required": false, "is_parameter": false,
       "is_data": true, "is_read": true, "is_set": false, "struct_location": 6, "struct_key": "name",
       "primary_key": ["unit_id"]}]},
    {"command": "doTwo", "data": []}])"), "command"));
  // Data lists the is_data members and Parameters the is_parameter ones, each cut to name, label,
  // type, is_required and any range or primary_key. struct_key, struct_location, is_read, is_set
  // and the flags themselves are dropped. value survives in Parameters only, and version 1 and
  // sequence 42 come from the arguments.
  EXPECT_EQ(api.build_info_response(1, 42, "doOne").dump(),
            R"({"Data":{"name":{"is_required":false,"label":"Name","name":"name","primary_key":["unit_id"],)"
            R"("type":"string"},"unit_id":{"is_required":true,"label":"Unit","name":"unit_id","range":)"
            R"([{"max":31,"min":0}],"type":"integer"}},"Parameters":{"unit_id":{"is_required":true,"label":"Unit",)"
            R"("name":"unit_id","range":[{"max":31,"min":0}],"type":"integer","value":0}},"Request":{"command":)"
            R"("doOne","mode":"info","modes":["read","info"],"sequence":42,"type":"reply","version":1},)"
            R"("Result":{"detail":"","error_code":0,"message":"OK"}})");
  // Without "modes" the reply offers "info"; an unknown command is code 5.
  EXPECT_EQ(api.build_info_response(1, 0, "doTwo")["Request"]["modes"], json({"info"}));
  // An unknown command yields code 5 and a header without modes.
  EXPECT_EQ(api.build_info_response(1, 0, "doNine")["Result"],
            qel::create_result(5, "Error: The requested command (doNine) could not be found in the schema."));
  EXPECT_EQ(api.build_info_response(1, 0, "doNine")["Request"].dump(),
            R"({"command":"doNine","mode":"info","sequence":0,"type":"reply","version":1})");

  // With version 3 and sequence 4, doListCommands is listed first with only info, then the schema
  // commands with their modes. doTwo has no modes and is left out here, although its info reply
  // offers ["info"].
  EXPECT_EQ(api.do_list_commands(3, 4).dump(),
            R"({"Auth":{"is_authenticated":null},"Data":{"commands":{"description":)"
            R"("Available request commands and their modes","type":"object","value":[{"doListCommands":)"
            R"({"modes":["info"]}},{"doOne":{"modes":["read","info"]}}]}},"Request":{"command":"doListCommands",)"
            R"("mode":"info","modes":["info"],"sequence":4,"type":"reply","version":3}})");

  // Returns the command's top-level primary_key. It is null when the entry has none or the command
  // is unknown.
  EXPECT_EQ(api.primary_keys_for_command("doOne"), json({"unit_id"}));
  EXPECT_TRUE(api.primary_keys_for_command("doTwo").is_null());
  EXPECT_TRUE(api.primary_keys_for_command("doNine").is_null());
  // The lookups of doNine above leave the schema without an entry for it.
  EXPECT_FALSE(api.schema().contains("doNine"));
}

// ---------------------------------------------------------------------------
// The pipeline with the real schema file.
// ---------------------------------------------------------------------------
class SchemaPipelineTest : public StubbedAuthTest {
 protected:
  // Stubs authentication so requests need no login. The first callback always returns 5, and the
  // second reads level_ at call time, so a test sets level_ before calling ask.
  void SetUp() override {
    StubbedAuthTest::SetUp();
    stub_auth(api_, [] { return 5; }, [this] { return level_; });
  }
  // Sends the message as text through doRequest with a loopback address and port 5000, then parses
  // the text reply.
  json ask(const json& message) { return json::parse(api_.doRequest(message.dump(), "127.0.0.1", 5000)); }

  qel::SystemAPI api_{true};
  // Starts at 3, which each request's stubbed check reports; tests lower it to provoke refusals.
  int level_ = 3;
};

// Every command in command_access_levels must answer in info mode with code 0. No member of Data
// or Parameters may keep struct_key or is_read.
TEST_F(SchemaPipelineTest, InfoModeSucceedsForEveryCommand) {
  // Names class 4 in shared memory. The io_class range of doReadInput below then lists
  // ["4","Freezers"] next to ["255","none"].
  std::strcpy(api_.getSharedMem()->classes[4].name, "Freezers");
  for (const auto& entry : qel::SystemAPI::command_access_levels) {
    json reply = ask({{"Request", {{"command", entry.first}, {"mode", "info"}, {"sequence", 9}}}});
    ASSERT_EQ(reply["Result"]["error_code"], 0) << entry.first << reply["Result"];
    EXPECT_EQ(reply["Request"]["mode"], "info");
    for (const char* part : {"Data", "Parameters"}) {
      if (!reply.contains(part)) continue;
      for (const auto& m : reply[part].items()) {
        EXPECT_FALSE(m.value().contains("struct_key")) << entry.first << " " << m.key();
        EXPECT_FALSE(m.value().contains("is_read")) << entry.first << " " << m.key();
      }
    }
  }
  json input = ask({{"Request", {{"command", "doReadInput"}, {"mode", "info"}}}});
  EXPECT_EQ(input["Data"]["io_class"]["range"], json::parse(R"([{"value": [["255", "none"], ["4", "Freezers"]]}])"));
}

TEST_F(SchemaPipelineTest, ReadModesRunAtLevelZeroAndChangesNeedTheCommandsLevel) {
  // At level 0 the holiday read still reaches its range check and fails with code 6, so the read
  // is not refused for access.
  level_ = 0;
  json read = ask({{"Request", {{"command", "doReadHoliday"}, {"mode", "read"}}}, {"Data", {{"holiday_id", 30}}}});
  EXPECT_EQ(read["Result"]["error_code"], 6) << read;
  EXPECT_EQ(read["Result"]["detail"],
            "Element \"holiday_id\" of type \"integer\" and value \"30\" is outside of the range (0, 23).");

  // A write at level 0 is refused. The text names 'No Access' and Master Admin as the level
  // doDeleteHoliday needs.
  json change = ask({{"Request", {{"command", "doDeleteHoliday"}, {"mode", "write"}}},
                     {"Data", {{"holiday_id", {{"value", 3}}}}}});
  EXPECT_EQ(change["Result"]["detail"],
            "Access Denied: Your access level ('No Access') needs to be at least Master Admin to access the "
            "resource.");
  // A changing command does not run in a read mode.
  json sneaky = ask({{"Request", {{"command", "doDeleteHoliday"}, {"mode", "read"}}},
                     {"Data", {{"holiday_id", {{"value", 3}}}}}});
  // doDeleteHoliday offers only auth, info and write, so a read request fails the mode check. The
  // reply shows the mode error, not an access refusal.
  EXPECT_EQ(sneaky["Result"]["detail"],
            "The JSON is invalid. The request mode string is invalid. It must be one of [\"auth\",\"info\",\"write\"].");
}

TEST_F(SchemaPipelineTest, UnlistedMembersAndAMissingSchemaFile) {
  // A plain value under a name the command does not list fails the
  // descriptor checks with the JSON library's type error.
  json odd = ask({{"Request", {{"command", "doReadHoliday"}, {"mode", "read"}}},
                  {"Data", {{"holiday_id", 1}, {"bogus", 1}}}});
  // type_error.305 is the JSON library's error for indexing a non-object by a string key. Its text
  // comes back as code 2 behind an "Exception: " prefix.
  EXPECT_EQ(odd["Result"]["error_code"], 2);
  // rfind with position 0 matches only at the start, so this checks the prefix alone.
  EXPECT_EQ(odd["Result"]["detail"].get<std::string>().rfind("Exception: [json.exception.type_error.305]", 0), 0u)
      << odd;

  // The schema is read by a relative path, so moving to the temp directory and calling reset makes
  // the next load fail. The reply is a bare Result with code 2.
  fs::current_path(fs::temp_directory_path());
  qel::APIProcessing::reset();
  json missing = ask({{"Request", {{"command", "doReadHoliday"}, {"mode", "read"}}}, {"Data", {{"holiday_id", 1}}}});
  EXPECT_EQ(missing.dump(),
            R"({"Result":{"detail":"Exception: Critical error occured while reading the API schema. The schema may )"
            R"(be invalid or the file may not exist.","error_code":2,"message":"Error"}})");
  // The next request loads the file again.
  fs::current_path(fs::path(APPLIANCE_SOURCE_DIR) / "libapicore" / "schema");
  // Back in the schema directory, the next request loads the file again. doNothing is no schema
  // command, yet the reply carries the command list, whose size is pinned at 101.
  json list = ask({{"Request", {{"command", "doNothing"}, {"mode", "read"}}}});
  EXPECT_EQ(list["Result"]["detail"], "Unkown command \"doNothing\"");
  EXPECT_EQ(list["Data"]["commands"]["value"].size(), 101u);
}

TEST_F(SchemaPipelineTest, PushHintsNameThePrimaryKeys) {
  // readData's first argument chooses the push command. 2 yields doUpdateInput with unit_id and
  // channel_id taken from the other two arguments, 0 yields doUpdateHost with no Data, and 9
  // yields a null command.
  EXPECT_EQ(api_.readData(2, 3, 7), R"({"Data":{"channel_id":{"value":7},"unit_id":{"value":3}},)"
                                    R"("Request":{"command":"doUpdateInput"}})");
  EXPECT_EQ(api_.readData(0, 1, 2), R"({"Request":{"command":"doUpdateHost"}})");
  EXPECT_EQ(api_.readData(9, 1, 2), R"({"Request":{"command":null}})");
}

}  // namespace
