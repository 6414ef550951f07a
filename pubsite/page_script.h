// The fixed drawing script carried by every HTML status page.
#pragma once

namespace pubsite {

extern const char* const kPageLibrary;

}  // namespace pubsite
