#!/usr/bin/python3
"""Test fixtures for the updater, independent of the code under test.

  keygen DIR            a minisign key pair in DIR; prints the public key as
                        base64 of its two-line file
  sign DIR FILE COMMENT prints base64 of the four-line minisign signature of
                        FILE, prehashed ("ED"), with COMMENT as trusted comment
  pack SPEC OUT         writes the gzip-compressed tar archive that the JSON
                        list SPEC describes (entries may be hostile)
  ca DIR                a test certificate authority and a certificate for
                        "localhost" signed by it (ca.pem, cert.pem, key.pem)
  serve DIR             an HTTPS server on 127.0.0.1 with DIR's certificate;
                        prints its port, then answers from DIR/routes.json,
                        read at every request (mode "stall": never answers;
                        "trickle": sends the body 100 bytes every 50 ms;
                        "hold": N sends the first N bytes of the body, then
                        waits until the route no longer holds); logs each
                        request's path to requests.log, and with its Unix
                        time in milliseconds to request-times.log
  proxy DIR             an HTTP proxy on 127.0.0.1 that opens CONNECT
                        tunnels to this machine's loopback only; prints its
                        port, logs each request line and its
                        Proxy-Authorization (or "-") to DIR/proxy.log, and
                        refuses credentials other than "user:p@ss" with 407
"""
import base64
import datetime
import gzip
import hashlib
import http.server
import io
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import tarfile
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID


def keygen(directory):
    key = ed25519.Ed25519PrivateKey.generate()
    key_id = os.urandom(8)
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    with open(os.path.join(directory, "secret"), "wb") as f:
        f.write(key_id + seed)
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    text = "untrusted comment: minisign public key %s\n%s\n" % (
        key_id[::-1].hex().upper(), base64.b64encode(b"Ed" + key_id + public).decode())
    print(base64.b64encode(text.encode()).decode())


def sign(directory, path, comment):
    with open(os.path.join(directory, "secret"), "rb") as f:
        raw = f.read()
    key_id, key = raw[:8], ed25519.Ed25519PrivateKey.from_private_bytes(raw[8:])
    with open(path, "rb") as f:
        digest = hashlib.blake2b(f.read(), digest_size=64).digest()
    signature = key.sign(digest)
    global_signature = key.sign(signature + comment.encode())
    text = "untrusted comment: signature from test key\n%s\ntrusted comment: %s\n%s\n" % (
        base64.b64encode(b"ED" + key_id + signature).decode(), comment,
        base64.b64encode(global_signature).decode())
    print(base64.b64encode(text.encode()).decode())


def pack(spec_path, out):
    with open(spec_path) as f:
        spec = json.load(f)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for entry in spec:
            info = tarfile.TarInfo(entry["name"])
            info.mode = entry.get("mode", 0o644)
            kind = entry.get("type", "file")
            data = entry.get("data", "").encode()
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = entry.get("mode", 0o755)
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, entry["target"]
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, entry["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if kind == "file" else None)
    with open(out, "wb") as f:
        f.write(gzip.compress(buffer.getvalue()))


def ca(directory):
    now = datetime.datetime.utcnow()
    def make(subject, issuer, key, issuer_key, is_ca):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=2))
                   .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True))
        if not is_ca:
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Veltora test CA")])
    ca_cert = make(ca_name, ca_name, ca_key, ca_key, True)
    key = ec.generate_private_key(ec.SECP256R1())
    cert = make(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]), ca_name, key, ca_key, False)
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca_cert.public_bytes(pem))
    with open(os.path.join(directory, "cert.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
    with open(os.path.join(directory, "key.pem"), "wb") as f:
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


def route_of(directory, path):
    # The tests rewrite the file in place while requests are being answered:
    # a read in the middle of a write sees it empty or cut short, and the
    # whole text follows a moment later.
    for _ in range(200):
        try:
            with open(os.path.join(directory, "routes.json")) as f:
                return json.load(f).get(path)
        except json.JSONDecodeError:
            time.sleep(0.01)
    raise RuntimeError("routes.json stays unreadable")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."

    def log_message(self, *args):
        pass

    def hold(self):
        """Keeps the body's rest back while the test looks at a download in
        progress; the test lets it go by routing the path without "hold"
        (or after a minute)."""
        for _ in range(1200):
            current = route_of(self.directory, self.path)
            if current is None or "hold" not in current:
                return
            time.sleep(0.05)

    def do_GET(self):
        with open(os.path.join(self.directory, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        with open(os.path.join(self.directory, "request-times.log"), "a") as f:
            f.write("%d %s\n" % (time.time() * 1000, self.path))
        route = route_of(self.directory, self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "file" in route:
            with open(os.path.join(self.directory, route["file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        mode = route.get("mode", "length")
        hold = route.get("hold", len(body))
        if mode == "stall":
            time.sleep(3600)
            return
        self.send_response(route.get("status", 200))
        if mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            cuts = sorted(set(range(0, len(body), 1000)) | ({hold} if 0 < hold < len(body) else set()))
            for start, end in zip(cuts, cuts[1:] + [len(body)]):
                self.wfile.write(b"%x\r\n%s\r\n" % (end - start, body[start:end]))
                self.wfile.flush()
                if end == hold < len(body):
                    self.hold()
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "trickle":
            try:
                for start in range(0, len(body), 100):
                    self.wfile.write(body[start:start + 100])
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass  # the client gave up
            self.close_connection = True
            return
        if mode == "truncate":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body[:hold])
        self.wfile.flush()
        if hold < len(body):
            self.hold()
        self.wfile.write(body[hold:])


def serve(directory):
    Handler.directory = directory
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


class ProxyHandler(socketserver.StreamRequestHandler):
    directory = "."

    def handle(self):
        head = []
        while True:
            line = self.rfile.readline(8192)
            if line in (b"\r\n", b"\n", b""):
                break
            head.append(line.decode("latin-1").rstrip("\r\n"))
        if not head:
            return
        method, target = (head[0].split(" ") + ["", ""])[:2]
        auth = next((h.split(":", 1)[1].strip() for h in head[1:] if h.lower().startswith("proxy-authorization:")), "-")
        with open(os.path.join(self.directory, "proxy.log"), "a") as f:
            f.write("%s %s\n" % (head[0], auth))
        host, _, port = target.rpartition(":")
        if auth not in ("-", "Basic " + base64.b64encode(b"user:p@ss").decode()):
            self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
            return
        # A test proxy reaches nothing but this machine.
        if method != "CONNECT" or host not in ("localhost", "127.0.0.1") or not port.isdigit():
            self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(ends, [], [])
                for end in readable:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


def proxy(directory):
    ProxyHandler.directory = directory
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ProxyHandler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"keygen": keygen, "sign": sign, "pack": pack, "ca": ca, "serve": serve, "proxy": proxy}[command](*args)
