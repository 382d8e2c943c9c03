#!/usr/bin/env python3
"""A local update server for tests; never shipped.

Listens on 127.0.0.1 on a port of its own choosing and serves:
  POST /update             update checks (signed with the client update
                           protocol's ECDSA proof when the query carries
                           "cup2key") and pings (answered, never signed);
  GET  /download/NAME      the packages it built at start, and patch files;
  POST /control/behaviour  switches behaviour: a JSON object {"name": ...,
                           parameters...} (see BEHAVIOURS);
  GET  /control/requests   every request received so far, as a JSON list;
  POST /crash[/status/N]   crash uploads (multipart form): 200 with a report
                           id, or status N;
  POST /staging/log/       telemetry uploads, answered with a LogResponse
                           and a "Set-Cookie" with an "NID"; the query may
                           set "status", "cooldown_ms", "body" ("garbage"
                           for bytes that are no message) and "cookie"
                           ("none" for no cookie); its record keeps the
                           "Set-Cookie" answered ("set_cookie").
Every request but the control ones is also appended to WORKDIR/requests.jsonl.

At start it builds and signs, for every release of every app in the config,
a full CRX3 package (signed by the test publisher key), the same archive
signed by another key, and, when the release offers it, the package's
xz-compressed form. Differential payloads are not written here (patch
writers are C++ test code): a release names patch files, read when a
response is made, so a test may write them once it has the packages this
server built. When ready it writes what a test needs (port, URLs, public
keys, packages) to the info file, and prints it on one line to standard
output. It runs until it is terminated, or with --exit-with PID until
process PID has ended: a harness killed outright (a test's time-out kills
with SIGKILL) cannot stop it, and it must not outlive that harness.

  test_update_server.py --workdir DIR [--config apps.json] [--info-file F]
      [--cup-key PEM --cup-key-version N] [--publisher-key PEM]
      [--behaviour NAME-or-JSON] [--tls-cert PEM --tls-key PEM] [--https]
      [--exit-with PID]

With --https it also serves every path over HTTPS on a second port, with a
certificate for 127.0.0.1 issued by a root made at start; the info's
"https" member names that port, its URLs and the root ("root_der", Base64),
which a client must trust for as long as it talks to it. Download URLs in
an answer name the port the check came in on.

Config (JSON):
  {"apps": {"APP ID": {"releases": [
      {"version": "2.0",
       "files": {"name in archive": "local path"} | "zip": "payload.zip",
       "run": "setup.exe", "arguments": "--x",
       "patches": [{"type": "zucc" | "puff", "file": "local path",
                    "previous_sha256": hex (default: the release before)}],
       "pipelines": ["zucc", "xz", "full"]}]}}}
A check is offered the next release after the version it sends (so a
client walks 1, 2, 3 one check at a time); "noupdate" when there is none.
"""
import argparse
import base64
import datetime
import email.parser
import email.policy
import hashlib
import http.server
import ipaddress
import json
import lzma
import os
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crx3  # noqa: E402

# Behaviour names and the parameters each takes (with their defaults).
# "targets" names the requests a behaviour applies to: "update" checks,
# "download"s and "ping"s; requests outside it are served normally. With
# "times" N, the behaviour serves N of its requests, then "normal" is back.
BEHAVIOURS = {
    "normal": {},
    # An older release, in a response whose proof is signed by another key.
    "rollback": {"version": "0.0.0.1"},
    # The last update response given before the switch (or, without one,
    # the first given after it), body and proof, answers every check.
    "freeze": {},
    # Every check gets the response (body and proof) of the check before.
    "replay": {},
    # A body that never ends: headers without a length, then bytes forever.
    "endless_body": {"targets": ["update", "download"]},
    # The right body, "chunk" bytes every "interval" seconds.
    "slow_body": {"targets": ["update", "download"], "interval": 1.0,
                  "chunk": 1},
    # A member added to the response after it was signed.
    "tamper_body": {},
    # One digit of the proof's signature changed.
    "tamper_proof": {},
    # Downloads serve their file with its last byte changed.
    "hash_mismatch": {},
    # Downloads serve their file with "extra" bytes more than announced.
    "larger_than_announced": {"extra": 65536},
    # The response offers the archive validly signed by another key.
    "wrong_key": {},
    # "status" with an "X-Retry-After" of "seconds".
    "retry_after": {"targets": ["update", "download"], "status": 503,
                    "seconds": 60},
    # "status" alone: a server failing without asking for a pause.
    "error_status": {"targets": ["update", "download"], "status": 500},
    # The connection closed without an answer.
    "drop": {"targets": ["update", "download"]},
    # "status" to "location" (default: the same path under /redirected/,
    # which is served normally).
    "redirect": {"targets": ["update", "download"], "status": 302,
                 "location": ""},
}

# The protocol's day numbers count from this day.
_DAY_ZERO = datetime.date(2007, 1, 1)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def parse_version(text):
    """Dotted numbers as a tuple without trailing zeros, so that 1 and 1.0
    compare equal; anything else (such as "invalid") is ()."""
    try:
        parts = [int(part) for part in text.split(".")]
    except (AttributeError, ValueError):
        return ()
    while parts and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def make_behaviour(description):
    """A complete behaviour from a name or a {"name": ...} object."""
    if isinstance(description, str):
        description = {"name": description}
    name = description.get("name", "normal")
    if name not in BEHAVIOURS:
        raise ValueError("unknown behaviour %r" % name)
    behaviour = {"name": name, "targets": ["update", "download"]}
    behaviour.update(BEHAVIOURS[name])
    behaviour.update(description)
    return behaviour


def cup_proof(key, request_body, response_body, cup2key):
    """The server proof: hex DER signature, ":", hex request hash."""
    request_hash = hashlib.sha256(request_body).digest()
    message = hashlib.sha256(request_hash +
                             hashlib.sha256(response_body).digest() +
                             cup2key.encode()).digest()
    signature = key.sign(message, ec.ECDSA(hashes.SHA256()))
    return signature.hex() + ":" + request_hash.hex()


class Release:
    """One version of an app and the packages built for it."""

    def __init__(self, server, tag, release, previous):
        self.version = release["version"]
        self.run = release.get("run", "")
        self.arguments = release.get("arguments", "")
        self.pipelines = release.get("pipelines", ["full"])
        self.patches = {}
        for patch in release.get("patches", []):
            previous_hash = patch.get("previous_sha256")
            if previous_hash is None:
                if previous is None:
                    raise ValueError("a patch of the first release needs "
                                     "its previous_sha256")
                previous_hash = previous.packages["full"]["sha256"]
            self.patches[patch["type"]] = (patch["file"], previous_hash)
        for name in self.pipelines:
            if name not in ("full", "xz") and name not in self.patches:
                raise ValueError("release %s: no patch for pipeline %r" %
                                 (self.version, name))
        base = "%s-%s" % (tag, self.version)
        self.patch_names = {kind: "%s.%s" % (base, kind)
                            for kind in self.patches}
        if "zip" in release:
            with open(release["zip"], "rb") as f:
                archive = f.read()
        else:
            contents = {}
            for name, path in release.get("files", {}).items():
                with open(path, "rb") as f:
                    contents[name] = f.read()
            archive = crx3.zip_files(contents)
        full = crx3.build_crx(archive, [server.publisher_key])
        self.packages = {
            "full": server.add_package(base + ".crx", full),
            "other_key": server.add_package(
                base + ".other_key.crx",
                crx3.build_crx(archive, [server.other_publisher_key])),
        }
        # Compressing a big package takes a while: only when it is offered.
        if "xz" in self.pipelines:
            self.packages["xz"] = server.add_package(base + ".crx.xz",
                                                     lzma.compress(full))

    def patch(self, kind):
        """(name, bytes, previous hash) of a patch whose file exists now,
        else None."""
        path, previous_hash = self.patches[kind]
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return None
        return self.patch_names[kind], data, previous_hash


class UpdateServer:
    def __init__(self, config, workdir, cup_key, cup_key_version,
                 publisher_key, behaviour):
        self.workdir = workdir
        self.cup_key = cup_key
        self.cup_key_version = cup_key_version
        self.other_cup_key = crx3.new_key()
        self.publisher_key = publisher_key
        self.other_publisher_key = crx3.new_key()
        self.lock = threading.Lock()
        self.behaviour = make_behaviour(behaviour)
        self.requests = []
        self.update_responses = []  # (body, proof) of every check answered
        self.frozen = None
        self.crash_count = 0
        self.cookie_count = 0
        self.port = 0
        self.base_url = ""
        # The listener a request came in on names the URLs of its answer.
        self.listener = threading.local()
        self.https = None  # the HTTPS listener's facts, with --https
        self.files = {}  # download name -> bytes
        os.makedirs(os.path.join(workdir, "packages"), exist_ok=True)
        self.log_path = os.path.join(workdir, "requests.jsonl")
        self.apps = {}
        for index, (app_id, app) in enumerate(
                sorted(config.get("apps", {}).items())):
            releases = []
            for release in sorted(app["releases"],
                               key=lambda r: parse_version(r["version"])):
                releases.append(Release(self, "app%d" % index, release,
                                        releases[-1] if releases else None))
            self.apps[app_id] = releases

    def add_package(self, name, data):
        path = os.path.join(self.workdir, "packages", name)
        with open(path, "wb") as f:
            f.write(data)
        self.files[name] = data
        return {"name": name, "path": path, "sha256": sha256_hex(data),
                "size": len(data)}

    def request_base_url(self):
        return getattr(self.listener, "base_url", self.base_url)

    def url(self, name):
        return (self.request_base_url() + "download/" +
                urllib.parse.quote(name))

    def info(self):
        def public(entry):
            return {key: entry[key] for key in ("path", "sha256", "size")} | {
                "url": self.url(entry["name"])}
        publisher_der = crx3.public_key_der(self.publisher_key)
        other_der = crx3.public_key_der(self.other_publisher_key)
        cup_der = crx3.public_key_der(self.cup_key)
        facts = {
            "port": self.port,
            "url": self.base_url,
            "update_url": self.base_url + "update",
            "cup_key_version": self.cup_key_version,
            "cup_public_key": base64.b64encode(cup_der).decode(),
            "publisher_public_key": base64.b64encode(publisher_der).decode(),
            "publisher_key_sha256": sha256_hex(publisher_der),
            "publisher_crx_id": crx3.crx_id(publisher_der),
            "other_key_sha256": sha256_hex(other_der),
            "requests_log": self.log_path,
            "apps": {
                app_id: {release.version: {kind: public(entry) for kind, entry
                                           in release.packages.items()}
                         for release in releases}
                for app_id, releases in self.apps.items()},
        }
        if self.https:
            facts["https"] = self.https
        return facts

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    # Update checks and pings.

    def pipeline(self, release, name):
        """The operations of one named pipeline of a release, or None."""
        full = release.packages["full"]
        install = {"type": "crx3", "in": {"sha256": full["sha256"]},
                   "path": release.run, "arguments": release.arguments}
        if name == "full":
            download = full
        elif name == "xz":
            download = release.packages["xz"]
        else:
            patch = release.patch(name)
            if patch is None:
                return None
            patch_name, data, previous_hash = patch
            with self.lock:
                self.files[patch_name] = data
            download = {"name": patch_name, "sha256": sha256_hex(data),
                        "size": len(data)}
        operations = [{"type": "download",
                       "urls": [{"url": self.url(download["name"])}],
                       "size": download["size"],
                       "out": {"sha256": download["sha256"]}}]
        if name == "xz":
            operations.append({"type": "xz"})
        elif name != "full":
            operations.append({"type": name,
                               "previous": {"sha256": previous_hash},
                               "out": {"sha256": full["sha256"]}})
        operations.append(install)
        return {"pipeline_id": name, "operations": operations}

    def app_response(self, app, behaviour):
        app_id = app.get("appid", "")
        releases = self.apps.get(app_id)
        if releases is None:
            return {"appid": app_id, "status": "error-unknownApplication"}
        if "updatecheck" not in app:
            return {"appid": app_id, "status": "ok"}
        name = behaviour["name"]
        current = parse_version(app.get("version", ""))
        newer = [r for r in releases if parse_version(r.version) > current]
        if name == "rollback":
            offered, version = releases[0], behaviour["version"]
        elif app["updatecheck"].get("updatedisabled") or not newer:
            return {"appid": app_id, "status": "ok",
                    "updatecheck": {"status": "noupdate"}}
        else:
            offered = newer[0]
            version = offered.version
        if name == "wrong_key":
            other = offered.packages["other_key"]
            pipelines = [{"pipeline_id": "full", "operations": [
                {"type": "download", "urls": [{"url": self.url(other["name"])}],
                 "size": other["size"], "out": {"sha256": other["sha256"]}},
                {"type": "crx3", "in": {"sha256": other["sha256"]},
                 "path": offered.run, "arguments": offered.arguments}]}]
        else:
            pipelines = [p for p in (self.pipeline(offered, n)
                                     for n in offered.pipelines) if p]
        return {"appid": app_id, "status": "ok",
                "updatecheck": {"status": "ok", "nextversion": version,
                                "pipelines": pipelines}}

    def respond_update(self, body, query, behaviour, is_ping):
        """(status, headers, body) for an update check or a ping."""
        if is_ping:
            behaviour = make_behaviour("normal")
        try:
            apps = [self.app_response(app, behaviour)
                    for app in json.loads(body)["request"].get("apps", [])]
        except (ValueError, KeyError, TypeError, AttributeError):
            return 400, {}, b"malformed request"
        elapsed = (datetime.datetime.now(datetime.timezone.utc).date() -
                   _DAY_ZERO).days
        response = {"response": {
            "protocol": "4.0", "server": "test",
            "daystart": {"elapsed_days": elapsed}, "apps": apps}}
        text = (")]}'" + json.dumps(response, separators=(",", ":"))).encode()
        cup2key = query.get("cup2key", [None])[0]
        if cup2key is None:
            return 200, {}, text
        key = self.other_cup_key if behaviour["name"] == "rollback" else (
            self.cup_key)
        proof = cup_proof(key, body, text, cup2key)
        name = behaviour["name"]
        with self.lock:
            earlier = self.update_responses[-1] if self.update_responses else (
                None)
            self.update_responses.append((text, proof))
            if name != "freeze":
                self.frozen = None
            elif self.frozen is None:
                self.frozen = earlier or (text, proof)
            if name == "freeze":
                text, proof = self.frozen
            elif name == "replay" and earlier:
                text, proof = earlier
        if name == "tamper_body":
            response["response"]["tampered"] = True
            text = (")]}'" + json.dumps(response, separators=(",", ":"))).encode()
        elif name == "tamper_proof":
            flipped = "1" if proof[0] != "1" else "2"
            proof = flipped + proof[1:]
        return 200, {"X-Cup-Server-Proof": proof}, text

    def respond_download(self, name, behaviour):
        with self.lock:
            data = self.files.get(name)
        if data is None:
            return 404, {}, b"no such file"
        if behaviour["name"] == "hash_mismatch":
            data = data[:-1] + bytes([data[-1] ^ 0xFF])
        elif behaviour["name"] == "larger_than_announced":
            data = data + b"\0" * int(behaviour["extra"])
        return 200, {"Content-Type": "application/octet-stream"}, data


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestUpdateServer"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def send(self, status, headers, body, close=False):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        state = self.server.state
        state.listener.base_url = self.server.base_url
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = url.path
        if path.startswith("/control/"):
            return self.handle_control(path, body)
        if path.startswith("/crash") or path == "/staging/log/":
            return self.handle_report(path, query, body)

        redirected = path.startswith("/redirected/")
        if redirected:
            path = path[len("/redirected"):]
        if path == "/update":
            kind = "update" if "cup2key" in query else "ping"
            try:
                if kind == "ping" and any(
                        "updatecheck" in app for app in
                        json.loads(body)["request"].get("apps", [])):
                    kind = "update"
            except (ValueError, KeyError, TypeError, AttributeError):
                pass
        elif path.startswith("/download/"):
            kind = "download"
        else:
            kind = "other"
        entry = {"time": time.time(), "kind": kind, "method": self.command,
                 "secure": isinstance(self.connection, ssl.SSLSocket),
                 "path": url.path, "query": url.query,
                 "headers": dict(self.headers.items()),
                 "body": body.decode("utf-8", "replace")}
        if kind == "update" and "cup2hreq" in query:
            entry["cup2hreq_matches_body"] = (
                query["cup2hreq"][0] == sha256_hex(body))
        state.record(entry)
        if kind == "other":
            return self.send(404, {}, b"not found")

        with state.lock:
            behaviour = state.behaviour
            if not redirected and kind in behaviour["targets"] and \
                    "times" in behaviour:
                behaviour["times"] = int(behaviour["times"]) - 1
                if behaviour["times"] <= 0:
                    state.behaviour = make_behaviour("normal")
        if redirected or kind not in behaviour["targets"]:
            behaviour = make_behaviour("normal")
        name = behaviour["name"]
        if name == "error_status":
            return self.send(int(behaviour["status"]), {}, b"failed")
        if name == "drop":
            self.close_connection = True
            return
        if name == "retry_after":
            return self.send(int(behaviour["status"]),
                             {"X-Retry-After": str(behaviour["seconds"])},
                             b"try later")
        if name == "redirect":
            location = behaviour["location"] or (
                self.server.base_url + "redirected" + self.path)
            return self.send(int(behaviour["status"]), {"Location": location},
                             b"")
        if name == "endless_body":
            return self.send_endless()

        if kind == "download":
            status, headers, data = state.respond_download(
                urllib.parse.unquote(path[len("/download/"):]), behaviour)
        else:
            status, headers, data = state.respond_update(
                body, query, behaviour, kind == "ping")
        if name == "slow_body":
            return self.send_slowly(status, headers, data,
                                    float(behaviour["interval"]),
                                    max(1, int(behaviour["chunk"])))
        self.send(status, headers, data)

    def send_endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"\0" * 65536
        try:
            while True:
                self.wfile.write(chunk)
                time.sleep(0.01)
        except OSError:
            pass  # The client gave up, as it should.

    def send_slowly(self, status, headers, data, interval, chunk):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for i in range(0, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            pass

    def handle_control(self, path, body):
        state = self.server.state
        if path == "/control/requests":
            with state.lock:
                text = json.dumps(state.requests).encode()
            return self.send(200, {"Content-Type": "application/json"}, text)
        if path == "/control/behaviour" and self.command == "POST":
            try:
                behaviour = make_behaviour(json.loads(body))
            except (ValueError, TypeError, AttributeError) as error:
                return self.send(400, {}, str(error).encode())
            with state.lock:
                state.behaviour = behaviour
            return self.send(200, {"Content-Type": "application/json"},
                             json.dumps(behaviour).encode())
        self.send(404, {}, b"not found")


    def handle_report(self, path, query, body):
        """Crash and telemetry uploads; recorded like every request."""
        state = self.server.state
        entry = {"time": time.time(), "method": self.command,
                 "path": path, "query": urllib.parse.urlencode(query, True),
                 "headers": dict(self.headers.items())}
        if path.startswith("/crash"):
            entry["kind"] = "crash"
            entry["fields"], entry["files"] = parse_form(
                self.headers.get("Content-Type", ""), body)
            with state.lock:
                state.crash_count += 1
                report_id = "crash-%d" % state.crash_count
            status = 200
            if path.startswith("/crash/status/"):
                status = int(path[len("/crash/status/"):])
            state.record(entry)
            return self.send(status, {}, report_id.encode() if status == 200
                             else b"unavailable")
        entry["kind"] = "log"
        entry["body_base64"] = base64.b64encode(body).decode()

        def value(name, default):
            return query.get(name, [default])[0]
        status = int(value("status", "200"))
        if value("body", "") == "garbage":
            reply = b"\xff\xff\xff"
        else:
            reply = proto_varint_field(1, int(value("cooldown_ms", "0")))
        headers = {"Content-Type": "application/x-protobuffer"}
        if value("cookie", "") != "none":
            with state.lock:
                state.cookie_count += 1
                cookie = "cookie-%d" % state.cookie_count
            expires = datetime.datetime.now(datetime.timezone.utc) + (
                datetime.timedelta(days=1))
            headers["Set-Cookie"] = "NID=%s; expires=%s; path=/" % (
                cookie, expires.strftime("%a, %d %b %Y %H:%M:%S GMT"))
            # Cookies are numbered across every client: a client's record
            # names the one it was given.
            entry["set_cookie"] = headers["Set-Cookie"]
        state.record(entry)
        self.send(status, headers, reply)


def proto_varint_field(number, value):
    """One varint field of a protocol-buffer message; empty for 0."""
    if value == 0:
        return b""
    value &= (1 << 64) - 1
    out = bytes([number << 3])
    while True:
        byte = value & 0x7F
        value >>= 7
        out += bytes([byte | (0x80 if value else 0)])
        if not value:
            return out


def parse_form(content_type, body):
    """(fields, files) of a multipart/form-data body: text fields by name,
    and files by name as {"filename", "size", "head"} (the first 4 bytes)."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    fields, files = {}, {}
    if not message.is_multipart():
        return fields, files
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        if part.get_filename():
            files[name] = {"filename": part.get_filename(), "size": len(data),
                           "head": data[:4].decode("latin-1")}
        else:
            fields[name] = data.decode("utf-8", "replace")
    return fields, files


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Slow and endless bodies hold their threads; a test must never wait
    # for them at shutdown.
    block_on_close = False


def use_tls(server, cert_path, key_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    # The handshake happens on the connection's own thread, so a client
    # that never finishes it holds up no one else.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)


def make_certificates(workdir):
    """(root DER, leaf certificate path, leaf key path): a root made now and
    a certificate it issued for 127.0.0.1, valid for a day. Windows' chain
    engine matches the host against DNS names only, so 127.0.0.1 is one too.
    """
    now = datetime.datetime.now(datetime.timezone.utc)
    root_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    leaf_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    root_name = x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Norv tests"),
        x509.NameAttribute(NameOID.COMMON_NAME, "Test update server root")])
    root = (x509.CertificateBuilder()
            .subject_name(root_name).issuer_name(root_name)
            .public_key(root_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None),
                           critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=False, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(
                root_key.public_key()), critical=False)
            .sign(root_key, hashes.SHA256()))
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([
                x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Norv tests"),
                x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(root_name)
            .public_key(leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None),
                           critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=True, data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False,
                encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage(
                [ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.DNSName("127.0.0.1"), x509.DNSName("localhost")]),
                critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(
                    root_key.public_key()), critical=False)
            .sign(root_key, hashes.SHA256()))
    folder = os.path.join(workdir, "tls")
    os.makedirs(folder, exist_ok=True)
    cert_path = os.path.join(folder, "server.pem")
    key_path = os.path.join(folder, "server.key")
    with open(cert_path, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(leaf_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
    return root.public_bytes(serialization.Encoding.DER), cert_path, key_path


def process_start_time(pid):
    """When process `pid` started (its stat's start time), or None once it
    has ended: a zombie has ended too, and a later process given the same
    number has another start time."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            # The command name, in parentheses, may hold spaces.
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def exit_with(pid, server):
    """Shuts `server` down once process `pid` has ended."""
    started = process_start_time(pid)
    while started is not None and process_start_time(pid) == started:
        time.sleep(0.5)
    server.shutdown()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workdir", required=True,
                        help="folder for packages and the request log")
    parser.add_argument("--config", help="JSON file of apps and releases")
    parser.add_argument("--info-file",
                        help="where to write the server's facts "
                             "(default: WORKDIR/server.json)")
    parser.add_argument("--cup-key", help="PEM P-256 private key that signs "
                                          "proofs (default: made at start)")
    parser.add_argument("--cup-key-version", type=int, default=1)
    parser.add_argument("--publisher-key",
                        help="PEM P-256 private key that signs packages "
                             "(default: made at start)")
    parser.add_argument("--behaviour", default="normal",
                        help="a behaviour name or JSON object")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM key of --tls-cert")
    parser.add_argument("--https", action="store_true",
                        help="also serve HTTPS, with a root made at start")
    parser.add_argument("--exit-with", type=int, metavar="PID",
                        help="end once process PID has ended")
    args = parser.parse_args(argv)

    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    behaviour = args.behaviour
    if behaviour.startswith("{"):
        behaviour = json.loads(behaviour)
    state = UpdateServer(
        config, args.workdir,
        crx3.load_private_key(args.cup_key) if args.cup_key else
        crx3.new_key(), args.cup_key_version,
        crx3.load_private_key(args.publisher_key) if args.publisher_key else
        crx3.new_key(), behaviour)

    server = _Server(("127.0.0.1", 0), Handler)
    server.state = state
    scheme = "http"
    if args.tls_cert:
        use_tls(server, args.tls_cert, args.tls_key)
        scheme = "https"
    state.port = server.server_port
    state.base_url = server.base_url = "%s://127.0.0.1:%d/" % (scheme,
                                                               state.port)
    if args.https:
        root_der, cert_path, key_path = make_certificates(args.workdir)
        secure = _Server(("127.0.0.1", 0), Handler)
        secure.state = state
        use_tls(secure, cert_path, key_path)
        secure.base_url = "https://127.0.0.1:%d/" % secure.server_port
        state.https = {"port": secure.server_port, "url": secure.base_url,
                       "update_url": secure.base_url + "update",
                       "root_der": base64.b64encode(root_der).decode()}
        threading.Thread(target=secure.serve_forever, daemon=True).start()

    info = json.dumps(state.info())
    info_file = args.info_file or os.path.join(args.workdir, "server.json")
    with open(info_file + ".tmp", "w") as f:
        f.write(info)
    os.replace(info_file + ".tmp", info_file)
    print(info, flush=True)
    if args.exit_with:
        threading.Thread(target=exit_with, args=(args.exit_with, server),
                         daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
