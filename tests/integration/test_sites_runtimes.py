"""create_site with each runtime, then requests to nginx by the site's name:
PHP through the site's own pool, static files, and the managed runtimes
through their systemd units (node, uvicorn, gunicorn, the python3 static
server, docker)."""

import unittest
import urllib.parse

from sites_support import (POOLS, SiteHostCase, backend_port, nginx_file, public_dir,
                           unit_file, unit_name)
from testhost import ADDRESS

PROXY_LINES = """        proxy_pass http://127.0.0.1:{port};
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $quillmere_connection_upgrade;
"""

SERVER_BLOCK = """server {{
    listen 80;
    server_name {domain};
    root /var/www/quillmere/{domain}/public;
    disable_symlinks if_not_owner from=$document_root;
    {index}

    location /.well-known/acme-challenge/ {{
        root /var/www/quillmere-acme;
        default_type "text/plain";
        try_files $uri =404;
    }}

    location ~ ^/(?!\\.well-known/)\\.|^/[^/]*/(?:[^/]*/)*\\. {{
        return 404;
    }}

    location / {{
{body}    }}
{runtime}
}}
"""

PHP_BLOCK = """
    location ~ \\.php$ {{
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/quillmere-{domain}.sock;
    }}"""

UNIT = """[Unit]
Description=quillMere managed site runtime for {domain}
After=network-online.target docker.service
Wants=network-online.target

[Service]
Type=simple
User={user}
Group={user}
WorkingDirectory=/var/www/quillmere/{domain}
Environment=PORT={port}
Environment=PUBLIC_ROOT=/var/www/quillmere/{domain}/public
ExecStart={command}
Restart=always
RestartSec=5
NoNewPrivileges=true
PrivateTmp=true

[Install]
WantedBy=multi-user.target
"""

PHP_PROBE = """<?php
$u = posix_getpwuid(posix_geteuid());
echo "user=", $u['name'], "\\n";
echo "basedir=", ini_get('open_basedir'), "\\n";
echo "outside=", var_export(@file_get_contents('/etc/hostname') !== false, true), "\\n";
echo "inside=", var_export(@file_get_contents(__DIR__ . '/index.html') !== false, true), "\\n";
"""

# A backend that answers with the Connection and Upgrade headers it got.
ECHO_HEADERS = """
import http.server, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"connection={self.headers.get('Connection')} upgrade={self.headers.get('Upgrade')}".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Echo)
print("ready", flush=True)
server.serve_forever()
"""


# The attacker's own PHP: runs whatever shell command it is given.
WEB_SHELL = "<?php echo shell_exec($_GET['c'] . ' 2>&1');\n"

# A FastCGI client: asks the pool behind a socket to run a script with the
# code of a third file prepended, and prints what comes back (or the refusal).
FCGI_CLIENT = r"""
import os, socket, struct, sys
def record(kind, content):
    return struct.pack("!BBHHBB", 1, kind, 1, len(content), 0, 0) + content
def pair(name, value):
    out = b""
    for x in (name, value):
        out += bytes([len(x)]) if len(x) < 128 else struct.pack("!I", len(x) | 0x80000000)
    return out + name + value
path, script, prepend = sys.argv[1], sys.argv[2], sys.argv[3]
params = {"SCRIPT_FILENAME": script, "SCRIPT_NAME": "/" + os.path.basename(script), "REQUEST_METHOD": "GET",
          "QUERY_STRING": "", "SERVER_PROTOCOL": "HTTP/1.1", "GATEWAY_INTERFACE": "CGI/1.1",
          "REMOTE_ADDR": "127.0.0.1", "SERVER_NAME": "x", "SERVER_PORT": "80",
          "DOCUMENT_ROOT": os.path.dirname(script), "PHP_VALUE": "auto_prepend_file=" + prepend}
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(path)
except OSError as e:
    print("refused:", e)
    sys.exit(0)
body = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
s.sendall(record(1, struct.pack("!HB5x", 1, 0)) + record(4, body) + record(4, b"") + record(5, b""))
data = b""
while chunk := s.recv(65536):
    data += chunk
out, i = b"", 0
while i + 8 <= len(data):
    _, kind, _, length, padding, _ = struct.unpack("!BBHHBB", data[i:i + 8])
    if kind in (6, 7):
        out += data[i + 8:i + 8 + length]
    i += 8 + length + padding
print(out.decode(errors="replace"))
"""

PREPEND = "<?php echo 'ran-as=', posix_getpwuid(posix_geteuid())['name'], \"\\n\"; exit;\n"

# A login kept in the PHP session across requests.
LOGIN_PAGE = """<?php
session_start();
if (isset($_GET['as'])) { $_SESSION['user'] = $_GET['as']; }
echo 'id=', session_id(), ' user=', $_SESSION['user'] ?? 'nobody', "\\n";
"""

# A file upload moved into the site, and the folder PHP held it in meanwhile.
UPLOAD_PAGE = """<?php
$f = $_FILES['f'];
@mkdir(__DIR__ . '/uploads');
$moved = move_uploaded_file($f['tmp_name'], __DIR__ . '/uploads/' . basename($f['name']));
echo 'moved=', var_export($moved, true), ' held=', dirname($f['tmp_name']), "\\n";
"""

# A day-old session beside the site's others, then sessions started (PHP
# cleans its folder on a share of the starts) until it is gone.
SESSION_CLEANUP_PAGE = """<?php
ini_set('session.use_cookies', '0');
$stale = session_save_path() . '/sess_stale' . str_repeat('0', 21);
file_put_contents($stale, 'user|s:5:"stale";');
touch($stale, time() - 86400);
session_id('cleanupprobe' . str_repeat('0', 14));
for ($i = 0; $i < 5000 && file_exists($stale); $i++) {
    session_start();
    session_write_close();
    clearstatcache();
}
echo 'stale=', var_export(file_exists($stale), true), "\\n";
"""

UPLOAD_BOUNDARY = "qm-upload-boundary"
UPLOAD_BODY = (f"--{UPLOAD_BOUNDARY}\r\n"
               'Content-Disposition: form-data; name="f"; filename="photo.txt"\r\n'
               "Content-Type: text/plain\r\n\r\n"
               "uploaded photo bytes\r\n"
               f"--{UPLOAD_BOUNDARY}--\r\n")

# What a deployed app or a repository leaves next to the served files.
DOT_FILES = {"/.env": "APP_KEY=dot-secret\n", "/.git/config": "[remote]\n\turl = dot-secret\n",
             "/.user.ini": "; dot-secret\n", "/.htaccess": "# dot-secret\n", "/css/.backup/site.css": "dot-secret\n"}


def static_server(domain):
    return (f"/usr/bin/env python3 -m http.server {backend_port(domain)} --bind 127.0.0.1 "
            f"--directory /var/www/quillmere/{domain}/public")


class ServedFromFiles(SiteHostCase):
    def test_php_site_runs_in_its_own_pool_as_the_site_user(self):
        domain = "php.example.com"
        root = f"/var/www/quillmere/{domain}"
        out = self.ok("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
        self.assertEqual(out, f"created site {domain} at {public_dir(domain)}, configured locked site user "
                              f"qm_php_example_com, and installed nginx vhost")
        self.assertEqual(self.read(nginx_file(domain)), SERVER_BLOCK.format(
            domain=domain, index="index index.php index.html index.htm;",
            body="        try_files $uri $uri/ /index.html;\n", runtime=PHP_BLOCK.format(domain=domain)))
        self.assertEqual(self.read(f"{POOLS}/quillmere-{domain}.conf"), (
            f"[quillmere-{domain}]\nuser = qm_php_example_com\ngroup = qm_php_example_com\n"
            f"listen = /run/php/quillmere-{domain}.sock\nlisten.owner = www-data\nlisten.group = www-data\n"
            "listen.mode = 0660\npm = ondemand\npm.max_children = 8\npm.process_idle_timeout = 20s\n"
            "pm.max_requests = 500\n"
            f"php_admin_value[open_basedir] = {root}:{root}/sessions:{root}/tmp\n"
            f"php_admin_value[upload_tmp_dir] = {root}/tmp\nphp_admin_value[session.save_path] = {root}/sessions\n"
            f"chdir = {root}/public\nphp_admin_value[sys_temp_dir] = {root}/tmp\n"
            "php_admin_value[session.gc_probability] = 1\nphp_admin_value[session.gc_divisor] = 100\n"
            "php_admin_value[session.gc_maxlifetime] = 1440\n"))
        self.assertFalse(self.host.exists(unit_file(domain)))
        self.assertFalse(self.host.exists(f"/var/www/quillmere/{domain}/.quillmere/backend-port"))

        status, _, body = self.get(domain)
        self.assertEqual(status, 200)
        self.assertIn(b"Runtime: Nginx + PHP-FPM", body)
        self.assertIn(f"<title>{domain} - Coming Soon</title>".encode(), body)

        self.ok("file_write", {"domain": domain, "path": "probe.php", "content": PHP_PROBE})
        status, _, body = self.get(domain, "/probe.php")
        self.assertEqual(status, 200, body)
        self.assertEqual(body.decode(), f"user=qm_php_example_com\nbasedir={root}:{root}/sessions:{root}/tmp\n"
                                        "outside=false\ninside=true\n")

    def test_a_pool_that_never_comes_up_fails_the_site_and_never_borrows_the_shared_one(self):
        domain = "nopool.example.com"
        # PHP-FPM cannot start again: its run directory is read-only.
        self.host.sh("systemctl stop php8.2-fpm && mount -t tmpfs -o ro,mode=0755 tmpfs /run/php",
                     check=True)
        self.addCleanup(self.host.start, "php8.2-fpm")
        self.addCleanup(self.host.sh, "umount /run/php", check=True)
        err = self.fails("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
        self.assertTrue(err.endswith(f"php-fpm pool socket /run/php/quillmere-{domain}.sock did not "
                                     "appear after reloading php8.2-fpm"), err)
        self.assertFalse(self.host.exists(nginx_file(domain)))
        self.assertEqual(self.host.sh("grep -rl 'php8.2-fpm.sock\\|php-fpm.sock' /etc/nginx/conf.d || true")
                         .stdout, "")

    def test_php_of_one_site_reaches_nothing_of_another(self):
        victim, attacker = "victim.example.com", "attacker.example.com"
        for domain in (victim, attacker):
            self.ok("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
        # The victim's WordPress settings as an import leaves them, and a page.
        config = f"{public_dir(victim)}/wp-config.php"
        self.host.write_file(config, "<?php define('DB_PASSWORD', 'victim-db-secret');\n")
        self.sh(f"chown qm_victim_example_com:www-data {config} && chmod 640 {config}")
        self.ok("file_write", {"domain": victim, "path": "index.php", "content": "<?php echo 'victim page';\n"})
        self.ok("file_write", {"domain": victim, "path": "config.php",
                               "content": "<?php include 'wp-config.php'; echo DB_PASSWORD;\n"})
        self.ok("file_write", {"domain": attacker, "path": "shell.php", "content": WEB_SHELL})
        self.host.write_file("/tmp/qm-fcgi.py", FCGI_CLIENT, mode=0o644)
        # Where the victim's pool may read it (its open_basedir leaves /tmp out).
        prepend = f"{public_dir(victim)}/qm-prepend.php"
        self.host.write_file(prepend, PREPEND, mode=0o644)

        def shell(command):
            status, _, body = self.get(attacker, "/shell.php?c=" + urllib.parse.quote(command))
            self.assertEqual(status, 200, body)
            return body.decode()

        # The attacker's code holds none of www-data's ids.
        web = self.sh("id -u www-data; getent group www-data | cut -d: -f3").split()
        self.assertEqual(set(shell("id -u; id -g; id -G").split()) & set(web), set())
        # It reads nothing of the other site, not even through a shell.
        self.assertNotIn("victim-db-secret", shell(f"cat {config}; grep -r DB_ {public_dir(victim)}"))
        # Nor runs code through the other site's pool or the default www-data pool.
        sockets = ["/run/php/quillmere-victim.example.com.sock", "/run/php/php8.2-fpm.sock"]
        for socket in sockets:
            with self.subTest(socket=socket):
                self.assertTrue(self.host.exists(socket))
                out = shell(f"/usr/bin/python3 /tmp/qm-fcgi.py {socket} {public_dir(victim)}/index.php {prepend}")
                self.assertNotIn("ran-as=", out)

        # Each site's own PHP still reads and writes its own files, and nginx
        # serves what PHP created.
        self.assertEqual(self.get(victim, "/config.php")[2], b"victim-db-secret")
        uploads = f"{public_dir(attacker)}/wp-content/uploads"
        shell(f"mkdir -p {uploads}/2024 && printf uploaded > {uploads}/2024/photo.txt")
        status, _, body = self.get(attacker, "/wp-content/uploads/2024/photo.txt")
        self.assertEqual((status, body), (200, b"uploaded"))
        self.assertIn("Coming soon.", shell(f"cat {public_dir(attacker)}/index.html"))

        # The same client as nginx's user reaches the victim's pool: the
        # client works, and the socket is nginx's alone. (Last: PHP-FPM keeps
        # a PHP_VALUE in the worker for the requests after it.)
        out = self.sh(f"runuser -u www-data -- python3 /tmp/qm-fcgi.py {sockets[0]} {public_dir(victim)}/index.php "
                      f"{prepend}")
        self.assertIn("ran-as=qm_victim_example_com", out)

    def test_sessions_and_uploads_stay_with_their_site(self):
        shop, snoop = "shop.example.com", "snoop.example.com"
        root = f"/var/www/quillmere/{shop}"
        for domain in (shop, snoop):
            self.ok("create_site", {"domain": domain, "runtime": "nginx-php-fpm"})
            self.ok("file_write", {"domain": domain, "path": "login.php", "content": LOGIN_PAGE})
        for path, content in (("upload.php", UPLOAD_PAGE), ("cleanup.php", SESSION_CLEANUP_PAGE)):
            self.ok("file_write", {"domain": shop, "path": path, "content": content})
        self.ok("file_write", {"domain": snoop, "path": "shell.php", "content": WEB_SHELL})

        def login(domain, name):
            status, headers, body = self.get(domain, f"/login.php?as={name}")
            cookie = headers.get("set-cookie", "").split(";")[0]
            self.assertTrue(cookie.startswith("PHPSESSID="), headers)
            session = cookie.partition("=")[2]
            self.assertEqual((status, body.decode()), (200, f"id={session} user={name}\n"))
            return cookie, session

        def logged_in_as(domain, cookie):
            status, _, body = self.host.http(f"http://{ADDRESS}/login.php", host_header=domain,
                                             headers={"Cookie": cookie})
            self.assertEqual(status, 200, body)
            return body.decode().split(" user=")[1].strip()

        # The shop's customer logs in, and stays logged in from request to request.
        cookie, session = login(shop, "alice")
        self.assertEqual(logged_in_as(shop, cookie), "alice")
        _, own_session = login(snoop, "mallory")

        # The other site's PHP looks for session files everywhere it might
        # find them: the shared folders, its own, and the shop's, guessed.
        def shell(command):
            status, _, body = self.get(snoop, "/shell.php?c=" + urllib.parse.quote(command))
            self.assertEqual(status, 200, body)
            return body.decode()

        listed = shell(f"ls -a /tmp /var/tmp /var/lib/php/sessions {root} {root}/sessions {root}/tmp; "
                       "find /tmp /var/tmp /var/lib/php /var/www -name 'sess_*'")
        self.assertIn(f"sess_{own_session}", listed)  # it does find its own
        self.assertNotIn(session, listed)
        read = shell(f"cat /tmp/sess_{session} {root}/sessions/sess_{session} 2>/dev/null; echo done")
        self.assertEqual(read, "done\n")
        # The guessed session id gives nobody else the login either.
        self.assertEqual(logged_in_as(snoop, cookie), "nobody")

        # An upload lands in the shop's own folder and is moved into the site.
        status, _, body = self.host.http(
            f"http://{ADDRESS}/upload.php", host_header=shop, method="POST", data=UPLOAD_BODY,
            headers={"Content-Type": f"multipart/form-data; boundary={UPLOAD_BOUNDARY}"})
        self.assertEqual((status, body.decode()), (200, f"moved=true held={root}/tmp\n"))
        self.assertEqual(self.get(shop, "/uploads/photo.txt")[:3:2], (200, b"uploaded photo bytes"))
        self.assertIn("Permission denied", shell(f"ls {root}/tmp"))

        # PHP cleans old sessions out of the shop's folder; the live login stays.
        self.assertEqual(self.get(shop, "/cleanup.php")[2].decode(), "stale=false\n")
        self.assertEqual(logged_in_as(shop, cookie), "alice")

    def test_dot_files_are_not_served(self):
        acme = "/var/www/quillmere-acme/.well-known/acme-challenge"
        self.host.write_file(f"{acme}/dot-check-token", "challenge answer\n", mode=0o644)
        for domain, runtime in (("dotphp.example.com", "nginx-php-fpm"), ("dotstatic.example.com", "static")):
            with self.subTest(runtime=runtime):
                self.ok("create_site", {"domain": domain, "runtime": runtime})
                public = public_dir(domain)
                for path, content in {**DOT_FILES, "/.well-known/security.txt": "Contact: ops@example.com\n",
                                      "/css/site.css": "body{}\n"}.items():
                    self.host.write_file(public + path, content, mode=0o644)
                for path in DOT_FILES:
                    status, _, body = self.get(domain, path)
                    self.assertEqual(status, 404, path)
                    self.assertNotIn(b"dot-secret", body, path)
                # Pages, ACME challenges and the site's other /.well-known/ files are served.
                self.assertIn(b"<!-- quillmere-starter-page -->", self.get(domain, "/")[2])
                self.assertEqual(self.get(domain, "/css/site.css")[:3:2], (200, b"body{}\n"))
                self.assertEqual(self.get(domain, "/.well-known/acme-challenge/dot-check-token")[:3:2],
                                 (200, b"challenge answer\n"))
                self.assertEqual(self.get(domain, "/.well-known/security.txt")[:3:2],
                                 (200, b"Contact: ops@example.com\n"))

    def test_standalone_and_static_serve_the_coming_soon_page(self):
        for domain, runtime in (("plain.example.com", "nginx-standalone"), ("files.example.com", "static")):
            with self.subTest(runtime=runtime):
                out = self.ok("create_site", {"domain": domain, "runtime": runtime})
                self.assertTrue(out.endswith("and installed nginx vhost"), out)
                self.assertNotIn("started managed", out)
                self.assertEqual(self.read(nginx_file(domain)), SERVER_BLOCK.format(
                    domain=domain, index="index index.html;", body="        try_files $uri $uri/ /index.html;\n",
                    runtime=""))
                status, headers, body = self.get(domain)
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), "text/html")
                self.assertIn(b"<!-- quillmere-starter-page -->", body)
                self.assertIn(b"Runtime: Nginx standalone", body)
                self.assertIn(f'<p class="domain">{domain}</p>'.encode(), body)
                self.assertFalse(self.host.exists(unit_file(domain)))


class ManagedSiteCase(SiteHostCase):
    """Helpers for sites with a managed runtime."""

    def create(self, domain, runtime):
        port = backend_port(domain)
        out = self.ok("create_site", {"domain": domain, "runtime": runtime})
        self.assertEqual(out, f"created site {domain} at {public_dir(domain)}, configured locked site user "
                              f"qm_{domain.replace('.', '_')}, started managed {runtime} service on port {port}, "
                              f"and installed nginx vhost")
        self.assertEqual(self.read(f"/var/www/quillmere/{domain}/.quillmere/backend-port"), f"{port}\n")
        self.assertEqual(self.read(nginx_file(domain)), SERVER_BLOCK.format(
            domain=domain, index="index index.html;", body=PROXY_LINES.format(port=port), runtime=""))
        self.assertEqual(self.sh(f"systemctl is-active {unit_name(domain)}").strip(), "active")
        return port

    def unit_command(self, domain):
        for line in self.read(unit_file(domain)).splitlines():
            if line.startswith("ExecStart="):
                return line[len("ExecStart="):]
        self.fail("no ExecStart")


class ManagedRuntimes(ManagedSiteCase):
    def test_nodejs_runs_the_starter_server(self):
        domain = "node.example.com"
        port = self.create(domain, "nginx-nodejs")
        self.assertEqual(self.read(unit_file(domain)), UNIT.format(
            domain=domain, user="qm_node_example_com", port=port,
            command=f"/usr/bin/env node /var/www/quillmere/{domain}/server.js"))
        status, headers, body = self.wait_for(domain, "/", contains="Runtime: Nginx + Node.js")
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertTrue(any(p.startswith("node ") and p.endswith("/server.js")
                            for p in self.processes_of("qm_node_example_com")),
                        self.processes_of("qm_node_example_com"))
        # Tenant code holds none of www-data's ids.
        self.assertEqual(self.held_ids("qm_node_example_com", "server.js") & self.web_server_ids(), set())
        # Answers of the starter server itself, not of nginx.
        self.ok("file_write", {"domain": domain, "path": "css/site.css", "content": "body{color:red}"})
        self.ok("file_write", {"domain": domain, "path": "data.json", "content": "{}"})
        for path, status, type_, body in (
                ("/css/site.css", 200, "text/css; charset=utf-8", b"body{color:red}"),
                ("/data.json?x=1", 200, "application/json; charset=utf-8", b"{}"),
                ("/missing.txt", 404, "text/plain; charset=utf-8", b"Not found")):
            got = self.get(domain, path)
            self.assertEqual((got[0], got[1].get("content-type"), got[2]), (status, type_, body), path)
        # A link out of the public directory is refused by the server.
        self.sh(f"ln -s /etc/passwd {public_dir(domain)}/leak.txt")
        got = self.get(domain, "/leak.txt")
        self.assertEqual((got[0], got[2]), (403, b"Forbidden"))
        # Straight to the backend, with a path nginx would have cleaned up.
        raw = self.sh(f"curl -s --path-as-is http://127.0.0.1:{port}/../../../etc/passwd")
        self.assertNotIn("root:", raw)

    def test_a_missing_site_account_is_made_never_www_data(self):
        domain, user = "orphan.example.com", "qm_orphan_example_com"
        self.create(domain, "nginx-nodejs")
        self.sh(f"systemctl stop {unit_name(domain)} && userdel {user}")
        self.ok("site_runtime", {"domain": domain, "runtime": "nginx-nodejs"})
        self.assertEqual(self.sh(f"getent passwd {user} | cut -d: -f6").strip(), f"/var/www/quillmere/{domain}")
        unit = self.read(unit_file(domain))
        self.assertIn(f"User={user}\nGroup={user}\n", unit)
        self.wait_for(domain, "/", contains="Runtime: Nginx + Node.js")
        self.assertEqual(self.held_ids(user, "server.js") & self.web_server_ids(), set())

    def test_fastapi_runs_the_asgi_starter_under_uvicorn(self):
        domain = "fast.example.com"
        port = self.create(domain, "nginx-fastapi")
        self.assertEqual(self.unit_command(domain), f"/usr/bin/env uvicorn app:app --host 127.0.0.1 --port {port}")
        status, headers, body = self.wait_for(domain, "/anything", contains="is live")
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertIn(f"<title>{domain}</title>".encode(), body)
        self.assertIn(f"<h1>{domain} is live on quillMere</h1><p>Runtime: FastAPI/ASGI</p>".encode(), body)
        self.assertTrue(any("uvicorn" in p for p in self.processes_of("qm_fast_example_com")))

    def test_gunicorn_runs_the_wsgi_starter(self):
        domain = "wsgi.example.com"
        port = self.create(domain, "nginx-gunicorn")
        self.assertEqual(self.unit_command(domain), f"/usr/bin/env gunicorn --bind 127.0.0.1:{port} app:app")
        status, headers, body = self.wait_for(domain, "/", contains="is live")
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertIn(f"<h1>{domain} is live on quillMere</h1><p>Runtime: Gunicorn</p>".encode(), body)
        self.assertTrue(any("gunicorn" in p for p in self.processes_of("qm_wsgi_example_com")))

    def test_reverse_proxy_runs_the_static_file_server(self):
        domain = "proxy.example.com"
        self.create(domain, "nginx-reverse-proxy")
        self.assertEqual(self.unit_command(domain), static_server(domain))
        self.wait_for(domain, "/", contains="Runtime: Nginx + reverse proxy")
        status, _, body = self.get(domain, "/missing")
        self.assertEqual(status, 404)
        self.assertIn(b"Error response", body)  # http.server's own page
        for name in ("Dockerfile.quillmere", "server.js", "app.py"):
            self.assertFalse(self.host.exists(f"/var/www/quillmere/{domain}/{name}"))

    def test_connection_upgrade_is_passed_on_only_for_upgrade_requests(self):
        domain = "ws.example.com"
        port = self.create(domain, "nginx-reverse-proxy")
        self.sh(f"systemctl stop {unit_name(domain)}")
        echo = self.host.spawn(["/usr/bin/python3", "-c", ECHO_HEADERS, str(port)])
        self.assertEqual(echo.stdout.readline().strip(), "ready")
        status, _, body = self.get(domain, "/")
        self.assertEqual((status, body), (200, b"connection=close upgrade=None"))
        status, _, body = self.host.http("http://203.0.113.7/", host_header=domain,
                                         headers={"Upgrade": "websocket", "Connection": "Upgrade"})
        self.assertEqual((status, body), (200, b"connection=upgrade upgrade=websocket"))


class ManagedRuntimesWithoutPrograms(ManagedSiteCase):
    """Removes programs from its own host, so runs apart from the others."""

    def test_docker_with_and_without_the_program(self):
        # Without docker the static file server takes its place.
        self.host.remove_program("docker")
        domain = "nodocker.example.com"
        self.create(domain, "nginx-docker")
        self.assertEqual(self.unit_command(domain), static_server(domain))
        self.wait_for(domain, "/", contains="Runtime: Nginx + Docker")
        self.assertEqual(self.read(f"/var/www/quillmere/{domain}/Dockerfile.quillmere"),
                         "FROM nginx:alpine\nCOPY public /usr/share/nginx/html\n")

        # A stand-in docker client makes it "installed"; no engine runs here.
        self.host.write_file("/usr/bin/docker", "#!/bin/sh\nexec sleep 1000000\n", mode=0o755)
        domain = "docker.example.com"
        port = self.create(domain, "nginx-docker")
        self.assertEqual(self.unit_command(domain),
                         f"/usr/bin/docker run --rm --name quillmere-{domain} -p 127.0.0.1:{port}:80 "
                         f"-v /var/www/quillmere/{domain}/public:/usr/share/nginx/html:ro nginx:alpine")

    def test_missing_program_falls_back_to_the_static_file_server(self):
        for program, runtime, domain in (("node", "nginx-nodejs", "nonode.example.com"),
                                         ("uvicorn", "nginx-fastapi", "nouvicorn.example.com"),
                                         ("gunicorn", "nginx-gunicorn", "nogunicorn.example.com")):
            with self.subTest(runtime=runtime):
                self.assertTrue(self.host.remove_program(program))
                self.create(domain, runtime)
                self.assertEqual(self.unit_command(domain), static_server(domain))
                self.wait_for(domain, "/", contains="<!-- quillmere-starter-page -->")
                # The starter file is still there for the owner.
                name = "server.js" if program == "node" else "app.py"
                self.assertTrue(self.host.exists(f"/var/www/quillmere/{domain}/{name}"))


class NamedAccounts(ManagedSiteCase):
    """A grant to a named SSH account hands the public tree to it: the
    starter app goes on serving, run by the account that holds the files."""

    def test_the_starter_app_runs_as_the_account_that_holds_its_files(self):
        domain = "namednode.example.com"
        self.create(domain, "nginx-nodejs")
        self.ok("file_write", {"domain": domain, "path": "data.json", "content": "{\"n\": 1}"})
        self.ok("site_ssh_access", {"domain": domain, "sshUser": "nodedev", "sshPassword": "Nodedev-pass-1"})
        unit = dict(line.split("=", 1) for line in self.read(unit_file(domain)).splitlines() if "=" in line)
        self.assertEqual((unit["User"], unit["Group"]), ("qm_nodedev", "qm_nodedev"))
        self.wait_for(domain, "/data.json", contains='{"n": 1}')
        self.wait_for(domain, "/", contains="Runtime: Nginx + Node.js")
        self.assertTrue(any(p.endswith("/server.js") for p in self.processes_of("qm_nodedev")),
                        self.processes_of("qm_nodedev"))
        # Given back to the site's own account, the app follows it.
        self.ok("create_site", {"domain": domain, "runtime": "nginx-nodejs"})
        unit = dict(line.split("=", 1) for line in self.read(unit_file(domain)).splitlines() if "=" in line)
        self.assertEqual(unit["User"], "qm_namednode_example_com")
        self.wait_for(domain, "/data.json", contains='{"n": 1}')


if __name__ == "__main__":
    unittest.main()
