// Fixtures for tests that send requests through SystemAPI::doRequest with the
// committed schema file.
#pragma once

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libapicore/core/api_processing.h"
#include "libapicore/core/error_codes.h"
#include "libapicore/core/pipeline_steps.h"
#include "libapicore/core/system_api.h"

// Runs the suite in the directory of the committed schema.json: the library
// reads the schema from its working directory, as the server does.
class SchemaDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    previous_dir() = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(APPLIANCE_SOURCE_DIR) / "libapicore" / "schema");
    qel::APIProcessing::reset();
  }
  static void TearDownTestSuite() {
    std::filesystem::current_path(previous_dir());
    qel::APIProcessing::reset();
  }

 private:
  static std::filesystem::path& previous_dir() {
    static std::filesystem::path dir;
    return dir;
  }
};

// As SchemaDirTest, with authentication and authorisation of the test's
// SystemAPI object replaced by stubs: every request element is made by
// profile `profile()` with level `level()` on all 32 units.
class StubbedAuthTest : public SchemaDirTest {
 protected:
  void stub_auth(qel::SystemAPI& api, std::function<int()> profile, std::function<int()> level) {
    auto& c = api.pipeline_steps();
    c.authenticate = [profile](qel::SystemAPI&, const nlohmann::json&) {
      nlohmann::json outcome;
      outcome["Auth"] = {{"auth", "token"}, {"profile_id", profile()}};
      outcome["Result"] = qel::create_result(0, "Authentication token accepted.");
      return outcome;
    };
    c.authorize = [level](qel::SystemAPI&, nlohmann::json& r) {
      for (int u = 0; u < 32; ++u) r["Auth"]["access_level"][u] = level();
    };
  }
};
