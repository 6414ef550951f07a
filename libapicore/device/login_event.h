// Login events for the alarm dispatcher.
//
// Every login, failed login and logout of the API is posted as a login event
// (kind 2) on the dispatcher's message queue (key 1234). Sending never blocks
// and never fails the request: queue errors are only logged.
#pragma once

namespace qel {

enum class LoginEventType : unsigned char {
  LoginSucceeded = 0,
  LoginFailed = 1,
  LoggedOut = 3,
};

// Posts one login event stamped with the current time. `address` is the
// client address as a number with the first octet most significant.
// Errors are logged to standard error ("msgget failed with error: <errno>",
// "msgsnd failed with error: <errno>") and otherwise ignored.
void SendLoginEvent(LoginEventType type, unsigned char profile, unsigned long address);

// Tests: post to an already open queue identifier instead of the queue with
// key 1234; -1 restores the dispatcher's queue.
void set_login_event_queue(int msqid);

}  // namespace qel
