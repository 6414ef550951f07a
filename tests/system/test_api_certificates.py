"""Certificates, firmware, node flash and voice files through the API.

Runs the simulator, the real apiserver and nginx serving /api over TLS on
127.0.0.1:8443 with the sandbox's device certificate; the API's reload
command reloads that nginx. Certificates are made and checked with the real
openssl command line and a real TLS client.
"""

import base64
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from harness import ApiTestCase, child_pids, wait_for

TLS_PORT = 8443
DN = {"country": "US", "state": "Ohio", "locality": "Columbus", "organization": "Test Org",
      "organizational_unit": "QA", "email": "qa@example.com"}


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), check=True, capture_output=True, text=True).stdout


def b64(data):
    return base64.b64encode(data).decode()


class ApiCertificatesTest(ApiTestCase):
    # Still live values: no value-change hints interleave with the replies.
    simulator_options = {"live_interval_ms": 0}

    @classmethod
    def before_apiserver(cls):
        for d in ("/upgrades/current", "/voice/custom"):
            os.makedirs(cls.app.path(d), exist_ok=True)
        cls.fixtures = tempfile.mkdtemp(prefix="cert-fixtures-")
        f = cls.fixtures
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/O=Upload Org/CN=Upload CA",
                "-keyout", f + "/ca.key", "-out", f + "/ca.crt")
        openssl("genrsa", "-out", f + "/other.key", "2048")

    @classmethod
    def after_apiserver(cls):
        cls.nginx = cls.app.start_nginx(tls_port=TLS_PORT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(getattr(cls, "fixtures", ""), ignore_errors=True)
        super().tearDownClass()

    def ok(self, command, mode="write", data=None):
        if data is None and mode not in ("read", "edit"):
            data = {}
        reply = self.call(command, mode, data)
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        return reply

    def names(self):
        data = self.ok("doReadCertificateNames", "read")["Data"]
        return {k: v["value"] for k, v in data.items()}

    def ssl_path(self, rel):
        return self.app.path("/etc/nginx/ssl/" + rel)

    def wait_for_reload(self):
        """Waits until the workers of nginx's earlier configuration are gone:
        until then a new connection may still reach one of them and be served
        the certificate it had (the configuration has one worker)."""
        wait_for(lambda: len(child_pids(self.nginx.pid)) == 1, timeout=20, what="nginx's old workers to exit")

    def served_certificate(self):
        with socket.create_connection(("127.0.0.1", TLS_PORT), timeout=10) as raw:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                return s.getpeercert(binary_form=True)

    def test_uploaded_ca_pairs_are_checked_before_they_go_live(self):
        f = self.fixtures
        with open(f + "/ca.crt", "rb") as h:
            cert = h.read()
        with open(f + "/ca.key", "rb") as h:
            key = h.read()
        with open(f + "/other.key", "rb") as h:
            other = h.read()
        live_before = os.readlink(self.ssl_path("ca/qelnoltCA.crt"))

        for name, detail in (("nodot", "Invalid file extension"), ("a/b.crt", "File name cannot contain slashes")):
            reply = self.call("doUpdateCACert", "write", {"name": name, "file": b64(cert)})
            self.assertEqual((reply["Result"]["error_code"], reply["Result"]["detail"]), (2, detail))

        self.ok("doUpdateCAKey", data={"name": "only.key", "file": b64(key)})
        reply = self.call("doApplyPendingCACertificates", "write", {})
        self.assertEqual(reply["Result"]["detail"], "Please upload a certificate file. Can't update just the key.")

        # A mismatched pair is reverted; the live links stay.
        self.ok("doUpdateCACert", data={"name": "up.crt", "file": b64(cert)})
        self.ok("doUpdateCAKey", data={"name": "wrong.key", "file": {"value": b64(other)}})
        names = self.names()
        self.assertEqual((names["ca_cert_name_pending"], names["ca_key_name_pending"]), ("up.crt", "wrong.key"))
        reply = self.call("doApplyPendingCACertificates", "write", {})
        self.assertEqual((reply["Result"]["error_code"], reply["Result"]["detail"]),
                         (2, "New certificate is invalid. Reverting to old certificate."))
        self.assertEqual(os.readlink(self.ssl_path("ca/qelnoltCA.crt")), live_before)
        self.assertEqual(os.stat(self.ssl_path("ca/private/pending/wrong.key")).st_mode & 0o777, 0o600)

        # The matched pair goes live.
        self.ok("doUpdateCAKey", data={"name": "up.key", "file": b64(key)})
        self.ok("doApplyPendingCACertificates")
        names = self.names()
        self.assertEqual((names["ca_cert_name"], names["ca_key_name"], names["ca_cert_name_pending"]),
                         ("up.crt", "up.key", ""))
        self.assertEqual((names["ca_cert_cn"], names["ca_cert_issuer"]), ("Upload CA", "Upload Org"))
        self.assertEqual(base64.b64decode(self.ok("doReadCACert", "read")["Data"]["cert"]["value"]), cert)
        self.assertEqual(base64.b64decode(self.ok("doReadCAKey", "download")["Data"]["key"]["value"]), key)
        # The key is not offered to mode "read".
        self.assertNotEqual(self.call("doReadCAKey", "read")["Result"]["error_code"], 0)

        self.ok("doUpdateCert", data={"name": "x.crt", "file": b64(cert)})
        self.ok("doDeletePendingCert")
        self.assertEqual(self.names()["cert_name_pending"], "")

    def test_uploads_that_are_not_what_the_slot_holds_are_refused(self):
        """A text file or a PNG as the CA certificate, a certificate as a key:
        refused when uploaded with the reason (code 2), nothing pending."""
        f = self.fixtures
        with open(f + "/ca.crt", "rb") as h:
            cert = h.read()
        png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
        cases = (
            ("doUpdateCACert", "readme.txt", b"Install the certificate first.\n",
             '"readme.txt" is not a certificate: expected an X.509 certificate in PEM or DER form', "ca_cert_name_pending"),
            ("doUpdateCACert", "logo.png", png,
             '"logo.png" is not a certificate: expected an X.509 certificate in PEM or DER form', "ca_cert_name_pending"),
            ("doUpdateCert", "logo.png", png,
             '"logo.png" is not a certificate: expected an X.509 certificate in PEM form', "cert_name_pending"),
            ("doUpdateCAKey", "ca.crt", cert, '"ca.crt" is a certificate, not a private key', "ca_key_name_pending"),
            ("doUpdateKey", "readme.txt", b"no key here\n",
             '"readme.txt" is not a private key: expected an unencrypted private key in PEM form', "key_name_pending"),
        )
        for command, name, content, detail, slot in cases:
            reply = self.call(command, "write", {"name": name, "file": b64(content)})
            self.assertEqual(reply["Result"], {"error_code": 2, "message": "Error", "detail": detail}, command)
            self.assertEqual(self.names()[slot], "", command)
        # The real CA certificate is still taken.
        self.ok("doUpdateCACert", data={"name": "real.crt", "file": b64(cert)})
        self.assertEqual(self.names()["ca_cert_name_pending"], "real.crt")
        self.ok("doDeletePendingCACert")

    def test_generated_device_certificate_is_served_over_tls(self):
        before = self.served_certificate()
        live = os.readlink(self.ssl_path("device/qelnolt.crt"))

        # A matched pair the web server cannot load (DER instead of PEM) is
        # refused when uploaded; put in place some other way, it fails the
        # reload: the links go back and the old certificate stays served.
        f = self.fixtures
        cert_der = subprocess.run(["openssl", "x509", "-in", f + "/ca.crt", "-outform", "DER"],
                                  check=True, capture_output=True).stdout
        key_der = subprocess.run(["openssl", "pkey", "-in", f + "/ca.key", "-outform", "DER"],
                                 check=True, capture_output=True).stdout
        reply = self.call("doUpdateCert", "write", {"name": "der.crt", "file": b64(cert_der)})
        self.assertEqual(reply["Result"]["detail"], '"der.crt" is not a certificate: expected an X.509 certificate in PEM form')
        reply = self.call("doUpdateKey", "write", {"name": "der.key", "file": b64(key_der)})
        self.assertEqual(reply["Result"]["detail"],
                         '"der.key" is not a private key: expected an unencrypted private key in PEM form')
        for rel, data in (("device/public/pending/der.crt", cert_der), ("device/private/pending/der.key", key_der)):
            with open(self.ssl_path(rel), "wb") as h:
                h.write(data)
        reply = self.call("doApplyPendingDeviceCertificates", "write", {})
        self.assertEqual((reply["Result"]["error_code"], reply["Result"]["detail"]),
                         (2, "New certificate is invalid. Reverting to old certificate."))
        self.assertEqual(os.readlink(self.ssl_path("device/qelnolt.crt")), live)
        self.wait_for_reload()
        self.assertEqual(self.served_certificate(), before)
        self.ok("doGenerateCACertificates", data=dict(DN, key_size=2048, days=3650, common_name="API Test CA"))
        reply = self.call("doGenerateDeviceCertificates", "write",
                          dict(DN, key_size=2048, days=365, common_name="localhost",
                               addresses=["127.0.0.1", "localhost", "fe80::1"]))
        self.assertEqual(reply["Result"]["error_code"], 0, reply)

        ca = self.ssl_path("ca/qelnoltCA.crt")
        device = self.ssl_path("device/qelnolt.crt")
        out = subprocess.run(["openssl", "verify", "-CAfile", ca, device], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        text = openssl("x509", "-noout", "-ext", "subjectAltName", "-in", device)
        self.assertIn("IP Address:127.0.0.1, DNS:localhost, IP Address:FE80:0:0:0:0:0:0:1", text)
        self.assertEqual(os.stat(self.ssl_path("device/private/qelnolt.key")).st_mode & 0o777, 0o600)
        with open(device) as h:
            expected = ssl.PEM_cert_to_DER_cert(h.read())
        self.assertNotEqual(expected, before)

        # nginx takes the new pair up on the reload.
        wait_for(lambda: self.served_certificate() == expected, timeout=20, what="nginx to serve the new certificate")
        self.wait_for_reload()

        # A client that trusts only the new CA talks to the API over TLS.
        import websocket
        ws = websocket.create_connection("wss://127.0.0.1:%d/api" % TLS_PORT, timeout=30,
                                         sslopt={"ca_certs": ca, "check_hostname": True,
                                                 "server_hostname": "127.0.0.1"})
        try:
            reply = self.call("doReadCertificateNames", "read", ws=ws)
        finally:
            ws.close()
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        self.assertEqual(reply["Data"]["device_cert_cn"]["value"], "API Test CA")

        reply = self.ok("doGenerateCSR", data=dict(DN, common_name="csr.example"))
        csr = reply["Data"]["csr"]["value"]
        self.assertIn("BEGIN CERTIFICATE REQUEST", csr)
        subject = subprocess.run(["openssl", "req", "-verify", "-noout", "-subject"], input=csr,
                                 capture_output=True, text=True)
        self.assertEqual(subject.returncode, 0, subject.stderr)
        self.assertIn("CN = csr.example", subject.stdout)

        # A name value that would add a name component stays one literal value,
        # and control characters are refused before anything is made.
        reply = self.call("doGenerateCSR", "write", dict(DN, common_name="a\nCN=evil"))
        self.assertEqual(reply["Result"]["error_code"], 2, reply)
        self.assertEqual(self.served_certificate(), expected)

    def test_firmware_files(self):
        content = bytes(range(256)) * 40
        reply = self.call("doUpdateFirmware", "write", {"name": "new.qel", "firmware": {"value": b64(content)}})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        # A file the pending list would not show is refused, not stored.
        before = sorted(os.listdir(self.app.path("/upgrades")))
        for name in ("readme.txt", "image.qel.bak"):
            reply = self.call("doUpdateFirmware", "write", {"name": name, "firmware": b64(b"Read me first.\n")})
            self.assertEqual((reply["Result"]["error_code"], reply["Result"]["detail"]),
                             (2, '"%s" is not a firmware file: its name must end in ".qel" and hold ".qel" nowhere else'
                              % name))
        self.assertEqual(sorted(os.listdir(self.app.path("/upgrades"))), before)
        with open(self.app.path("/upgrades/new.qel"), "rb") as h:
            self.assertEqual(h.read(), content)
        reply = self.call("doUpdateFirmware", "write", {"name": "a/b.qel", "firmware": b64(b"x")})
        self.assertEqual(reply["Result"]["detail"], "Invalid firmware file name.")

        self.assertEqual(self.ok("doReadFirmwarePending", "read")["Data"]["names"]["value"], ["new.qel"])
        names = self.ok("doReadFirmware", "read")["Data"]["names"]["value"]
        self.assertEqual(names[-1][:len("API Build version ")], "API Build version ")
        reply = self.call("doDeleteFirmwarePending", "write", {"name": "current"})
        self.assertEqual(reply["Result"]["detail"], "File does not exist")
        self.ok("doDeleteFirmwarePending", data={"name": "new.qel"})
        self.assertEqual(self.ok("doReadFirmwarePending", "read")["Data"]["names"]["value"], [])
        self.ok("doApplyFirmwarePending")
        self.assertTrue(os.path.isdir(self.app.path("/upgrades/Restart Pending")))

    def test_node_flash_reaches_the_service_byte_exact(self):
        image = os.urandom(50000)
        reply = self.call("doUpdateNodeFlash", "write", {"unit_id": 3, "flash": b64(image)})
        self.assertEqual(reply["Result"]["error_code"], 0, reply)
        line = wait_for(lambda: next((l for l in self.app.service_lines() if l.startswith("flash unit=3 ")), None),
                        what="the node image to be stored")
        path = line.split("file=")[1].split()[0]
        with open(path, "rb") as h:
            self.assertEqual(h.read(), image)
        reply = self.call("doUpdateNodeFlash", "write", {"unit_id": 3, "flash": "***"})
        self.assertEqual(reply["Result"]["error_code"], 2, reply)

    def test_voice_files(self):
        self.ok("doAddVoiceFile", data={"name": "greeting.wav", "file": b64(b"RIFF\0voice")})
        self.assertEqual(self.ok("doReadVoiceFileNames", "read")["Data"]["names"]["value"], ["greeting.wav"])
        data = self.ok("doReadVoiceFile", "read", {"name": "greeting.wav"})["Data"]
        self.assertEqual((data["name"]["value"], base64.b64decode(data["file"]["value"])),
                         ("greeting.wav", b"RIFF\0voice"))
        self.ok("doDeleteVoiceFile", data={"name": "greeting.wav"})
        reply = self.call("doDeleteVoiceFile", "write", {"name": "greeting.wav"})
        self.assertTrue(reply["Result"]["detail"].startswith("Error deleting file \"greeting.wav\""), reply)


if __name__ == "__main__":
    unittest.main()
