// The request pipeline of SystemAPI with stand-in steps for authentication,
// authorisation and the schema layer, so that every branch can be driven.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <vector>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/device_image/molvo_def.h"
#include "libapicore/core/command_table.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/record_commands.h"
#include "libapicore/core/system_api.h"

using nlohmann::json;

namespace {

// The exact text of the reply to a message that cannot be parsed as JSON: compact, with members in
// ascending order and error code 10. Tests compare it as a string, so any change in spacing or
// member order breaks them.
const char* const kInvalidJsonReply =
    R"({"Result":{"detail":"Could not process the request as it is not valid JSON.","error_code":10,"message":"Error: Invalid JSON"}})";

class PipelineTest : public ::testing::Test {
 protected:
  // Resets every step to a default-constructed PipelineSteps, so a step a test does not install is
  // absent. WithoutAuthenticationNothingPasses and MissingSchemaLayerActsLikeAMissingSchemaFile
  // depend on that absence.
  void SetUp() override { api_.pipeline_steps() = qel::PipelineSteps(); }

  // Authentication that accepts every element and records what it saw;
  // authorisation that grants `level` on every unit.
  void accept_everyone(int level = 3) {
    auto& c = api_.pipeline_steps();
    // Keeps the Auth block the pipeline hands to authentication, so tests can check what the
    // pipeline put there. The outcome's profile_id 5 and token "token-1" show up later in the
    // handler's request and in RequestOutcome.
    c.authenticate = [this](qel::SystemAPI&, const json& request) {
      seen_auth_ = request["Auth"];
      json outcome;
      outcome["Auth"] = {{"auth", "token-1"}, {"profile_id", 5}, {"session_expiration", 604800}};
      outcome["Result"] = qel::create_result(0, "Authentication token accepted.");
      return outcome;
    };
    // Writes `level` into access_level[0] through [31], 32 entries.
    // DoAuthReturnsTheRequestWithTheNewAuthBlock reads index 31 and
    // AuthModeReportsTheRequiredLevelWithoutRunningTheHandler reads index 0.
    c.authorize = [level](qel::SystemAPI&, json& request) {
      for (int u = 0; u < 32; ++u) request["Auth"]["access_level"][u] = level;
    };
  }

  // Schema layer that passes everything and records the level it was given.
  void accept_all_commands() {
    auto& c = api_.pipeline_steps();
    // Records the command and level the pipeline passes in. An empty validated_command_ afterwards
    // proves validation never ran. The Data member {"checked":true} is what a handler later
    // receives as its validation argument.
    c.validate_command = [this](const std::string& command, const json&, int level) {
      validated_command_ = command;
      validated_level_ = level;
      json v;
      v["Result"] = qel::create_result(0, "");
      v["Data"] = {{"checked", true}};
      return v;
    };
  }

  json ask(const std::string& message, const std::string& address = "10.0.0.1", int port = 40000) {
    return json::parse(api_.doRequest(message, address, port));
  }

  qel::SystemAPI api_{true};
  json seen_auth_;
  std::string validated_command_;
  // -1 is a level the pipeline never passes. LevelPassedToValidationDependsOnMode resets it before
  // each case so that a skipped validation shows up.
  int validated_level_ = -1;
};

TEST_F(PipelineTest, WholeMessageFailures) {
  accept_everyone();
  // Unparseable text, an empty message and a truncated object each get the fixed reply, compared
  // byte for byte.
  EXPECT_EQ(api_.doRequest("not json", "", 0), kInvalidJsonReply);
  EXPECT_EQ(api_.doRequest("", "", 0), kInvalidJsonReply);
  EXPECT_EQ(api_.doRequest("{\"Request\":", "", 0), kInvalidJsonReply);
  // Invalid UTF-8 inside a string is not valid JSON either.
  EXPECT_EQ(api_.doRequest("{\"Request\":{\"command\":\"do\xff\"}}", "", 0), kInvalidJsonReply);
  // Nesting far beyond any request is refused before it is built.
  std::string deep(100000, '[');
  // 100000 balanced brackets are still refused, as is the unbalanced prefix on the next line. Both
  // give the same reply as plain garbage.
  EXPECT_EQ(api_.doRequest(deep + std::string(100000, ']'), "", 0), kInvalidJsonReply);
  EXPECT_EQ(api_.doRequest("{\"Request\":" + deep, "", 0), kInvalidJsonReply);

  // A second element that is not an object fails the whole message; the
  // first element's reply is dropped.
  json reply = ask(R"([{"Request":{"command":"doAuth","mode":"read"}}, 5])");
  // The reply is a single object holding only Result: the first element's reply is not returned
  // alongside the error. `rfind(prefix, 0) == 0` checks that the detail starts with the nlohmann
  // type_error text.
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply["Result"]["error_code"], 2);
  EXPECT_EQ(reply["Result"]["message"], "Error");
  EXPECT_EQ(reply["Result"]["detail"].get<std::string>().rfind("Exception: [json.exception.type_error", 0), 0u);

  // Each of these parses as JSON but has the wrong shape: a top-level string, a number, an array
  // of a non-object, a string Request, or a numeric Auth. Each gets code 2 with no Request echoed.
  for (const char* odd : {R"("text")", R"(7)", R"([true])", R"({"Request":"x"})", R"({"Request":{"sequence":{}},"Auth":3})"}) {
    json r = ask(odd);
    EXPECT_EQ(r["Result"]["error_code"], 2) << odd;
    EXPECT_FALSE(r.contains("Request")) << odd;
  }
}

TEST_F(PipelineTest, EnvelopeShapes) {
  accept_everyone();
  // An empty array of elements yields the text "null", not an empty array.
  EXPECT_EQ(api_.doRequest("[]", "", 0), "null");

  const std::string one = R"({"Request":{"command":"doAuth","mode":"read","sequence":4}})";
  // A one-element array is answered with a bare object rather than a one-element array.
  json single = ask("[" + one + "]");
  ASSERT_TRUE(single.is_object());
  EXPECT_EQ(single["Request"]["sequence"], 4);

  // With two or more elements the replies come back as an array, one per element.
  json two = ask("[" + one + "," + one + "]");
  ASSERT_TRUE(two.is_array());
  EXPECT_EQ(two.size(), 2u);

  // Compact text, members in ascending order, defaults filled in, extra
  // request members carried back.
  std::string text = api_.doRequest(R"({"Request":{"mode":"read","command":"doAuth","zz":1,"sequence":"x"}})",
                                    "", 0);
  // The text equals its own compact dump, so there are no spaces, and members come in ascending
  // order, as the default nlohmann object keeps them.
  json r = json::parse(text);
  EXPECT_EQ(text, r.dump());
  // The non-numeric sequence "x" becomes 0, type "reply" and version 1 are added, and the unknown
  // member zz is echoed as sent.
  EXPECT_EQ(r["Request"], json::parse(R"({"command":"doAuth","mode":"read","sequence":0,"type":"reply","version":1,"zz":1})"));
  // Auth, Request and Result appear in alphabetical order in the text.
  EXPECT_LT(text.find("\"Auth\""), text.find("\"Request\""));
  EXPECT_LT(text.find("\"Request\""), text.find("\"Result\""));
  // Members the request lacks are not added to the echoed header, whatever
  // branch answers the element.
  api_.pipeline_steps().list_commands = [](long, long, const json&) { return json::object(); };
  for (const char* header : {R"({"sequence":2})", R"({"mode":"read","sequence":2})",
                             R"({"command":"doAuth","sequence":2})", R"({"command":"doAuth","mode":null,"sequence":2})"}) {
    // The expected header is exactly the request's members plus type and version. A null mode
    // stays null, and no command or mode is invented.
    json expected = json::parse(header);
    expected["type"] = "reply";
    expected["version"] = 1;
    EXPECT_EQ(ask(std::string(R"({"Request":)") + header + "}")["Request"], expected) << header;
  }
  // A null element is treated as an empty object.
  EXPECT_EQ(ask("[null]")["Result"]["detail"], "No command and/or mode provided in request");
}

// No authenticate step is installed. The element is refused with code 4 before validation, yet the
// header is still echoed with type "reply" and the request's sequence 3.
TEST_F(PipelineTest, WithoutAuthenticationNothingPasses) {
  accept_all_commands();
  json r = ask(R"({"Request":{"command":"doReadHost","mode":"read","sequence":3},"Auth":{"username":"admin","password":"x"}})");
  EXPECT_EQ(r["Result"]["error_code"], 4);
  EXPECT_EQ(r["Result"]["message"], "Invalid Authentication");
  EXPECT_EQ(r["Result"]["detail"], "Authentication is not available");
  EXPECT_EQ(r["Request"]["type"], "reply");
  EXPECT_EQ(r["Request"]["sequence"], 3);
  EXPECT_TRUE(validated_command_.empty());
}

// Authentication always refuses here. It runs before command lookup, which is why even the unknown
// doNoSuchThing gets the refusal rather than the command list.
TEST_F(PipelineTest, AuthenticationSeesAddressAndPortAndFailureStopsTheElement) {
  auto& c = api_.pipeline_steps();
  c.authenticate = [this](qel::SystemAPI&, const json& request) {
    seen_auth_ = request["Auth"];
    json outcome;
    outcome["Result"] = qel::create_result(4, "Invalid Username or Password.");
    return outcome;
  };
  accept_all_commands();
  json r = ask(R"({"Request":{"command":"doNoSuchThing","mode":"info"},"Auth":{"ip_address":"spoofed","port":1}})",
               "10.0.0.1", 51234);
  EXPECT_EQ(seen_auth_["ip_address"], 167772161u);
  EXPECT_EQ(seen_auth_["port"], 51234);
  EXPECT_EQ(r["Result"]["detail"], "Invalid Username or Password.");
  // A refused element carries no Data, but its request header is still echoed.
  EXPECT_FALSE(r.contains("Data"));
  EXPECT_EQ(r["Request"]["command"], "doNoSuchThing");

  struct Case { const char* text; unsigned expected; } cases[] = {
      {"192.168.1.10", 3232235786u}, {"10.0.0.1", 167772161u}, {"::1", 0}, {"fe80::1%eth0", 0},
      {"", 0}, {"10.0.0.1, 10.0.0.2", 0}, {"host.example", 0}, {"256.1.1.1", 0}};
  for (const auto& k : cases) EXPECT_EQ(qel::ip_addres_string_to_uint(k.text), k.expected) << k.text;
}

// doAuth is answered from authentication alone: validation is never called.
TEST_F(PipelineTest, DoAuthReturnsTheRequestWithTheNewAuthBlock) {
  accept_everyone(2);
  // The Data member is carried back unchanged. The reply's Auth is the block produced by
  // authentication and authorisation, so the password sent in never appears.
  json r = ask(R"({"Request":{"command":"doAuth","mode":"read"},"Auth":{"username":"u","password":"p"},"Data":{"x":1}})");
  EXPECT_EQ(r["Result"]["error_code"], 0);
  EXPECT_EQ(r["Auth"]["auth"], "token-1");
  EXPECT_EQ(r["Auth"]["access_level"][31], 2);
  EXPECT_EQ(r["Data"]["x"], 1);
  EXPECT_FALSE(r["Auth"].contains("password"));
  EXPECT_TRUE(validated_command_.empty());
}

TEST_F(PipelineTest, UnknownOrMissingCommandGetsTheCommandList) {
  accept_everyone();
  // The list step receives the request's version and sequence. Its own Request header is later
  // replaced by the request's.
  api_.pipeline_steps().list_commands = [](long version, long sequence, const json&) {
    json l;
    l["Data"]["commands"]["value"] = json::array({{{"doListCommands", {{"modes", {"info"}}}}}});
    l["Request"] = {{"command", "doListCommands"}, {"version", version}, {"sequence", sequence}};
    return l;
  };
  json r = ask(R"({"Request":{"command":"doFoo","mode":"read","sequence":9}})");
  // The reply combines code 2 and a detail naming the unknown command with the list's Data member.
  EXPECT_EQ(r["Result"], qel::create_result(2, "Unkown command \"doFoo\""));
  EXPECT_EQ(r["Request"]["command"], "doFoo");  // the request's header replaces the list's
  EXPECT_TRUE(r["Data"].contains("commands"));

  // A missing mode, a missing command, or a mode that is not a string all get the same detail,
  // before any command lookup.
  for (const char* no_command : {R"({"Request":{"mode":"read"}})", R"({"Request":{"command":"doReadHost"}})",
                                 R"({"Request":{"command":"doReadHost","mode":5}})"}) {
    json m = ask(no_command);
    EXPECT_EQ(m["Result"]["detail"], "No command and/or mode provided in request") << no_command;
  }
}

TEST_F(PipelineTest, InfoModeAddsTheClassChoices) {
  accept_everyone();
  api_.pipeline_steps().build_info_response = [](long version, long sequence, const std::string& command) {
    json info;
    info["Request"] = {{"command", command}, {"mode", "info"}, {"version", version}, {"sequence", sequence}};
    info["Result"] = qel::create_result(0, "");
    info["Parameters"]["io_class"] = {{"type", "kvp"}, {"range", {{{"min", 0}}}}};
    return info;
  };
  // Class names come from the shared image. Class 63 fills its whole 32-byte field with no NUL,
  // and the expected reply shows exactly those 32 characters, so the name is read only up to the
  // field's width.
  auto* image = api_.getSharedMem();
  std::strcpy(image->classes[3].name, "Fire");
  std::memcpy(image->classes[63].name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);  // full width, no NUL

  json r = ask(R"({"Request":{"command":"doUpdateInput","mode":"info","version":2,"sequence":8}})");
  // The range becomes one object whose value lists [id as string, name] pairs. "255"/"none" comes
  // first, then the two named classes 3 and 63 in index order.
  json expected_range = json::parse(
      R"([{"value":[["255","none"],["3","Fire"],["63","ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"]]}])");
  EXPECT_EQ(r["Parameters"]["io_class"]["range"], expected_range);
  EXPECT_EQ(r["Parameters"]["io_class"]["type"], "kvp");
  // The same range is copied into Data as well as Parameters, and the request's version 2 reaches
  // the info builder.
  EXPECT_EQ(r["Data"]["io_class"]["range"], expected_range);
  EXPECT_EQ(r["Request"]["version"], 2);

  // doReadIPAlarm gets the choices under "class", while doReadHost's info has no such parameter.
  // Info mode never calls validation.
  json alarm = ask(R"({"Request":{"command":"doReadIPAlarm","mode":"info"}})");
  EXPECT_EQ(alarm["Parameters"]["class"]["range"], expected_range);
  json host = ask(R"({"Request":{"command":"doReadHost","mode":"info"}})");
  EXPECT_FALSE(host["Parameters"].contains("class"));
  EXPECT_TRUE(validated_command_.empty());
}

TEST_F(PipelineTest, AuthModeReportsTheRequiredLevelWithoutRunningTheHandler) {
  accept_everyone(1);
  int checked_level = -1;
  // Records the level the pipeline asks for. It denies with code 3 when unit 0's granted level is
  // below it, here 1 < 2.
  api_.pipeline_steps().access_level_validation = [&](const json& request, int level) {
    checked_level = level;
    return request["Auth"]["access_level"][0] >= level ? qel::create_result(0, "")
                                                       : qel::create_result(3, "Access Denied: too low");
  };
  bool ran = false;
  api_.replace_command_handler("doReadInputs", [&](qel::SystemAPI&, json&, json&) {
    ran = true;
    return json::object();
  });
  // Auth mode asks for doReadInputs' required level (2) and reports it in Data. It returns the
  // access check's Result without ever calling the handler.
  json r = ask(R"({"Request":{"command":"doReadInputs","mode":"auth"}})");
  EXPECT_EQ(checked_level, 2);
  EXPECT_EQ(r["Data"]["access_level"], 2);
  EXPECT_EQ(r["Result"]["error_code"], 3);
  EXPECT_FALSE(ran);
}

TEST_F(PipelineTest, LevelPassedToValidationDependsOnMode) {
  accept_everyone();
  accept_all_commands();
  // Modes read and edit pass level 0 whatever the command. Every other mode, including an empty or
  // unknown one, passes the level shown for that command: doReadInputs "update" passes 2, doLogout
  // passes 1.
  struct Case { const char* command; const char* mode; int level; } cases[] = {
      {"doReadInputs", "read", 0},   {"doReadInputs", "edit", 0},     {"doReadInputs", "update", 2},
      {"doLogout", "x", 1},          {"doReadHost", "", 3},           {"reboot", "run", 3},
  };
  for (const auto& k : cases) {
    validated_level_ = -1;
    json request;
    request["Request"] = {{"command", k.command}, {"mode", k.mode}};
    ask(request.dump());
    EXPECT_EQ(validated_command_, k.command);
    EXPECT_EQ(validated_level_, k.level) << k.command << " " << k.mode;
  }
}

TEST_F(PipelineTest, ValidationFailureAnswersWithItsResultOnly) {
  accept_everyone();
  // Validation fails with code 6 and also returns a Request member. The expected reply shows that
  // only its Result is used.
  api_.pipeline_steps().validate_command = [](const std::string&, const json&, int) {
    json v;
    v["Request"] = {{"modes", {"read"}}};
    v["Result"] = qel::create_result(6, "The value '99' for key '\"unit_id\"' is invalid.");
    return v;
  };
  json r = ask(R"({"Request":{"command":"doReadHost","mode":"read","sequence":1}})");
  // The whole reply is the echoed header plus the validation Result, whose message "Invalid Value"
  // comes from code 6. No Data and no Auth are included.
  EXPECT_EQ(r, json::parse(R"({"Request":{"command":"doReadHost","mode":"read","sequence":1,"type":"reply","version":1},
      "Result":{"detail":"The value '99' for key '\"unit_id\"' is invalid.","error_code":6,"message":"Invalid Value"}})"));
}

TEST_F(PipelineTest, HandlersRunAfterValidationAndUnimplementedOnesSaySo) {
  accept_everyone();
  accept_all_commands();
  // Without its handler a command says so.
  api_.replace_command_handler("doReadHost", nullptr);
  json r = ask(R"({"Request":{"command":"doReadHost","mode":"read"}})");
  EXPECT_EQ(r["Result"], qel::create_result(2, "Command not implemented: doReadHost"));

  json seen_request, seen_validation;
  // Replacing returns true for a command in the table. doAuth, which is answered without a
  // handler, and names outside the table are refused with false.
  ASSERT_TRUE(api_.replace_command_handler("doReadHost", [&](qel::SystemAPI& api, json& request, json& validation) {
    EXPECT_EQ(&api, &api_);
    seen_request = request;
    seen_validation = validation;
    json reply;
    reply["Data"] = {{"name", "host"}};
    reply["Result"] = qel::create_result(0, "");
    return reply;
  }));
  EXPECT_FALSE(api_.replace_command_handler("doAuth", [](qel::SystemAPI&, json&, json&) { return json(); }));
  EXPECT_FALSE(api_.replace_command_handler("doNothing", [](qel::SystemAPI&, json&, json&) { return json(); }));

  // The handler receives the same SystemAPI, the request with the Auth block from authentication
  // (profile_id 5) and the validation output. Its reply keeps extra header members such as
  // requestId.
  r = ask(R"({"Request":{"command":"doReadHost","mode":"read","requestId":"a"},"Data":{"unit_id":0}})");
  EXPECT_EQ(r["Data"]["name"], "host");
  EXPECT_EQ(r["Request"]["requestId"], "a");
  EXPECT_EQ(r["Request"]["type"], "reply");
  EXPECT_EQ(seen_request["Auth"]["profile_id"], 5);
  EXPECT_EQ(seen_request["Data"]["unit_id"], 0);
  EXPECT_EQ(seen_validation["Data"]["checked"], true);

  // "doUpdateFirmware" hands the extracted firmware data to its handler.
  api_.replace_command_prepare("doUpdateFirmware", [](json& request, json& firmware) {
    firmware = {{"image", request["Data"]["image"]}};
  });
  json handed;
  api_.replace_command_handler("doUpdateFirmware", [&](qel::SystemAPI&, json& data, json&) {
    handed = data;
    return json::object();
  });
  ask(R"({"Request":{"command":"doUpdateFirmware","mode":"update"},"Data":{"image":"AAAA"}})");
  EXPECT_EQ(handed, json::parse(R"({"image":"AAAA"})"));
}

TEST_F(PipelineTest, ExceptionsBecomeCodeTwo) {
  accept_everyone();
  accept_all_commands();
  // A std::exception from a handler becomes code 2 with "Exception: " plus what(). The whole reply
  // is then only Result, with no echoed Request.
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) -> json {
    throw std::runtime_error("disk on fire");
  });
  EXPECT_EQ(ask(R"({"Request":{"command":"doReadHost","mode":"read"}})"),
            json::parse(R"({"Result":{"detail":"Exception: disk on fire","error_code":2,"message":"Error"}})"));

  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) -> json {
    // The detail is checked only as a prefix, because the message's trailing byte is not valid
    // UTF-8.
    throw qel::GenericExceptionStream() << "bad " << 42 << " \xff";
  });
  json r = ask(R"({"Request":{"command":"doReadHost","mode":"read"}})");
  EXPECT_EQ(r["Result"]["error_code"], 2);
  EXPECT_EQ(r["Result"]["detail"].get<std::string>().rfind("Exception: bad 42 ", 0), 0u);

  // A thrown value that is not an exception still yields code 2.
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) -> json { throw 7; });
  EXPECT_EQ(ask(R"({"Request":{"command":"doReadHost","mode":"read"}})")["Result"]["error_code"], 2);

  // Bytes of a reply that are not UTF-8 (image text) are replaced, one
  // U+FFFD each; the reply itself stands.
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) {
    json reply;
    // "Caf\xe9 \xe2\x82" has a lone 0xE9 and a truncated three-byte sequence. Each becomes one
    // U+FFFD (EF BF BD), giving "Caf" U+FFFD " " U+FFFD, and the result code stays 0.
    reply["Data"]["name"] = std::string("Caf\xe9 \xe2\x82");
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  r = ask(R"({"Request":{"command":"doReadHost","mode":"read"}})");
  EXPECT_EQ(r["Result"]["error_code"], 0);
  EXPECT_EQ(r["Data"]["name"], "Caf\xef\xbf\xbd \xef\xbf\xbd");
}

TEST_F(PipelineTest, MissingSchemaLayerActsLikeAMissingSchemaFile) {
  accept_everyone();
  const std::string expected =
      R"({"Result":{"detail":"Exception: Critical error occured while reading the API schema. The schema may be invalid or the file may not exist.","error_code":2,"message":"Error"}})";
  // With no schema layer the read, info and auth modes, and an unknown command alike, get the same
  // schema exception as the whole reply text.
  EXPECT_EQ(api_.doRequest(R"({"Request":{"command":"doReadHost","mode":"read"}})", "", 0), expected);
  EXPECT_EQ(api_.doRequest(R"({"Request":{"command":"doReadHost","mode":"info"}})", "", 0), expected);
  EXPECT_EQ(api_.doRequest(R"({"Request":{"command":"doReadHost","mode":"auth"}})", "", 0), expected);
  EXPECT_EQ(api_.doRequest(R"({"Request":{"command":"doX","mode":"read"}})", "", 0), expected);
  // "doAuth" does not need the schema.
  EXPECT_EQ(ask(R"({"Request":{"command":"doAuth","mode":"read"}})")["Result"]["error_code"], 0);
}

TEST(SystemApiFunctions, IsRebooting) {
  // isRebooting looks only at a top-level object whose Request.command is the string "reboot",
  // whatever its Result. Arrays, a non-string command, a string Request, non-JSON text and null
  // all give false.
  struct Case { const char* reply; bool rebooting; } cases[] = {
      {R"({"Request":{"command":"reboot"},"Result":{"error_code":2}})", true},
      {R"({"Request":{"command":"reboot","type":"reply"}})", true},
      {R"({"Request":{"command":"doReadHost"}})", false},
      {R"([{"Request":{"command":"reboot"}},{"Request":{"command":"reboot"}}])", false},
      {R"({"Request":{"command":["reboot"]}})", false},
      {R"({"Request":"reboot"})", false},
      {R"({"Result":{"error_code":10}})", false},
      {"reboot", false},
      {"null", false},
  };
  for (const auto& k : cases) EXPECT_EQ(qel::SystemAPI::isRebooting(k.reply), k.rebooting) << k.reply;
}

TEST(SystemApiFunctions, CodeToCommand) {
  const std::map<int, const char*> expected = {
      {0, "doUpdateHost"},      {1, "doReadHistory"},   {2, "doUpdateInput"},    {3, "doUpdateIPAlarm"},
      {4, "doUpdateProfile"},   {5, "doUpdateContact"}, {6, "doUpdateNodeSetup"}, {7, "doUpdateClass"},
      {8, "doUpdateHoliday"},   {10, "doUpdateZezerEdud"}, {12, "doUpdateCamera"}};
  // Every code from -2 to 19 is tried. Codes outside the map (negatives, 9, 11, 13 to 19) must
  // give a null JSON value rather than a name.
  for (int code = -2; code < 20; ++code) {
    auto it = expected.find(code);
    if (it == expected.end()) {
      EXPECT_TRUE(qel::SystemAPI::codeToCommand(code).is_null()) << code;
    } else {
      EXPECT_EQ(qel::SystemAPI::codeToCommand(code), it->second);
    }
  }
}

TEST_F(PipelineTest, ReadData) {
  // Codes with no command (9, -1) give a null command and no Data, even before a primary-key step
  // exists.
  EXPECT_EQ(api_.readData(9, 1, 2), R"({"Request":{"command":null}})");
  EXPECT_EQ(api_.readData(-1, 1, 2), R"({"Request":{"command":null}})");
  api_.pipeline_steps().primary_keys_for_command = [](const std::string& command) -> json {
    if (command == "doUpdateInput") return json::array({"unit_id", "channel_id"});
    if (command == "doUpdateHost") return json::array();
    if (command == "doUpdateCamera") return json::array({"camera_id", "a", "b"});
    return nullptr;
  };
  // The first two primary keys receive the two ids in order. For doUpdateInput with 3 and 7 that
  // gives unit_id 3 and channel_id 7.
  EXPECT_EQ(api_.readData(2, 3, 7),
            R"({"Data":{"channel_id":{"value":7},"unit_id":{"value":3}},"Request":{"command":"doUpdateInput"}})");
  // An empty key list or a null one (doUpdateHoliday) leaves Data out. With three keys
  // (doUpdateCamera) only the first two are filled, so "b" is absent.
  EXPECT_EQ(api_.readData(0, 1, 2), R"({"Request":{"command":"doUpdateHost"}})");
  EXPECT_EQ(api_.readData(12, 4, 5), R"({"Data":{"a":{"value":5},"camera_id":{"value":4}},"Request":{"command":"doUpdateCamera"}})");
  EXPECT_EQ(api_.readData(8, 1, 1), R"({"Request":{"command":"doUpdateHoliday"}})");
}

TEST(CommandTable, HundredCommandsWithTheirLevels) {
  const auto& levels = qel::SystemAPI::command_access_levels;
  // The 100 commands split 7/25/68 across levels 1, 2 and 3, leaving none at level 0.
  // command_names() and create_commands_map() must list the same 100.
  EXPECT_EQ(levels.size(), 100u);
  EXPECT_EQ(qel::command_names().size(), 100u);
  int count[4] = {0, 0, 0, 0};
  for (const auto& entry : levels) count[entry.second]++;
  EXPECT_EQ(count[1], 7);
  EXPECT_EQ(count[2], 25);
  EXPECT_EQ(count[3], 68);
  // doAuth has no required level because it is answered before any level check.
  EXPECT_EQ(levels.count("doAuth"), 0u);
  EXPECT_EQ(levels.at("doLogout"), qel::SystemAPI::User);
  EXPECT_EQ(levels.at("doDeleteVoiceFile"), qel::SystemAPI::SiteAdmin);
  EXPECT_EQ(levels.at("doReadVoiceFileNames"), qel::SystemAPI::SiteAdmin);
  EXPECT_EQ(levels.at("reboot"), qel::SystemAPI::MasterAdmin);
  EXPECT_EQ(levels.at("doUpdateFirmware"), qel::SystemAPI::MasterAdmin);
  qel::SystemAPI api(true);
  EXPECT_EQ(api.create_commands_map().size(), 100u);
  EXPECT_EQ(qel::SystemAPI::access_level_kvp.at(2), "Site Admin");
}

TEST(ErrorTable, Messages) {
  // Each code maps to a fixed message; codes 1 and 10 share "Error: Invalid JSON". Code 11, one
  // past the table, throws std::out_of_range instead of producing a result.
  EXPECT_EQ(qel::create_result(0, ""), json::parse(R"({"detail":"","error_code":0,"message":"OK"})"));
  EXPECT_EQ(qel::create_result(1, "x")["message"], "Error: Invalid JSON");
  EXPECT_EQ(qel::create_result(7, "x")["message"], "Value Dependency Failure");
  EXPECT_EQ(qel::create_result(10, "x")["message"], "Error: Invalid JSON");
  EXPECT_THROW(qel::create_result(11, "x"), std::out_of_range);
}

TEST(Logger, LineFormat) {
  std::ostringstream out;
  { qel::Logger(out) << "Starting apiserver " << 42; }
  // Format: weekday, month, space-padded day, time and year, then " : ", the streamed text and a
  // newline.
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4} : Starting apiserver 42\n)")))
      << out.str();
  qel::GenericExceptionStream e;
  e << "multiple elements fread from " << "/x" << ' ' << 3;
  // GenericExceptionStream joins each streamed part, including the char and the number, into
  // what().
  EXPECT_STREQ(e.what(), "multiple elements fread from /x 3");
}

TEST_F(PipelineTest, OutcomeNamesTheRequesterAndTheSessionItEnded) {
  accept_everyone();
  accept_all_commands();
  auto& c = api_.pipeline_steps();
  const auto accept = c.authenticate;
  // Wraps the accepting step so that token "bad" is refused with a null profile_id, while any
  // other token is passed to the original step.
  c.authenticate = [accept](qel::SystemAPI& api, const json& request) {
    if (request["Auth"].value("auth", "") == "bad") {
      json refused;
      refused["Auth"]["profile_id"] = nullptr;
      refused["Result"] = qel::create_result(4, "Access Denied: Invalid authentication token provided.");
      return refused;
    }
    return accept(api, request);
  };
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  api_.replace_command_handler("doLogout", [](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });

  qel::SystemAPI::RequestOutcome outcome;
  const std::string text = api_.doRequest(
      R"([{"Request":{"command":"doReadHost","mode":"read"},"Auth":{"auth":"token-1"}},
          {"Request":{"command":"doLogout","mode":"write"},"Auth":{"auth":"bad"}},
          {"Request":{"command":"doLogout","mode":"write"},"Auth":{"auth":"token-1"}}])",
      "10.0.0.1", 40000, &outcome);
  // RequestOutcome holds one entry per element, and its replies equal the parsed reply text.
  ASSERT_EQ(outcome.elements.size(), 3u);
  EXPECT_EQ(json::parse(text), outcome.replies);
  EXPECT_TRUE(outcome.elements[0].authenticated);
  EXPECT_EQ(outcome.elements[0].profile_id, 5);
  EXPECT_EQ(outcome.elements[0].session_token, "token-1");
  EXPECT_FALSE(outcome.elements[0].logged_out);
  // The refused element is not authenticated and carries a null profile_id. Its logout is not
  // counted, while the third element's successful logout is.
  EXPECT_FALSE(outcome.elements[1].authenticated);
  EXPECT_TRUE(outcome.elements[1].profile_id.is_null());
  EXPECT_FALSE(outcome.elements[1].logged_out);
  EXPECT_TRUE(outcome.elements[2].logged_out);
  EXPECT_FALSE(qel::SystemAPI::rebootAccepted(outcome));

  // A message that fails as a whole leaves no elements.
  api_.doRequest("{not json", "", 0, &outcome);
  EXPECT_TRUE(outcome.elements.empty());
  EXPECT_TRUE(outcome.replies.empty());
}

TEST_F(PipelineTest, RebootAcceptedOnlyForASingleSuccessfulReboot) {
  accept_everyone();
  accept_all_commands();
  int code = 0;
  api_.replace_command_handler("reboot", [&code](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(code, "");
    return reply;
  });
  qel::SystemAPI::RequestOutcome outcome;
  // Accepted only when the message has exactly one element: reboot, mode write and result code 0.
  // Mode update, two elements or code 2 each give false.
  api_.doRequest(R"({"Request":{"command":"reboot","mode":"write"}})", "", 0, &outcome);
  EXPECT_TRUE(qel::SystemAPI::rebootAccepted(outcome));
  api_.doRequest(R"({"Request":{"command":"reboot","mode":"update"}})", "", 0, &outcome);
  EXPECT_FALSE(qel::SystemAPI::rebootAccepted(outcome)) << "only mode write restarts";
  api_.doRequest(R"([{"Request":{"command":"reboot","mode":"write"}},{"Request":{"command":"reboot","mode":"write"}}])",
                 "", 0, &outcome);
  EXPECT_FALSE(qel::SystemAPI::rebootAccepted(outcome));
  code = 2;
  api_.doRequest(R"({"Request":{"command":"reboot","mode":"write"}})", "", 0, &outcome);
  EXPECT_FALSE(qel::SystemAPI::rebootAccepted(outcome));
}

TEST_F(PipelineTest, ServeAnswersNothingAfterAnAcceptedRestart) {
  accept_everyone();
  accept_all_commands();
  int code = 2;
  api_.replace_command_handler("reboot", [&code](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(code, "");
    return reply;
  });
  api_.replace_command_handler("doReadEventLog", [](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  const std::string reboot = R"({"Request":{"command":"reboot","mode":"write"}})";
  const std::string log_read = R"({"Request":{"command":"doReadEventLog","mode":"read"}})";
  std::string reply;
  qel::SystemAPI::RequestOutcome outcome;
  // A refused restart and a question about it leave the server answering.
  ASSERT_TRUE(api_.serve(reboot, "", 0, reply, outcome));
  EXPECT_EQ(json::parse(reply)["Result"]["error_code"], 2);
  code = 0;
  ASSERT_TRUE(api_.serve(R"({"Request":{"command":"reboot","mode":"auth"}})", "", 0, reply, outcome));
  // After this reboot succeeds, serve returns false for every message and leaves the reply string
  // as it was.
  ASSERT_TRUE(api_.serve(reboot, "", 0, reply, outcome));
  EXPECT_EQ(json::parse(reply)["Result"]["error_code"], 0);
  // From now on nothing is answered, on either side of the request lock.
  reply = "untouched";
  EXPECT_FALSE(api_.serve(R"({"Request":{"command":"doAuth","mode":"read"}})", "", 0, reply, outcome));
  // The log read takes the path that may wait long, so both paths are shown to stop answering.
  ASSERT_TRUE(qel::SystemAPI::may_wait_long(log_read));
  EXPECT_FALSE(api_.serve(log_read, "", 0, reply, outcome));
  EXPECT_EQ(reply, "untouched");
}

TEST_F(PipelineTest, LogReadsWaitWithoutHoldingUpOtherRequests) {
  accept_everyone();
  accept_all_commands();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The handler signals once it has started, then blocks until released. The 10-second cap stops a
  // failed test from hanging forever.
  api_.replace_command_handler("doReadEventLog", [&entered, released](qel::SystemAPI&, json&, json&) {
    entered.set_value();
    released.wait_for(std::chrono::seconds(10));
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  ASSERT_TRUE(qel::may_run_outside_request_lock(R"({"Request":{"command":"doReadEventLog"}})"));
  ASSERT_TRUE(qel::may_run_outside_request_lock(R"({"Request":{"command":"doReadEvent\u004cog"}})"));
  ASSERT_FALSE(qel::may_run_outside_request_lock(R"({"Request":{"command":"doReadHost"}})"));

  // The log read runs in its own thread. The test waits until the handler is actually blocking
  // before sending the host read.
  std::thread waiting([this] { ask(R"({"Request":{"command":"doReadEventLog","mode":"read"}})"); });
  entered.get_future().wait();
  // While the log read waits, other requests of the same object go through.
  auto answered = std::async(std::launch::async, [this] {
    return ask(R"({"Request":{"command":"doReadHost","mode":"read"}})");
  });
  // The wait result is taken before releasing the log read. The thread is released and joined
  // before any ASSERT can return, so it never outlives the fixture.
  const bool in_time = answered.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  release.set_value();
  waiting.join();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(answered.get()["Result"]["error_code"], 0);
}

TEST(MayChange, TellsChangesFromReadsByTheRawText) {
  struct Case {
    const char* message;
    bool change;
  };
  // Read, edit, info and auth modes count as no change, as does a command with no mode. Write,
  // update, a non-read mode anywhere in the text, escaped text, a non-string mode or truncated
  // text all count as a possible change.
  const Case cases[] = {
      {R"({"Request":{"command":"doReadHost","mode":"read"}})", false},
      {R"({"Request":{"command":"doUpdateInput","mode":"edit"}})", false},
      {R"({"Request":{"command":"doUpdateInput","mode":"info"}})", false},
      {R"({"Request":{"command":"doUpdateInput","mode" : "auth"}})", false},
      {R"([{"Request":{"mode":"read"}},{"Request":{"mode":"read"}}])", false},
      {R"({"Request":{"command":"doAuth"}})", false},  // no mode: refused, nothing changed
      {R"({"Request":{"command":"doUpdateInput","mode":"write"}})", true},
      {R"({"Request":{"command":"doUpdateInput","mode":	"update"}})", true},
      {R"([{"Request":{"mode":"read"}},{"Request":{"mode":"write"}}])", true},
      {R"({"Request":{"mode":"read"},"Data":{"mode":"write"}})", true},  // any mode that is not a read
      {R"({"Request":{"mode":"rea\u0064"}})", true},                     // escapes: not told from the text
      {R"({"Request":{"mo\u0064e":"write"}})", true},
      {R"({"Request":{"mode":5}})", true},
      {R"({"Request":{"mode":"read)", true},  // cut short
      {R"({"Request":{"command":"mode","mode":"read"}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::SystemAPI::may_change(c.message), c.change) << c.message;
}

// A change waits for its record command with the request locks let go:
// reads are answered meanwhile, while a second change waits for the first.
TEST_F(PipelineTest, ReadsAreAnsweredWhileAChangeWaitsForItsRecordCommand) {
  accept_everyone();
  accept_all_commands();
  // Blocks each save until released, logging the first id of each save in order. Waiting on
  // `changed` lets go of the mutex, so the test can watch `started` meanwhile.
  struct BlockingRunner : qel::RecordRunner {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;  // the first id of each save, in order
    bool released = false;
    bool save(int, int id0, int, const std::string&, const std::string&) override {
      std::unique_lock<std::mutex> lock(mutex);
      started.push_back(id0);
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
      return true;
    }
    bool set_default(int, int, int, const std::string&) override { return true; }
    bool init(int, int, int) override { return true; }
  };
  auto owned = std::make_unique<BlockingRunner>();
  BlockingRunner& runner = *owned;
  // The SystemAPI takes ownership of the runner. The reference stays valid because api_ outlives
  // every use in this test.
  api_.set_record_runner(std::move(owned));
  api_.replace_command_handler("doUpdateClass", [](qel::SystemAPI& api, json& request, json&) {
    // The handler saves through RecordCommands, which calls the installed runner, and builds its
    // reply with report().
    qel::RecordCommands records(api);
    records.save(4, request["Data"]["id"].get<int>(), 0);
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return records.report(reply);
  });
  api_.replace_command_handler("doReadHost", [](qel::SystemAPI&, json&, json&) {
    json reply;
    reply["Result"] = qel::create_result(0, "");
    return reply;
  });
  auto serve = [this](const std::string& message) {
    std::string reply;
    qel::SystemAPI::RequestOutcome outcome;
    api_.serve(message, "", 0, reply, outcome);
    return json::parse(reply);
  };
  const std::string change1 = R"({"Request":{"command":"doUpdateClass","mode":"write"},"Data":{"id":1}})";
  const std::string change2 = R"({"Request":{"command":"doUpdateClass","mode":"write"},"Data":{"id":2}})";
  auto first = std::async(std::launch::async, serve, change1);
  {
    std::unique_lock<std::mutex> lock(runner.mutex);
    // The second change and the read are launched only once the first change is blocked inside its
    // save.
    ASSERT_TRUE(runner.changed.wait_for(lock, std::chrono::seconds(10), [&] { return runner.started.size() == 1; }));
  }
  auto second = std::async(std::launch::async, serve, change2);
  auto read = std::async(std::launch::async, serve, std::string(R"({"Request":{"command":"doReadHost","mode":"read"}})"));
  // The read has 5 seconds to be answered while the first change still holds its save.
  const bool read_in_time = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The second change has not reached its record command: changes keep their order.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(runner.mutex);
    // Only id 1 has started. The second change is still waiting for the first.
    EXPECT_EQ(runner.started, std::vector<int>{1});
    runner.released = true;
    runner.changed.notify_all();
  }
  EXPECT_TRUE(read_in_time) << "a read waited for a change's record command";
  EXPECT_EQ(first.get()["Result"]["error_code"], 0);
  EXPECT_EQ(second.get()["Result"]["error_code"], 0);
  EXPECT_EQ(read.get()["Result"]["error_code"], 0);
  // Once released, both changes finish with code 0 and their saves ran in order, 1 then 2.
  EXPECT_EQ(runner.started, (std::vector<int>{1, 2}));
}

}  // namespace
