// The system log of the daemons: syslog(3) at priority INFO under the
// program's name and facility.
//
// In a sandbox root (APPLIANCE_ROOT set) nothing goes to the host: every
// program appends its messages to the file <root>/var/log/syslog, one line
// "<name>: <message>" each (line feeds at the end of the message are
// dropped, one is added; <root>/var/log is made when missing).
#pragma once

#include <string>

namespace runtime {

// Names the program and its facility (LOG_LOCAL4, LOG_USER, ...). Until it
// is called the name is the program's own and the facility LOG_LOCAL4.
void set_system_log(const char* ident, int facility);

// Writes one message.
void system_log(const std::string& message);

// Closes the connection to syslog (the next message opens it again).
void close_system_log();

}  // namespace runtime
