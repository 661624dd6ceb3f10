"""Signed agent releases for self-update tests in a test host: a release key
pair made with openssl, a release (manifest, program, signature) published
where a control plane started with --releases-dir serves it, and the agent's
own program under another version."""

import hashlib
import json
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

KEY_FILE = "/etc/quillmere/release-public.pem"
ARTIFACT = "quillmere-agent-linux-amd64"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class ReleaseKeys:
    """An RSA release key pair (release.key, release.pub) in `directory`, a
    new temporary one unless given."""

    def __init__(self, directory=None):
        self.dir = Path(directory or tempfile.mkdtemp(prefix="qm-release-keys-"))
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", str(self.dir / "release.key"))
        openssl("pkey", "-in", str(self.dir / "release.key"), "-pubout",
                "-out", str(self.dir / "release.pub"))

    def sign(self, data):
        """The raw RSA PKCS#1 v1.5 SHA-256 signature of data."""
        (self.dir / "release").write_bytes(data)
        openssl("dgst", "-sha256", "-sign", str(self.dir / "release.key"),
                "-out", str(self.dir / "release.sig"), str(self.dir / "release"))
        return (self.dir / "release.sig").read_bytes()

    def public_pem(self):
        return (self.dir / "release.pub").read_bytes()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def publish_release(host, releases_dir, keys, binary, version):
    """Publishes binary as the latest release `version` under releases_dir in
    the host and puts the release public key where the agent looks for it."""
    manifest = {"version": version, "publicKeyUrl": "/releases/release-public.pem",
                "artifacts": [{"os": "linux", "arch": "amd64",
                               "url": f"/releases/quillmere-agent/{ARTIFACT}",
                               "signatureUrl": f"/releases/quillmere-agent/{ARTIFACT}.sig",
                               "sha256": hashlib.sha256(binary).hexdigest()}]}
    base = f"{releases_dir}/quillmere-agent"
    host.write_file(f"{base}/latest.json", json.dumps(manifest))
    host.write_file(f"{base}/{ARTIFACT}", binary)
    host.write_file(f"{base}/{ARTIFACT}.sig", keys.sign(binary))
    host.write_file(KEY_FILE, keys.public_pem())


def newer_version(version, step=1):
    """A version of the same length that dpkg orders after `version`: its
    digits read as one number, plus step ("0.3.36" -> "0.3.37",
    "0.3.99" -> "0.4.00")."""
    digits = re.sub(r"\D", "", version)
    raised = str(int(digits) + step).rjust(len(digits), "0")
    if len(raised) != len(digits):
        raise ValueError(f"no newer version of the length of {version!r}")
    it = iter(raised)
    return re.sub(r"\d", lambda _: next(it), version)


def with_version(program, version, new_version):
    """The agent's program reporting new_version (same length) instead of
    version everywhere: in -version, its heartbeats and its self-update."""
    old, new = version.encode(), new_version.encode()
    if len(old) != len(new) or program.count(old) != 1:
        raise ValueError(f"the program does not hold {version!r} exactly once")
    return program.replace(old, new)
