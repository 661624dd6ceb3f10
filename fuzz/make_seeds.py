#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ (run again after editing).

Seeds are small real inputs: the shapes the control plane, cPanel backups
and host tools produce, as the unit tests use them. Targets that split
their input with FuzzedDataProvider take fields ended by a backslash and a
space; their last bytes feed the numeric choices.
"""
import base64
import io
import json
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\\ "


def b(text):
    return text.encode() if isinstance(text, str) else text


def fields(*parts):
    return SEP.join(b(p) for p in parts)


def tar_bytes(entries, fmt=tarfile.GNU_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            elif kind == "file":
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                tar.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = data
                tar.addfile(info)
    # Without the padding to a full tar record: the end marker is enough.
    data = out.getvalue().rstrip(b"\0")
    return data + b"\0" * (-len(data) % 512 + 1024)


def command(name, payload):
    return "quillmere-agent capability %s --payload %s" % (
        name, base64.urlsafe_b64encode(json.dumps(payload).encode()).decode().rstrip("="))


SEEDS = {
    "task_envelope": {
        "task": '{"task":{"id":"t-1","serverId":"s-1","intentName":"site.create","commands":["uptime","df -h"],"riskLevel":2,"status":"claimed"}}',
        "null": '{"task":null}',
        "trailing": '{"TASK":{"id":"t 1","commands":["uptime"],"x":1}} {"ignored":true}',
        "capability": json.dumps({"task": {"id": "t-2", "commands": [command("add_dns_record", {"recordId": "r1", "siteId": "s1"})]}}),
    },
    "json_reader": {
        "record": '{"name":"joe","count":3,"small":-2,"ratio":1.5,"flag":true,"list":["a","b"],"map":{"K":"v"},"nested":{"x":"y"}}',
        "case": '{"NAME":"x","Count":7,"list":null}',
        "wrongtype": '{"count":1.0,"flag":"yes"}',
        "first": '[1,2,3] trailing',
        "unicode": '{"name":"caf\\u00e9 \\ud83d\\ude00"}',
    },
    "capability_command": {
        "dns": command("add_dns_record", {"recordId": "rec-1", "siteId": "site-1", "type": "A", "value": "203.0.113.7", "ttl": 300}),
        "dns_delete": command("delete_dns_record", {"recordId": "rec-1"}),
        "create_site": command("create_site", {"domain": "example.com", "runtime": "php"}),
        "plain": "uptime",
        "allowlisted": "systemctl status nginx --no-pager",
        "self_update": "quillmere-agent self-update",
    },
    "capability_payload": {
        "dns": json.dumps({"recordId": "rec-1", "siteId": "site-1", "type": "MX", "value": "10 mail.example.com.", "ttl": 3600}).encode() + b"\x00",
        "site": json.dumps({"domain": "Example.COM", "runtime": "node", "sshUser": "Joe.Doe", "env": {"A": "1"}, "includes": ["sites"]}).encode() + b"\x02",
        "backup": json.dumps({"hostname": "shop.example.org", "backupConfig": {"folderId": "x"}, "dryRun": True, "quotaGb": 5}).encode() + b"\x01",
    },
    "flags": {
        "url": "-url=https://plane.example\n-token\nsecret-token\n-once",
        "poll": "--poll-seconds=30\n-once=false",
        "help": "-help",
        "bad": "-poll-seconds\nabc",
        "stop": "-url\nhttps://x.example/\n--\n-token=x",
    },
    "path": {
        "site": fields("/var/www/quillmere/example.com", "/var/www/quillmere/example.com/public/../.env"),
        "relative": fields("releases", "releases/./a/../../b"),
        "root": fields("/", "//etc///passwd/"),
        "dots": fields("/srv/a", "/srv/ab/../a/x"),
    },
    "base64": {
        "json": base64.urlsafe_b64encode(b'{"domain":"example.com"}').decode().rstrip("="),
        "lines": "eyJk\nb21h\r\naW4iOiJ4In0",
        "padded": "YQ==",
        "bad": "ab+/",
    },
    "domain": {
        "plain": "example.com",
        "url": "https://Shop.Example.ORG/path?x=1",
        "spaces": "  WWW.example.co.uk  ",
        "bad": "../../etc",
        "idn": "xn--bcher-kva.example",
    },
    "site_path": {
        "index": fields("index.html", "old.html", "<h1>hello</h1>"),
        "nested": fields("assets/css/site.css", "assets", "body{}"),
        "escape": fields("../../outside/x", "out/secret.txt", "x"),
        "link": fields("out/new.txt", "secret-link", "y"),
        "inner": fields("inner/readme.txt", "docs/up/private.txt", "z"),
    },
    "site_user": {
        "user": fields("Joe.Doe", "", "example.com"),
        "domain": fields("", "", "shop.example.org"),
        "digits": fields("", "123site", "x.example"),
        "long": fields("a" * 40, "", ""),
    },
    "mail_maps": {
        "alias": fields("info@example.com", "joe@example.com, ann@example.org", "example.com",
                        "info@example.com old@example.com\nsales@example.com sales@example.com\n") + b"\x00",
        "users": fields("joe@example.com", "{SHA256}abc:5000:5000::/var/vmail/example.com/joe::userdb_mail=maildir:/var/vmail/example.com/joe", "example.com",
                        "joe@example.com:{SHA256}old\n") + b"\x01",
        "catchall": fields("a@b.example", "x@b.example", "b.example", "/.+/ OK\n/^c\\.example$/ OK\n") + b"\x00",
    },
    "mail_alias": {
        "list": fields("Info@Example.com", "joe@example.com, ann@example.org;bob@example.net"),
        "dups": fields("sales@example.com", "A@x.example a@x.example"),
        "bad": fields("@example.com", "not an address"),
        "many": fields("x@example.com", " ".join("u%d@example.com" % i for i in range(11))),
    },
    "mail_queue": {
        "listing": ("-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
                    "4F2A71C0E3*    1234 Tue Dec 15 10:00:00  joe@example.com\n"
                    "                                         ann@example.org\n\n"
                    "5B3C82D1F4!    2048 Tue Dec 15 10:05:00  bob@example.com\n"
                    "(connect to mx.example.org[203.0.113.9]:25: Connection timed out)\n"
                    "                                         carl@example.org\n\n"
                    "-- 3 Kbytes in 2 Requests.\n"),
        "empty": "Mail queue is empty\n",
        "id": " 4f2a71c0e3 ",
        "log": ("Dec 15 10:00:00 mx postfix/smtpd[1]: warning: unknown[203.0.113.5]: SASL LOGIN authentication failed\n"
                "Dec 15 10:00:01 mx postfix/smtpd[1]: NOQUEUE: reject: RCPT from unknown[203.0.113.5]: 554 5.7.1\n"),
    },
    "zone_file": {
        "zone": ("$TTL 14400\n; a comment\n"
                 "example.com. 86400 IN SOA ns1.example.com. admin.example.com. (\n"
                 "  2024010101 3600 1800 1209600 86400 )\n"
                 "example.com. 14400 IN A 203.0.113.7\n"
                 "example.com. 14400 MX 0 mail.example.com.\n"
                 "example.com. 14400 IN TXT \"v=spf1 +a +mx ~all\"\n"
                 "7.113.0.203.in-addr.arpa. IN PTR example.com.\n"),
        "short": "www 300 in cname example.com.\nexample.com. ns ns1.example.com.",
    },
    "wp_config": {
        "config": ("<?php\ndefine( 'DB_NAME', 'joe_wp' );\ndefine('DB_USER',\"joe_user\");\n"
                   "define( 'DB_PASSWORD', 'Joe\\'s-Cake\\\\' );\ndefine(\"DB_HOST\", \"localhost\");\n"
                   "define('DB_COLLATE', '');\ndefine('WP_DEBUG', false);\n"),
        "escapes": "define('AUTH_KEY', \"say \\\"hi\\\" \\\\ \\n\");\n",
    },
    "cpanel_domain": {
        "userdata": fields("cpmove-joe.tar.gz", "", "user: joe\nmain_domain: Example.COM\n"),
        "quoted": fields("backup-5.1.2024_joe.tar.gz", "", "  MAIN_DOMAIN='shop.example.org'  "),
        "cpuser": fields("Backup Joe-TAR-GZ", " Shop.Example.org ", "DNS=bad_domain\ndomain: \"good.example\""),
        "dots": fields("..-tar-gz", "", "maindomain: example.com"),
    },
    "ldd_output": {
        "bash": ("\tlinux-vdso.so.1 (0x00007fb9284e1000)\n"
                 "\tlibtinfo.so.6 => /lib/x86_64-linux-gnu/libtinfo.so.6 (0x00007fb92835b000)\n"
                 "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007fb928179000)\n"
                 "\t/lib64/ld-linux-x86-64.so.2 (0x00007fb9284e3000)\n"),
        "missing": "\tlibmissing.so => not found\n",
        "static": "\tnot a dynamic executable\n",
    },
    "release_manifest": {
        "manifest": json.dumps({"version": "0.4.0", "publicKeyUrl": "/releases/quillmere-agent/release-public.pem",
                                "artifacts": [{"os": "linux", "arch": "arm64", "url": "/a/arm64", "signatureUrl": "/a/arm64.sig", "sha256": "11"},
                                              {"os": "linux", "arch": "amd64", "url": "/releases/quillmere-agent/0.4.0/linux-amd64",
                                               "signatureUrl": "/releases/quillmere-agent/0.4.0/linux-amd64.sig", "sha256": "ab" * 32}]}),
        "elsewhere": json.dumps({"artifacts": [{"os": "linux", "arch": "amd64", "url": "@other.example/x", "signatureUrl": ":9999/x.sig"}]}),
        "nulls": '{"version": null, "artifacts": null}',
    },
    "deploy_rules": {
        "archive": "/var/lib/quillmere/deployments/site-1/release.tar.gz",
        "escape": "/var/lib/quillmere/deployments/../../../etc/shadow",
        "start": "node server.js --port 3000",
        "background": "nohup gunicorn app:app &",
        "id": "Deploy 2024-01-01 #7",
    },
}

ARCHIVES = {
    # First byte: 0 plain tar, 1 gzip made in memory, 2 raw bytes as .tar.gz; 0x80 keeps owners.
    "site": (1, tar_bytes([("app", "dir", None), ("app/index.html", "file", b"<h1>hi</h1>\n"),
                           ("app/package.json", "file", b'{"name":"app"}\n')])),
    "links": (0, tar_bytes([("a", "dir", None), ("a/link", "symlink", "/etc/passwd"),
                            ("a/f", "file", b"x"), ("a/hard", "hardlink", "a/f")])),
    "escape": (0, tar_bytes([("../evil", "file", b"x"), ("/abs/file", "file", b"y"), ("ok/./x", "file", b"z")])),
    "pax": (0x80, tar_bytes([("long/" + "d" * 120 + "/file.txt", "file", b"pax")], tarfile.PAX_FORMAT)),
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b(data))
    folder = os.path.join(HERE, "corpus", "archive_extract")
    os.makedirs(folder, exist_ok=True)
    for name, (form, data) in ARCHIVES.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([form]) + data)


if __name__ == "__main__":
    main()
