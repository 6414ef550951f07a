// The variable code's messages on the PC servers' debug log.
#include "pcservers/common/debuglog.h"
#include "pcservers/common/varlog.h"

namespace pcreg {
namespace {

void to_debug_log(int level, const std::string& message) { pcrt::dbg(level, "%s", message.c_str()); }

}  // namespace

void log_to_debug_log() { set_log_sink(to_debug_log, 0, pcrt::debug_level); }

}  // namespace pcreg
