"""What `cmake --install` puts where, as the Debian packages take it over
(debian/*.install): the appliance's paths, one package for every file, the
API library with its SONAME link, no run path into the build tree, and the
reverse proxy's site as nginx reads it."""

import base64
import fnmatch
import glob
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from harness import BUILD_DIR, SOURCE_DIR, http_stand_in, port_open, wait_for, write_site_nginx_config

PROGRAMS = ["nolt/bin/" + p for p in ("apiserver", "pcprog", "pcstatus", "nodelink", "pubsite")]
# metricsd is built (and installed) unless configured with -DAPPLIANCE_METRICSD=OFF.
OPTIONAL_PROGRAMS = ["nolt/bin/metricsd"]
RECORD_COMMANDS = ["nolt/shmem_save", "nolt/shmem_default", "nolt/shmem_init"]
SIMULATOR = ["usr/bin/molvosim", "usr/bin/nodesim"]
SIMULATOR_FORMATS = "usr/share/appliance/python/records.py"
SITE = "etc/nginx/sites-available/appliance"


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", path], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


class InstallLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="appliance-install-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], check=True,
                       env=dict(os.environ, DESTDIR=cls.dest), stdout=subprocess.DEVNULL)
        cls.files = []
        for dirpath, dirnames, filenames in os.walk(cls.dest):
            for name in filenames:
                cls.files.append(os.path.relpath(os.path.join(dirpath, name), cls.dest))
        cls.files.sort()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.dest, rel)

    def library(self):
        found = [f for f in self.files if fnmatch.fnmatch(f, "usr/lib*/libapicore.so*")]
        self.assertTrue(found, self.files)
        return found

    def test_appliance_paths(self):
        for rel in PROGRAMS + RECORD_COMMANDS + SIMULATOR:
            with self.subTest(path=rel):
                self.assertTrue(os.path.isfile(self.path(rel)) and os.access(self.path(rel), os.X_OK))
        for rel in OPTIONAL_PROGRAMS:
            if os.path.exists(os.path.join(BUILD_DIR, "metricsd", os.path.basename(rel))):
                self.assertTrue(os.access(self.path(rel), os.X_OK), rel)
        with open(self.path("nolt/api/schema.json"), "rb") as a, \
                open(os.path.join(SOURCE_DIR, "libapicore", "schema", "schema.json"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        console = os.path.join(SOURCE_DIR, "webconsole")
        for dirpath, dirnames, filenames in os.walk(console):
            for name in filenames:
                rel = os.path.relpath(os.path.join(dirpath, name), console)
                with open(os.path.join(console, rel), "rb") as a, \
                        open(self.path("nolt/webconsole/" + rel), "rb") as b:
                    self.assertEqual(a.read(), b.read(), rel)
        # The third-party files it serves, when installed (make web-deps).
        if os.path.isdir(os.path.join(SOURCE_DIR, "tools", "webvendor", "node_modules", "uplot")):
            self.assertTrue(os.path.isfile(self.path("nolt/webconsole/vendor/uplot/uPlot.iife.min.js")))

    def test_every_installed_file_goes_into_one_package(self):
        claims = {}
        for install in glob.glob(os.path.join(SOURCE_DIR, "debian", "*.install")):
            package = os.path.basename(install)[:-len(".install")]
            with open(install) as f:
                patterns = [l.split()[0] for l in f if l.strip() and not l.startswith("#")]
            for pattern in patterns:
                # The multiarch directory is there only when configured for /usr.
                pattern = pattern.replace("/${DEB_HOST_MULTIARCH}", "*")
                matched = [f for f in self.files
                           if fnmatch.fnmatch(f, pattern) or (pattern.endswith("/") and f.startswith(pattern))]
                self.assertTrue(matched, "%s: %s matches nothing" % (package, pattern))
                for f in matched:
                    claims.setdefault(f, set()).add(package)
        self.assertEqual([f for f in self.files if len(claims.get(f, ())) != 1], [],
                         "files in no package or in more than one")
        for rel in PROGRAMS + RECORD_COMMANDS + [SITE]:
            self.assertEqual(claims[rel], {"appliance"})
        for rel in SIMULATOR + [SIMULATOR_FORMATS]:
            self.assertEqual(claims[rel], {"appliance-simulator"})
        for rel in self.library():
            self.assertEqual(claims[rel], {"libapicore0"})

    def test_installed_node_simulator_finds_its_formats(self):
        # Run from the installed tree: the formats module it imports must
        # come with the package, not from the source tree.
        run = subprocess.run(["/usr/bin/python3", os.path.join(self.dest, "usr/bin/nodesim"), "--help"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("usage:", run.stdout)

    def test_library_soname_and_no_build_run_path(self):
        lib = self.library()
        links = [f for f in lib if os.path.islink(self.path(f))]
        self.assertEqual([os.path.basename(f) for f in links], ["libapicore.so.0"], "no development link")
        real = os.path.realpath(self.path(links[0]))
        self.assertTrue(real.startswith(self.dest) and os.path.isfile(real))
        self.assertIn("Library soname: [libapicore.so.0]", dynamic_section(real))
        for rel in PROGRAMS + RECORD_COMMANDS + ["usr/bin/molvosim"]:
            with self.subTest(program=rel):
                dyn = dynamic_section(self.path(rel))
                self.assertNotIn("RPATH", dyn)
                self.assertNotIn("RUNPATH", dyn)
        self.assertIn("Shared library: [libapicore.so.0]", dynamic_section(self.path("nolt/bin/apiserver")))

    @unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx not installed")
    def test_site_is_read_by_nginx(self):
        with open(self.path(SITE)) as f:
            site = f.read()
        self.assertNotIn("@", site.replace("'self'", ""))
        for line in ("listen 80;", "listen 443 ssl;", "proxy_pass http://127.0.0.1:8888;",
                     "proxy_pass http://127.0.0.1:9120/metrics;", 'if ($https != "on") {',
                     "proxy_set_header X-Real-IP $remote_addr;", "root /nolt/webconsole;",
                     "ssl_certificate /etc/nginx/ssl/device/qelnolt.crt;",
                     "ssl_certificate_key /etc/nginx/ssl/device/qelnolt.key;"):
            self.assertIn(line, site)
        root = tempfile.mkdtemp(prefix="appliance-site-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o711)
        prefix = os.path.join(root, "var", "nginx-site")
        conf = write_site_nginx_config(SOURCE_DIR, self.path(SITE), root, prefix)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        check = subprocess.run([nginx, "-t", "-p", prefix + "/", "-c", conf], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual(check.returncode, 0, check.stdout)

    @unittest.skipUnless(shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"), "nginx not installed")
    def test_site_serves_metrics_over_tls_only(self):
        # The site's own ports: only in the private network namespace the
        # test runner gives each system test.
        if port_open(80) or port_open(443) or port_open(9120):
            self.skipTest("the site's ports are taken here")
        http_stand_in(self, 9120, lambda path: ("exporter saw %s" % path).encode())
        root = tempfile.mkdtemp(prefix="appliance-site-")
        self.addCleanup(shutil.rmtree, root, True)
        os.chmod(root, 0o711)
        prefix = os.path.join(root, "var", "nginx-site")
        conf = write_site_nginx_config(SOURCE_DIR, self.path(SITE), root, prefix)
        nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-p", prefix + "/", "-c", conf])
        self.addCleanup(nginx.wait)
        self.addCleanup(nginx.terminate)
        wait_for(lambda: port_open(80) and port_open(443), timeout=30, what="the site's ports")

        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        # The scraper's user name is not logged (its access line is).
        user = "scraper-" + base64.b16encode(os.urandom(4)).decode()
        req = urllib.request.Request("https://127.0.0.1/metrics", headers={
            "Authorization": "Basic " + base64.b64encode((user + ":pw").encode()).decode()})
        with urllib.request.urlopen(req, context=tls, timeout=30) as reply:
            self.assertEqual(reply.read(), b"exporter saw /metrics")
        access_log = os.path.join(prefix, "access.log")

        def logged():
            with open(access_log) as f:
                return [l for l in f if "/metrics" in l]
        lines = wait_for(logged, 10, what="the access log line")
        self.assertNotIn(user, "".join(lines))
        with self.assertRaises(urllib.error.HTTPError) as plain:
            urllib.request.urlopen("http://127.0.0.1/metrics", timeout=30)
        self.assertEqual(plain.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
