// Which segment is the device image (common/shm.h attaches it): the
// daemons take its identifier as their first argument in hexadecimal; the
// API library and the record commands read it from the id file
// (common::read_shm_id_file).
#pragma once

#include <optional>
#include <string_view>

namespace common {

// The identifier written in hexadecimal (an optional 0x prefix, no sign);
// nullopt when `text` is not one whole number from 0 to 0x7FFFFFFF.
std::optional<int> parse_image_id(std::string_view text);

}  // namespace common
