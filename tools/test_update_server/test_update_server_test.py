#!/usr/bin/env python3
"""Checks the test update server from the outside: a real server process on
127.0.0.1, spoken to over HTTP the way the updater speaks to it."""
import base64
import datetime
import hashlib
import http.client
import io
import ipaddress
import json
import lzma
import os
import secrets
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "test_update_server.py")
sys.path.insert(0, HERE)
import crx3  # noqa: E402

APP = "{8A69D345-D564-463C-AFF1-A69D9E530F96}"


class Server:
    """A server process over a fresh folder; stop() ends it."""

    def __init__(self, folder, config, *args):
        self.folder = folder
        config_path = os.path.join(folder, "config.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        info_path = os.path.join(folder, "server.json")
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--workdir",
             os.path.join(folder, "work"), "--config", config_path,
             "--info-file", info_path, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The first line of its output is the info file's content.
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(self.process.stderr.read().decode())
        self.info = json.loads(line)
        with open(info_path) as f:
            assert json.load(f) == self.info
        self.cup_key = serialization.load_der_public_key(
            base64.b64decode(self.info["cup_public_key"]))
        self.context = None

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()

    def connect(self, timeout=10):
        url = urllib.parse.urlsplit(self.info["url"])
        if url.scheme == "https":
            return http.client.HTTPSConnection(
                url.hostname, url.port, timeout=timeout, context=self.context)
        return http.client.HTTPConnection(url.hostname, url.port,
                                          timeout=timeout)

    def fetch(self, method, url, body=None):
        """(status, headers, body) of one request."""
        connection = self.connect()
        try:
            connection.request(method, url, body)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def behave(self, name, **parameters):
        status, _, _ = self.fetch("POST", "/control/behaviour",
                                  json.dumps({"name": name, **parameters}))
        assert status == 200

    def requests(self):
        return json.loads(self.fetch("GET", "/control/requests")[2])


class Check:
    """One signed update check, as the updater sends it."""

    def __init__(self, server, versions, path="/update"):
        apps = [{"appid": app_id, "version": version, "updatecheck": {}}
                for app_id, version in versions.items()]
        self.body = json.dumps({"request": {
            "protocol": "4.0", "sessionid": "{s}", "apps": apps}}).encode()
        nonce = base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=")
        self.cup2key = "%d:%s" % (server.info["cup_key_version"],
                                  nonce.decode())
        self.request_hash = hashlib.sha256(self.body).digest()
        self.status, self.headers, self.response = server.fetch(
            "POST", "%s?cup2key=%s&cup2hreq=%s" % (
                path, self.cup2key, self.request_hash.hex()), self.body)
        self.proof = self.headers.get("X-Cup-Server-Proof", "")

    def verifies(self, key):
        """Whether the proof holds for this request under `key`."""
        signature, _, seen_hash = self.proof.partition(":")
        if bytes.fromhex(seen_hash) != self.request_hash:
            return False
        message = hashlib.sha256(self.request_hash +
                                 hashlib.sha256(self.response).digest() +
                                 self.cup2key.encode()).digest()
        try:
            key.verify(bytes.fromhex(signature), message,
                       ec.ECDSA(hashes.SHA256()))
            return True
        except InvalidSignature:
            return False

    def document(self):
        assert self.response.startswith(b")]}'")
        return json.loads(self.response[4:])["response"]

    def app(self):
        return self.document()["apps"][0]


class UpdateServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = cls.folder.name
        for name, text in (("setup1.exe", b"version one"),
                           ("setup2.exe", b"version two" * 1000)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(text)
        cls.patch_path = os.path.join(root, "two.zucc")
        release = {"run": "setup.exe", "arguments": "--do-it"}
        cls.server = Server(root, {"apps": {APP: {"releases": [
            dict(release, version="1.0",
                 files={"setup.exe": os.path.join(root, "setup1.exe")}),
            dict(release, version="2.0",
                 files={"setup.exe": os.path.join(root, "setup2.exe")},
                 patches=[{"type": "zucc", "file": cls.patch_path}],
                 pipelines=["zucc", "xz", "full"]),
        ]}}})

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.server.behave("normal")

    def packages(self, version):
        return self.server.info["apps"][APP][version]

    def download(self, operation):
        url = urllib.parse.urlsplit(operation["urls"][0]["url"])
        status, _, body = self.server.fetch("GET", url.path)
        self.assertEqual(status, 200)
        return body

    def test_check_offers_the_next_release_with_a_proof(self):
        for version, expected in (("0.0.0.0", "1.0"), ("invalid", "1.0"),
                                  ("1", "2.0"), ("1.0.0.0", "2.0")):
            check = Check(self.server, {APP: version})
            self.assertEqual(check.status, 200)
            self.assertTrue(check.verifies(self.server.cup_key))
            document = check.document()
            self.assertEqual(document["protocol"], "4.0")
            self.assertEqual(
                document["daystart"]["elapsed_days"],
                (datetime.datetime.now(datetime.timezone.utc).date() -
                 datetime.date(2007, 1, 1)).days)
            app = check.app()
            self.assertEqual((app["status"], app["updatecheck"]["status"]),
                             ("ok", "ok"))
            self.assertEqual(app["updatecheck"]["nextversion"], expected)

        check = Check(self.server, {APP: "2.0", "{unknown}": "1.0"})
        self.assertTrue(check.verifies(self.server.cup_key))
        apps = check.document()["apps"]
        self.assertEqual(apps[0]["updatecheck"], {"status": "noupdate"})
        self.assertEqual(apps[1], {"appid": "{unknown}",
                                   "status": "error-unknownApplication"})

    def test_full_and_xz_pipelines_deliver_the_signed_package(self):
        pipelines = {p["pipeline_id"]: p["operations"] for p in
                     Check(self.server, {APP: "1.0"}).app()["updatecheck"][
                         "pipelines"]}
        # The patch file does not exist yet, so only these two are offered.
        self.assertEqual(list(pipelines), ["xz", "full"])
        full = self.packages("2.0")["full"]
        install = {"type": "crx3", "in": {"sha256": full["sha256"]},
                   "path": "setup.exe", "arguments": "--do-it"}

        download, crx3_op = pipelines["full"]
        self.assertEqual(crx3_op, install)
        package = self.download(download)
        self.assertEqual(len(package), download["size"])
        self.assertEqual(hashlib.sha256(package).hexdigest(),
                         download["out"]["sha256"])
        self.assertEqual(download["out"]["sha256"], full["sha256"])
        package_id, keys = crx3.verify_crx(package)
        self.assertEqual(package_id, self.server.info["publisher_crx_id"])
        self.assertEqual([hashlib.sha256(k).hexdigest() for k in keys],
                         [self.server.info["publisher_key_sha256"]])
        archive = zipfile.ZipFile(io.BytesIO(package[12 + int.from_bytes(
            package[8:12], "little"):]))
        self.assertEqual(archive.read("setup.exe"), b"version two" * 1000)

        download, xz, crx3_op = pipelines["xz"]
        self.assertEqual((xz, crx3_op), ({"type": "xz"}, install))
        compressed = self.download(download)
        self.assertEqual(hashlib.sha256(compressed).hexdigest(),
                         download["out"]["sha256"])
        self.assertEqual(lzma.decompress(compressed), package)

    def test_patch_pipeline_appears_once_its_file_exists(self):
        with open(self.patch_path, "wb") as f:
            f.write(b"patch bytes from the test")
        try:
            first = Check(self.server, {APP: "1.0"}).app()["updatecheck"][
                "pipelines"][0]
        finally:
            os.remove(self.patch_path)
        self.assertEqual(first["pipeline_id"], "zucc")
        download, patch, install = first["operations"]
        self.assertEqual(patch, {
            "type": "zucc",
            "previous": {"sha256": self.packages("1.0")["full"]["sha256"]},
            "out": {"sha256": self.packages("2.0")["full"]["sha256"]}})
        self.assertEqual(install["type"], "crx3")
        self.assertEqual(self.download(download), b"patch bytes from the test")

    def test_every_request_is_recorded(self):
        check = Check(self.server, {APP: "1.0"})
        ping = json.dumps({"request": {"apps": [{
            "appid": APP, "version": "2.0",
            "events": [{"eventtype": 3, "eventresult": 1}]}]}})
        status, headers, body = self.server.fetch("POST", "/update", ping)
        # A ping is answered, unsigned.
        self.assertEqual(status, 200)
        self.assertNotIn("X-Cup-Server-Proof", headers)
        self.assertEqual(json.loads(body[4:])["response"]["apps"],
                         [{"appid": APP, "status": "ok"}])

        recorded = self.server.requests()[-2:]
        self.assertEqual([r["kind"] for r in recorded], ["update", "ping"])
        self.assertEqual(recorded[0]["body"], check.body.decode())
        self.assertTrue(recorded[0]["cup2hreq_matches_body"])
        self.assertIn("cup2key=" + check.cup2key, recorded[0]["query"])
        self.assertEqual(json.loads(recorded[1]["body"]), json.loads(ping))
        with open(self.server.info["requests_log"]) as f:
            logged = [json.loads(line) for line in f]
        self.assertEqual(logged[-2:], recorded)

    def test_telemetry_upload_records_the_cookie_it_was_given(self):
        # Cookies are numbered across clients: only the record tells a
        # client's own.
        given = []
        for query in ("?cooldown_ms=300", "?cookie=none"):
            status, headers, body = self.server.fetch(
                "POST", "/staging/log/" + query, b"\x08\x01")
            self.assertEqual(status, 200)
            given.append(headers.get("Set-Cookie"))
            record = self.server.requests()[-1]
            self.assertEqual(record["kind"], "log")
            self.assertEqual(record["body_base64"], "CAE=")
            self.assertEqual(record.get("set_cookie"), given[-1])
        self.assertRegex(given[0], r"^NID=cookie-\d+; expires=")
        self.assertIsNone(given[1])

    def test_hostile_responses(self):
        genuine = self.server.cup_key
        # Freezing keeps the last genuine answer, given before the switch.
        first = Check(self.server, {APP: "1.0"})
        self.server.behave("freeze")
        for _ in range(2):
            check = Check(self.server, {APP: "1.0"})
            self.assertEqual((check.response, check.proof),
                             (first.response, first.proof))
            self.assertFalse(check.verifies(genuine))

        self.server.behave("rollback")
        check = Check(self.server, {APP: "1.0"})
        self.assertEqual(check.app()["updatecheck"]["nextversion"], "0.0.0.1")
        self.assertFalse(check.verifies(genuine))

        self.server.behave("replay")
        earlier = Check(self.server, {APP: "1.0"})
        later = Check(self.server, {APP: "1.0"})
        self.assertFalse(later.verifies(genuine))
        # What it got is the genuine answer to the check before it.
        earlier.response, earlier.proof = later.response, later.proof
        self.assertTrue(earlier.verifies(genuine))

        self.server.behave("tamper_body")
        check = Check(self.server, {APP: "1.0"})
        self.assertTrue(check.document()["tampered"])
        self.assertFalse(check.verifies(genuine))

        self.server.behave("tamper_proof")
        check = Check(self.server, {APP: "1.0"})
        signature, _, seen_hash = check.proof.partition(":")
        # Still well formed, for the right request: only the signature is bad.
        bytes.fromhex(signature)
        self.assertEqual(seen_hash, check.request_hash.hex())
        self.assertEqual(check.app()["updatecheck"]["nextversion"], "2.0")
        self.assertFalse(check.verifies(genuine))

    def test_hostile_packages(self):
        full = self.packages("2.0")["full"]
        with open(full["path"], "rb") as f:
            genuine = f.read()

        self.server.behave("hash_mismatch")
        (download, _), = [p["operations"] for p in Check(
            self.server, {APP: "1.0"}).app()["updatecheck"]["pipelines"]
            if p["pipeline_id"] == "full"]
        served = self.download(download)
        self.assertEqual(download["out"]["sha256"], full["sha256"])
        self.assertEqual(len(served), len(genuine))
        self.assertNotEqual(served, genuine)

        self.server.behave("larger_than_announced", extra=100)
        served = self.download(download)
        self.assertEqual(download["size"], len(genuine))
        self.assertEqual(served, genuine + b"\0" * 100)

        self.server.behave("wrong_key")
        (pipeline,) = Check(self.server, {APP: "1.0"}).app()["updatecheck"][
            "pipelines"]
        download, install = pipeline["operations"]
        served = self.download(download)
        self.assertEqual(hashlib.sha256(served).hexdigest(),
                         install["in"]["sha256"])
        self.assertEqual(len(served), download["size"])
        _, keys = crx3.verify_crx(served)
        self.assertEqual([hashlib.sha256(k).hexdigest() for k in keys],
                         [self.server.info["other_key_sha256"]])

    def test_transport_behaviours(self):
        self.server.behave("retry_after", status=503, seconds=60)
        check = Check(self.server, {APP: "1.0"})
        self.assertEqual((check.status, check.headers["X-Retry-After"]),
                         (503, "60"))
        # Pings are not in the default targets.
        status, _, _ = self.server.fetch(
            "POST", "/update", json.dumps({"request": {"apps": []}}))
        self.assertEqual(status, 200)

        self.server.behave("redirect", status=307)
        check = Check(self.server, {APP: "1.0"})
        self.assertEqual(check.status, 307)
        location = urllib.parse.urlsplit(check.headers["Location"])
        self.assertEqual(location.path, "/redirected/update")
        followed = Check(self.server, {APP: "1.0"}, path=location.path)
        self.assertEqual(followed.status, 200)
        self.assertTrue(followed.verifies(self.server.cup_key))

        self.server.behave("endless_body")
        connection = self.server.connect()
        connection.request("GET", "/download/app0-2.0.crx")
        response = connection.getresponse()
        self.assertIsNone(response.length)
        self.assertEqual(len(response.read(8 << 20)), 8 << 20)
        connection.close()

        self.server.behave("slow_body", interval=0.1)
        connection = self.server.connect()
        connection.request("GET", "/download/app0-2.0.crx")
        started = time.monotonic()
        response = connection.getresponse()
        self.assertEqual(response.length, self.packages("2.0")["full"]["size"])
        self.assertEqual(response.read(6), b"Cr24\x03\0")
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        connection.close()

        # A faster drip: "chunk" bytes at a time.
        self.server.behave("slow_body", interval=0.1, chunk=4)
        connection = self.server.connect()
        connection.request("GET", "/download/app0-2.0.crx")
        started = time.monotonic()
        response = connection.getresponse()
        self.assertEqual(response.read(8), b"Cr24\x03\0\0\0")
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 0.08)
        self.assertLess(elapsed, 0.45)
        connection.close()

    def test_failures_that_last_a_given_number_of_requests(self):
        # One failed download, then the server is itself again; checks are
        # outside the targets and never count.
        self.server.behave("error_status", status=502, targets=["download"],
                           times=1)
        self.assertEqual(Check(self.server, {APP: "1.0"}).status, 200)
        path = "/download/app0-2.0.crx"
        self.assertEqual(self.server.fetch("GET", path)[0], 502)
        self.assertEqual(self.server.fetch("GET", path)[0], 200)

        self.server.behave("drop", times=2)
        for _ in range(2):
            with self.assertRaises((http.client.RemoteDisconnected,
                                    ConnectionError)):
                self.server.fetch("GET", path)
        self.assertEqual(self.server.fetch("GET", path)[0], 200)


class GivenKeysAndTlsTest(unittest.TestCase):
    def test_https_with_the_given_keys(self):
        with tempfile.TemporaryDirectory() as root:
            def write_key(name, key):
                path = os.path.join(root, name)
                with open(path, "wb") as f:
                    f.write(key.private_bytes(
                        serialization.Encoding.PEM,
                        serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption()))
                return path
            cup_key, publisher_key, tls_key = (crx3.new_key() for _ in "123")
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                 "127.0.0.1")])
            now = datetime.datetime.now(datetime.timezone.utc)
            certificate = (
                x509.CertificateBuilder().subject_name(name).issuer_name(name)
                .public_key(tls_key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName(
                    [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                    critical=False)
                .sign(tls_key, hashes.SHA256()))
            cert_path = os.path.join(root, "cert.pem")
            with open(cert_path, "wb") as f:
                f.write(certificate.public_bytes(serialization.Encoding.PEM))
            payload = os.path.join(root, "payload.zip")
            archive = crx3.zip_files({"a.txt": b"a"})
            with open(payload, "wb") as f:
                f.write(archive)

            server = Server(
                root, {"apps": {APP: {"releases": [
                    {"version": "3", "zip": payload}]}}},
                "--cup-key", write_key("cup.pem", cup_key),
                "--cup-key-version", "7",
                "--publisher-key", write_key("publisher.pem", publisher_key),
                "--tls-cert", cert_path,
                "--tls-key", write_key("tls.pem", tls_key))
            try:
                server.context = ssl.create_default_context(cafile=cert_path)
                self.assertTrue(server.info["url"].startswith("https://"))
                self.assertEqual(server.info["cup_key_version"], 7)
                check = Check(server, {APP: "2"})
                self.assertTrue(check.verifies(cup_key.public_key()))
                (pipeline,) = check.app()["updatecheck"]["pipelines"]
                package = self.download(server, pipeline["operations"][0])
                self.assertEqual(crx3.verify_crx(package)[0], crx3.crx_id(
                    crx3.public_key_der(publisher_key)))
                self.assertTrue(package.endswith(archive))
            finally:
                server.stop()

    def test_a_second_listener_over_https(self):
        # Both listeners share one state; an answer's download URLs name
        # the listener its check came in on, and its root verifies it.
        with tempfile.TemporaryDirectory() as root:
            server = Server(root, {"apps": {APP: {"releases": [
                {"version": "3", "files": {}}]}}}, "--https")
            try:
                secure = server.info["https"]
                root_der = base64.b64decode(secure["root_der"])
                self.assertTrue(secure["url"].startswith("https://127.0.0.1:"))
                self.assertEqual(secure["update_url"], secure["url"] + "update")
                for url, context in (
                        (server.info["url"], None),
                        (secure["url"], ssl.create_default_context(
                            cadata=ssl.DER_cert_to_PEM_cert(root_der)))):
                    server.info["url"], server.context = url, context
                    check = Check(server, {APP: "2"})
                    self.assertTrue(check.verifies(server.cup_key))
                    (pipeline,) = check.app()["updatecheck"]["pipelines"]
                    download = pipeline["operations"][0]["urls"][0]["url"]
                    self.assertTrue(download.startswith(url), download)
                    self.assertEqual(
                        len(self.download(server, pipeline["operations"][0])),
                        pipeline["operations"][0]["size"])
                self.assertEqual(
                    [(entry["kind"], entry["secure"])
                     for entry in server.requests()],
                    [("update", False), ("download", False),
                     ("update", True), ("download", True)])
            finally:
                server.stop()

    def download(self, server, operation):
        status, _, body = server.fetch(
            "GET", urllib.parse.urlsplit(operation["urls"][0]["url"]).path)
        self.assertEqual(status, 200)
        return body


class ExitWithTest(unittest.TestCase):
    def test_ends_once_its_owner_has_gone(self):
        # The owner is killed outright, as a test's time-out kills a
        # harness; it stays a zombie until reaped, which counts as gone.
        # Until then the server keeps serving.
        with tempfile.TemporaryDirectory() as root:
            owner = subprocess.Popen(["sleep", "60"])
            server = Server(root, {"apps": {}}, "--exit-with", str(owner.pid))
            try:
                time.sleep(1.5)
                self.assertIsNone(server.process.poll())
                self.assertEqual(server.fetch("GET", "/control/requests")[0],
                                 200)
                owner.kill()
                started = time.monotonic()
                self.assertEqual(server.process.wait(10), 0)
                self.assertLess(time.monotonic() - started, 5)
            finally:
                owner.kill()
                owner.wait()
                if server.process.poll() is None:
                    server.stop()
                else:
                    server.process.stdout.close()
                    server.process.stderr.close()


@unittest.skipUnless(os.environ.get("NORV_CRX_CHECK"),
                     "runs the updater's verifier under Wine (ctest sets it)")
class CrxCheckTest(unittest.TestCase):
    def test_updater_verifier_agrees(self):
        with tempfile.TemporaryDirectory() as root:
            payload = os.path.join(root, "setup.exe")
            with open(payload, "wb") as f:
                f.write(os.urandom(100000))
            server = Server(root, {"apps": {APP: {"releases": [
                {"version": "1", "files": {"setup.exe": payload}}]}}})
            server.stop()
            info = server.info
            packages = info["apps"][APP]["1"]
            tampered = os.path.join(root, "tampered.crx")
            with open(packages["full"]["path"], "rb") as f:
                data = f.read()
            with open(tampered, "wb") as f:
                f.write(data[:-1] + bytes([data[-1] ^ 1]))

            full, other = packages["full"]["path"], packages["other_key"]["path"]
            publisher = info["publisher_key_sha256"]
            # (package, format, required key hash, result): 0 ok, 7 a proof
            # that does not verify, 8 a proof missing.
            cases = [(full, 1, publisher, 0),
                     (full, 2, "-", 8),  # the test key is no publisher key
                     (other, 0, "-", 0),
                     (other, 1, "-", 8),
                     (other, 0, publisher, 8),
                     (tampered, 0, "-", 7)]
            command = [os.environ["NORV_WINE_RUN"], os.environ["NORV_WINRUN"],
                       os.environ["NORV_CRX_CHECK"], publisher]
            for path, format, required, _ in cases:
                command += ["Z:" + path.replace("/", "\\"), str(format),
                            required]
            run = subprocess.run(command, capture_output=True, text=True,
                                 timeout=240)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.split(),
                             [str(case[3]) for case in cases])


if __name__ == "__main__":
    unittest.main()
