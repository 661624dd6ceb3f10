"""A stand-in for Google Drive's upload endpoint inside a test host: HTTPS on
127.0.0.1:443 for www.googleapis.com, with a certificate from a test CA that
only the test host's trust bundle holds. It keeps every request it gets (head
and body) and answers as the test tells it.

    drive = DriveStandIn(host)          # certificates, /etc/hosts, server up
    drive.answer(200, {"id": "f1"})     # the answer to the next requests
    drive.requests()                    # [(request line, headers, body)]
    drive.distrust() / drive.trust()    # the test CA out of / into the bundle

Run as a script inside the test host it is the server itself."""

import json
import os
import sys
from pathlib import Path

WORK = "/tmp/drive-standin"
HOST = "www.googleapis.com"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

_CERTS = f"""
set -e
mkdir -p {WORK} && cd {WORK}
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=quillmere drive test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN={HOST}" 2>/dev/null
printf 'subjectAltName=DNS:{HOST}\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
cp {BUNDLE} bundle-without-ca.crt
cat ca.pem >> {BUNDLE}
echo "127.0.0.1 {HOST}" >> /etc/hosts
"""


class DriveStandIn:
    def __init__(self, host):
        self.host = host
        host.sh(_CERTS, check=True)
        self.answer(200, {"id": "unset"})
        # The checkout may sit where the test host cannot see (its /tmp is
        # private), so the server runs from a copy inside the host.
        host.write_file(f"{WORK}/standin.py", Path(__file__).read_text())
        self.proc = host.spawn(["python3", f"{WORK}/standin.py", "serve"])
        line = self.proc.stdout.readline()  # the server says when it listens
        if line.strip() != "ready":
            raise RuntimeError(f"drive stand-in did not start: {line!r} {self.proc.stderr.read()}")

    def answer(self, status, body):
        text = body if isinstance(body, str) else json.dumps(body)
        self.host.write_file(f"{WORK}/answer.json", json.dumps({"status": status, "body": text}))

    def distrust(self):
        """The system's trust bundle as it was before the test CA joined it."""
        self.host.sh(f"cp {WORK}/bundle-without-ca.crt {BUNDLE}", check=True)

    def trust(self):
        self.host.sh(f"cp {WORK}/bundle-without-ca.crt {BUNDLE} && cat {WORK}/ca.pem >> {BUNDLE}", check=True)

    def clear(self):
        self.host.sh(f"rm -f {WORK}/request-*", check=True)

    def requests(self):
        names = sorted(self.host.sh(f"cd {WORK} && ls request-*.head 2>/dev/null").stdout.split(),
                       key=lambda n: int(n.split("-")[1].split(".")[0]))
        out = []
        for name in names:
            head = json.loads(self.host.read_file(f"{WORK}/{name}"))
            body = self.host.read_bytes(f"{WORK}/{name[:-5]}.body")
            out.append((head["line"], head["headers"], body))
        return out


def serve():
    import http.server
    import ssl

    counter = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            chunks, left = [], length
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                chunks.append(chunk)
                left -= len(chunk)
            counter[0] += 1
            base = f"{WORK}/request-{counter[0]}"
            with open(base + ".body", "wb") as f:
                f.write(b"".join(chunks))
            with open(base + ".head", "w") as f:
                json.dump({"line": self.requestline, "headers": list(self.headers.items())}, f)
            with open(f"{WORK}/answer.json") as f:
                answer = json.load(f)
            data = answer["body"].encode()
            self.send_response(answer["status"])
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(f"{WORK}/server.pem", f"{WORK}/server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__" and sys.argv[1:] == ["serve"]:
    os.umask(0o077)
    serve()
