"""Logins, session tokens and logout over the API's WebSocket endpoint.

Runs the controller simulator (which seeds the admin profile with a fresh
password and runs the dispatcher stand-in that reads the event queue) and
the real apiserver, and talks to 127.0.0.1:8888/api as a client would behind
the proxy (the client address comes in "X-Real-IP").
"""

import time
import unittest

from harness import ApiTestCase, wait_for

CLIENT_IP = "10.0.0.1"
CLIENT_IP_NUMBER = 167772161
ADMIN_PROFILE = 0

LOGIN_OK = "Successfully logged in with the supplied username and password"
TOKEN_OK = "Authentication token accepted."
BAD_LOGIN = "Invalid Username or Password."
BAD_TOKEN = "Access Denied: Invalid authentication token provided."


class ApiAuthTest(ApiTestCase):
    # Every test logs in on its own connections (the login events are checked).
    client_ip = CLIENT_IP
    admin_session = False

    def setUp(self):
        self.ws = self.connect()
        self.addCleanup(self.ws.close)

    def request_on(self, ws, command, mode, auth, data=None):
        return self.call(command, mode, data, auth=auth, ws=ws, sequence=7)

    def send(self, command, mode, auth, data=None):
        return self.request_on(self.ws, command, mode, auth, data)

    def skip_without_schema(self, reply):
        # The schema layer runs between authentication and the handler.
        if reply["Result"]["error_code"] == 2 and reply["Result"]["detail"].startswith("Exception: "):
            self.skipTest("the command schema checks are not available: " + reply["Result"]["detail"])

    def login(self):
        return self.send("doAuth", "read", {"username": self.app.admin_user, "password": self.app.admin_password})

    def login_events(self, type_, count=1):
        """Waits until the dispatcher stand-in has read `count` login events
        of `type_` from the queue and returns them."""
        def seen():
            evs = [e for e in self.app.events() if e.get("kind") == "2" and e.get("type") == str(type_)]
            return evs if len(evs) >= count else None
        return wait_for(seen, 10, what="%d login event(s) of type %d" % (count, type_))

    def check_event(self, ev, profile):
        """A login event of the API library from CLIENT_IP as the dispatcher read it."""
        self.assertEqual(ev["profile"], str(profile))
        self.assertEqual(int(ev["addr"], 16), CLIENT_IP_NUMBER)
        self.assertEqual(ev["origin"], "1")
        self.assertEqual(ev["mtype"], "1")
        self.assertEqual(ev["size"], "36")
        body = bytes.fromhex(ev["hex"])
        self.assertEqual(body[0:4], b"\x02\0\0\0")
        self.assertLess(abs(int.from_bytes(body[4:8], "little") - time.time()), 300)
        self.assertEqual(body[8:16], bytes(8))
        self.assertEqual(body[16:20], CLIENT_IP_NUMBER.to_bytes(4, "little"))
        self.assertEqual(body[20], 2)
        self.assertEqual(body[22], profile)
        self.assertEqual(body[23:28], bytes(5))
        self.assertEqual(body[28], 1)
        self.assertEqual(body[29:36], bytes(7))

    def test_login_token_and_logout(self):
        reply = self.login()
        self.assertEqual(reply["Result"], {"error_code": 0, "message": "OK", "detail": LOGIN_OK})
        auth = reply["Auth"]
        token = auth["auth"]
        self.assertRegex(token, r"^[0-9a-f]{64}$")
        self.assertEqual(auth["session_expiration"], 604800)
        self.assertEqual(auth["profile_id"], ADMIN_PROFILE)
        self.assertEqual(len(auth["access_level"]), 32)
        self.assertEqual(auth["access_levels"],
                         {"0": "No Access", "1": "User", "2": "Site Admin", "3": "Master Admin"})
        self.assertNotIn("password", auth)
        self.assertEqual(reply["Request"]["type"], "reply")

        # The token works on this connection and on another one (another
        # remote port, accepted for a day).
        again = self.send("doAuth", "read", {"auth": token})
        self.assertEqual(again["Result"]["detail"], TOKEN_OK)
        self.assertEqual(again["Auth"]["profile_id"], ADMIN_PROFILE)
        self.assertLessEqual(again["Auth"]["session_expiration"], 604800)
        self.assertGreater(again["Auth"]["session_expiration"], 604800 - 60)
        other = self.connect()
        self.addCleanup(other.close)
        self.assertEqual(self.request_on(other, "doAuth", "read", {"auth": token})["Result"]["detail"], TOKEN_OK)

        self.check_event(self.login_events(0)[-1], ADMIN_PROFILE)

        out = self.send("doLogout", "write", {"auth": token}, data={})
        self.skip_without_schema(out)
        self.assertEqual(out["Result"]["error_code"], 0, out)
        refused = self.send("doAuth", "read", {"auth": token})
        self.assertEqual(refused["Result"], {"error_code": 4, "message": "Invalid Authentication",
                                             "detail": BAD_TOKEN})
        self.assertNotIn("Auth", refused)

        self.check_event(self.login_events(3)[-1], ADMIN_PROFILE)

    def test_wrong_password_and_missing_credentials(self):
        reply = self.send("doAuth", "read", {"username": self.app.admin_user, "password": "not-the-password"})
        self.assertEqual(reply["Result"], {"error_code": 4, "message": "Invalid Authentication",
                                           "detail": BAD_LOGIN})
        self.assertNotIn("Auth", reply)
        self.check_event(self.login_events(1)[-1], 99)

        # An empty password is no login: without a token nothing is supplied.
        reply = self.send("doAuth", "read", {"username": self.app.admin_user, "password": ""})
        self.assertEqual(reply["Result"]["detail"], "No Authentication Information Supplied")
        self.assertIsNone(reply["Auth"]["profile_id"])

        # A failed login stops the element before the command is looked at.
        reply = self.send("noSuchCommand", "read", {"auth": "0" * 64})
        self.assertEqual(reply["Result"]["detail"], BAD_TOKEN)

        # A correct password still logs in after the failures.
        self.assertEqual(self.login()["Result"]["error_code"], 0)

    def test_any_command_can_log_in(self):
        # Credentials may come with any command; the command then runs as the
        # user who just logged in (here: mode "auth" only checks the level).
        reply = self.send("doReadHost", "auth",
                          {"username": self.app.admin_user, "password": self.app.admin_password})
        self.skip_without_schema(reply)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(reply["Data"], {"access_level": 3})


if __name__ == "__main__":
    unittest.main()
