// Command schema validation.
//
// APIProcessing checks every request element against the command schema
// ("schema.json", read from the working directory of the process) before the
// command's handler runs, and turns the request's "Data" into element
// descriptors: copies of the schema's member entries whose "value" holds the
// client's value. It also builds the two replies that describe the API: the
// syntax reply of mode "info" and the command list.
//
// The schema is loaded once, at the first use of the process-wide instance,
// and only read afterwards; a failed load is tried again at the next use.
// The static entry points below are the schema steps of the request
// pipeline (validation, access check, info reply, command list, primary
// keys), assembled in libapicore/api.cpp.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "libapicore/core/schema_exception.h"

namespace qel {

// Type name of a JSON value: "null", "object", "string", "bool", "integer",
// "float", "array" (empty arrays and arrays holding a null, a boolean or a
// floating number below 256) or "bitmap" (any other non-empty array).
std::string get_type(const nlohmann::json& value);

// get_type(value) == name.
bool is_of_type(const nlohmann::json& value, const std::string& name);

// {element[key]: element} for every element of the array. An element
// without the key raises the JSON library's "not found" error.
nlohmann::json array_to_object(const nlohmann::json& array, const std::string& key);
// The same, moving the elements out of the array.
nlohmann::json array_to_object(nlohmann::json&& array, const std::string& key);

class APIProcessing {
 public:
  using json = nlohmann::json;
  using SchemaException = qel::SchemaException;

  // The process-wide instance; loads "schema.json" from the working
  // directory on first use. Throws SchemaException when the file is missing,
  // empty or not JSON (the next call tries again).
  static APIProcessing& instance();

  // Drops the process-wide instance so that the next use loads the schema
  // file again (tests that change the working directory).
  static void reset();

  // Reads a schema file: the command entries keyed by command name. Throws
  // SchemaException for a missing, empty or unparsable file or a file that
  // does not hold an array.
  static json load_schema_file(const std::string& path);

  // An instance on an already loaded schema (an object keyed by command
  // name, as load_schema_file returns it).
  explicit APIProcessing(json schema);
  // The member index points into the schema: not copied.
  APIProcessing(const APIProcessing&) = delete;
  APIProcessing& operator=(const APIProcessing&) = delete;

  // Static entry points: fetch the instance, then run the member.
  static json validateCommand(const std::string& command, const json& request, int level);
  static json buildInfoResponse(long version, long sequence, const std::string& command);
  static json doListCommands(long version, long sequence, const json& request);
  static json get_primary_keys_for_command(const std::string& command);

  // The validation result: "Request" (the request's header as a reply),
  // "Result" and, when every check passed, "Data" with the element
  // descriptors.
  json validate_command(const std::string& command, const json& request, int level) const;

  // Result object of the access check of the request against the required
  // level (code 0 or 3).
  json access_level_validation(const json& request, int level) const;

  json build_info_response(long version, long sequence, const std::string& command) const;
  json do_list_commands(long version, long sequence) const;
  json primary_keys_for_command(const std::string& command) const;

  // The request's "Data" as one object of given values.
  json getDataFromRequest(const json& request) const;
  json get_data_from_single_request(const json& element) const;
  static json combine_objects_in_array(const json& array);

  // Check steps: each writes V["Result"] when it fails and returns false.
  bool json_syntax_validation(const std::string& command, const json& request, json& V) const;
  bool has_required_data(const std::string& command, json& data, json& V) const;
  bool dependency_checking(const json& descriptor, json& V, const json& data) const;
  bool selection_validation(const json& descriptor, json& V) const;
  bool type_validation(const json& value, const json& descriptor, json& V) const;
  bool range_validation(const json& descriptor, json& V, const json& data) const;

  bool is_dependency_satisfied(const json& dependency, const json& data, const json& types) const;
  bool is_value_in_range(const json& descriptor, const json& entry, std::string& message) const;
  bool has_matched_constant(const json& descriptor, const json& entry) const;
  static bool is_value_match(const json& a, const json& b, const std::string& type);
  static bool is_kvp(const json& value);
  void extract_primary_keys(json& data) const;
  static json value_to_array(const json& x);

  const json& schema() const { return schema_; }

  // A number of this object's own, new for every object made: what other
  // code works out from a schema is kept under it (a schema loaded again
  // gets another).
  unsigned long generation() const { return generation_; }

 private:
  // The command's entry, or nullptr; never adds an entry.
  const json* command_entry(const std::string& command) const;
  // The command's "modes", or null.
  json command_modes(const std::string& command) const;
  // Replaces each given value by a copy of its schema entry (descriptor).
  bool build_descriptors(const std::string& command, json& data, json& V) const;
  bool check_descriptor(const std::string& name, const json& descriptor, json& V, const json& data) const;

  // A command's member entries by name (the first of a name), sorted for
  // binary search; points into schema_, which never changes.
  class MemberIndex {
   public:
    void add(std::string_view name, const json* entry);
    void sort();
    const json* find(std::string_view name) const;

   private:
    std::vector<std::pair<std::string_view, const json*>> entries_;
  };

  json schema_;
  std::map<std::string, MemberIndex, std::less<>> member_index_;
  unsigned long generation_;

  static std::mutex instance_mutex_;
  static std::unique_ptr<APIProcessing> instance_;
};

}  // namespace qel
