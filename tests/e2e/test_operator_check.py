"""quillmere-agent -check against the local control plane: the token accepted,
refused, or nobody answering, a name that does not resolve, a certificate
from an authority this machine does not trust; each with its next step. The
exit status says whether the agent can run, and the token never shows."""

import hashlib
import http.server
import os
import shutil
import ssl
import subprocess
import threading
import unittest

from harness import TOKEN, PlaneTestCase, free_port, header, run_agent, write_program

ENV_FILE = "/etc/quillmere/agent.env"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class TlsPlane:
    """An HTTPS server on 127.0.0.1 whose certificate comes from a CA made
    here, which nothing on this machine trusts; it answers every request 204."""

    def __init__(self, directory):
        directory.mkdir(parents=True, exist_ok=True)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=qm check test CA", cwd=directory)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
                "-subj", "/CN=127.0.0.1", cwd=directory)
        (directory / "ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "leaf.pem", cwd=directory)

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(directory / "leaf.pem", directory / "leaf.key")
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class OperatorCheckTest(PlaneTestCase):

    def check(self, url, token, env=None, path_dirs=()):
        """-check with the settings in the environment, as a shell with them
        exported would run it."""
        return run_agent(argv=["-check"], path_dirs=path_dirs,
                         env={"QUILLMERE_URL": url, "QUILLMERE_AGENT_TOKEN": token, **(env or {})})

    def test_plane_answers(self):
        down = f"http://127.0.0.1:{free_port()}"
        if shutil.which("openssl") is None:
            self.skipTest("the openssl command is not installed")
        tls = TlsPlane(self.tmp / "tls")
        self.addCleanup(tls.stop)
        token_step = ("  next step: copy this server's agent token from the control panel into "
                      "QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env")
        cases = [
            # (name, url, token, exit status, lines, line prefixes)
            ("accepted", self.plane.url, TOKEN, 0,
             [f"url: {self.plane.url} (from environment QUILLMERE_URL)",
              "token: set (from environment QUILLMERE_AGENT_TOKEN)",
              "control plane: answers and accepts the token (one heartbeat sent, 204 No Content)",
              "result: the agent can run"], []),
            ("refused", self.plane.url, "wrong-token-7c1d", 1,
             ["control plane: answers but refuses the token (401 Unauthorized)", token_step,
              "result: the agent cannot run: the token is refused"], []),
            ("plane down", down, TOKEN, 1,
             ["result: the agent cannot run: the control plane does not answer"],
             ["control plane: no answer: no connection: ",
              "  next step: check that the control plane listens at the host and port of QUILLMERE_URL"]),
            ("name", "http://qm-check-nowhere.invalid", TOKEN, 1,
             ["result: the agent cannot run: the control plane's name does not resolve"],
             ["control plane: no answer: the name does not resolve: ",
              "  next step: check the host name in QUILLMERE_URL"]),
            ("certificate from an unknown authority", tls.url, TOKEN, 1,
             ["result: the agent cannot run: the control plane's certificate is not accepted"],
             ["control plane: TLS failed: unable to get local issuer certificate (",
              "  next step: the control plane's certificate must come from an authority this "
              "server trusts"]),
        ]
        for name, url, token, status, lines, prefixes in cases:
            with self.subTest(name):
                self.plane.reset()
                run = self.check(url, token)
                self.assertEqual(run.returncode, status, run.describe())
                shown = run.stdout.splitlines()
                for line in lines:
                    self.assertIn(line, shown, run.describe())
                for prefix in prefixes:
                    self.assertTrue(any(s.startswith(prefix) for s in shown), run.describe())
                self.assertNotIn(token, run.stdout + run.stderr)
                # The clock only matters for a certificate's dates.
                self.assertFalse([s for s in shown if "local clock" in s], run.describe())
                if status == 0:
                    self.assertFalse([s for s in shown if "next step" in s], run.describe())
        # Exactly one request per asking run, a heartbeat: nothing claimed.
        self.plane.reset()
        self.check(self.plane.url, TOKEN)
        requests = self.plane.requests()
        self.assertEqual([(r["method"], r["path"]) for r in requests],
                         [("POST", "/api/agent/heartbeat")])
        self.assertEqual(header(requests[0], "Authorization"), f"Bearer {TOKEN}")

    def test_flag_token_and_missing_settings(self):
        if os.path.exists(ENV_FILE):
            self.skipTest(f"{ENV_FILE} exists on this machine and would supply settings")
        run = run_agent(url=None, token=None, argv=["-check"])
        self.assertEqual(run.returncode, 1, run.describe())
        for line in ["url: not set (QUILLMERE_URL in /etc/quillmere/agent.env, or -url)",
                     "token: not set (QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env)",
                     "control plane: not asked (needs the url and the token)",
                     "result: the agent cannot run: no url, no token"]:
            self.assertIn(line, run.stdout.splitlines(), run.describe())
        self.assertEqual(self.plane.requests(), [])

        run = run_agent(url=None, token=None,
                        argv=["-url", self.plane.url + "/", "-token", TOKEN, "-check"])
        self.assertEqual(run.returncode, 0, run.describe())
        self.assertIn(f"url: {self.plane.url} (from flag -url)", run.stdout.splitlines())
        self.assertIn("token: set (from flag -token)", run.stdout.splitlines())
        self.assertNotIn(TOKEN, run.stdout + run.stderr)

    def test_release_key_and_programs(self):
        if shutil.which("openssl") is None:
            self.skipTest("the openssl command is not installed")
        keys = self.tmp / "keys"
        keys.mkdir()
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "private.pem",
                cwd=keys)
        openssl("pkey", "-in", "private.pem", "-pubout", "-out", "release.pem", cwd=keys)
        openssl("pkey", "-in", "private.pem", "-pubout", "-outform", "DER", "-out", "release.der", cwd=keys)
        fingerprint = hashlib.sha256((keys / "release.der").read_bytes()).hexdigest()
        key = keys / "release.pem"
        open_key = keys / "open.pem"
        shutil.copy(key, open_key)
        open_key.chmod(0o664)
        bin_dir = self.tmp / "bin"
        for program in ("nginx", "certbot"):
            write_program(bin_dir / program, "#!/bin/sh\nexit 0\n")
        shown_as = "(environment QUILLMERE_RELEASE_PUBLIC_KEY)"
        cases = [
            (str(key), f"release key: {key} {shown_as}: present, sha256 {fingerprint}"),
            (str(self.tmp / "none.pem"),
             f"release key: {self.tmp / 'none.pem'} {shown_as}: "
             "missing; self-update cannot verify releases"),
            # Whoever may write the key may sign the next agent.
            (str(open_key), f"release key: {open_key} {shown_as}: refused: read release public key: "
                            f"{open_key} is writable by group or others; self-update cannot verify "
                            "releases"),
        ]
        for path, line in cases:
            with self.subTest(path):
                run = self.check(self.plane.url, TOKEN, env={"QUILLMERE_RELEASE_PUBLIC_KEY": path},
                                 path_dirs=[bin_dir])
                # Without a usable key the agent still runs, without updates.
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertIn(line, run.stdout.splitlines(), run.describe())
                groups = {s.split(":")[0].strip(): s for s in run.stdout.splitlines()
                          if s.startswith("  ")}
                self.assertIn("nginx present", groups["sites"])
                self.assertIn("certbot present", groups["certificates"])
                self.assertEqual(set(groups), {"sites", "ssh access", "certificates", "databases",
                                               "mail", "system updates"})

    def test_self_update_setting(self):
        cases = [
            # (value in the environment, line)
            (None, "self-update: on (QUILLMERE_SELF_UPDATE not set)"),
            ("OFF", "self-update: off (QUILLMERE_SELF_UPDATE=OFF from environment QUILLMERE_SELF_UPDATE)"),
            ("yes", "self-update: on (QUILLMERE_SELF_UPDATE=yes from environment QUILLMERE_SELF_UPDATE)"),
        ]
        for value, line in cases:
            with self.subTest(value):
                env = {} if value is None else {"QUILLMERE_SELF_UPDATE": value}
                run = self.check(self.plane.url, TOKEN, env=env)
                self.assertIn(line, run.stdout.splitlines(), run.describe())


if __name__ == "__main__":
    unittest.main()
