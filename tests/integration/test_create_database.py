"""create_database through the real agent against real MariaDB and
PostgreSQL servers in the isolated test host: the user logs in with the
password from the credentials file, a second run rotates the password, an
awkward password survives quoting on both engines, refusals change nothing,
names on the server that the agent never made are refused, a user that
loses its database loses its way in, PostgreSQL databases admit their own
role only, and the password never reaches an argument list or a result."""

import json
import unittest

from testhost import HostTestCase, TestHost

CREDENTIALS_DIR = "/etc/quillmere/database-credentials"
# A single quote, a double quote, a backslash, a dollar sign, "$$" and the
# dollar-quote tag the agent would pick first.
AWKWARD = "it's \"q\" back\\slash $x $$ end $qm$"


def client_calls(result):
    """The database clients among the programs the agent started (the
    heartbeat's telemetry runs programs of its own)."""
    return [argv for argv in result["exec"]
            if argv and argv[0].rsplit("/", 1)[-1] in ("mysql", "mariadb", "sudo", "psql")]


def credentials(host, database):
    return json.loads(host.read_file(f"{CREDENTIALS_DIR}/{database}.json"))


def mode(host, path):
    return host.run(["stat", "-c", "%a %U", path], check=True).stdout.strip()


class Checks(unittest.TestCase):
    def assertSucceeded(self, result, expected_stdout):
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        self.assertEqual(result["stdout"], expected_stdout)
        self.assertEqual(result["stderr"], "")

    def assertPasswordHidden(self, result, password):
        for argv in result["exec"]:
            for arg in argv:
                self.assertNotIn(password, arg, argv)
        for key in ("stdout", "stderr", "agentLog", "command"):
            self.assertNotIn(password, result[key], key)

    def assertRefused(self, payload, error):
        result = self.host.capability("create_database", payload, trace_exec=True)
        self.assertEqual(result["exitCode"], 1, result["stdout"])
        self.assertEqual(result["stderr"], error)
        self.assertEqual(client_calls(result), [], "no client may run before a refusal")
        self.assertFalse(self.host.exists(f"{CREDENTIALS_DIR}/nope.json"))


class MariaDB(Checks, HostTestCase):
    services = ("mariadb",)

    def login(self, user, password, database, sql):
        return self.host.run(["mariadb", "-u", user, "-N", "-B", database, "-e", sql],
                             env={"MYSQL_PWD": password})

    def create(self, payload):
        result = self.host.capability("create_database", payload, trace_exec=True)
        self.assertPasswordHidden(result, payload.get("password") or "\0")
        return result

    def test_a_client_named_mariadb_alone_serves(self):
        # A MariaDB client without the old "mysql" link, as some hosts have it.
        client = self.host.run(["sh", "-c", "command -v mysql"], check=True).stdout.strip()
        self.host.run(["mv", client, f"{client}.aside"], check=True)
        self.addCleanup(self.host.run, ["mv", f"{client}.aside", client])
        result = self.create({"databaseId": "maria_only", "username": "maria_only", "password": "only-Pass1"})
        self.assertSucceeded(result, "created mariadb database maria_only and user maria_only; credentials "
                             f"stored at {CREDENTIALS_DIR}/maria_only.json")
        self.assertEqual([argv[0].rsplit("/", 1)[-1] for argv in client_calls(result)], ["mariadb", "mariadb"])
        self.assertEqual(self.login("maria_only", "only-Pass1", "maria_only", "SELECT 1").stdout.strip(), "1")

    def test_create_login_and_rotate_password(self):
        payload = {"databaseId": " Shop_DB ", "username": "Shop_User", "password": "first-Pass1"}
        result = self.create(payload)
        self.assertSucceeded(result, "created mariadb database shop_db and user shop_user; credentials "
                             f"stored at {CREDENTIALS_DIR}/shop_db.json")
        self.assertEqual(client_calls(result), [["mysql", "--default-character-set=utf8mb4", "-N", "-B", "-r"],
                                                ["mysql", "--default-character-set=utf8mb4"]])
        self.assertEqual(
            self.host.read_file(f"{CREDENTIALS_DIR}/shop_db.json"),
            '{"database":"shop_db","username":"shop_user","password":"first-Pass1","engine":"mariadb"}\n')
        self.assertEqual(mode(self.host, CREDENTIALS_DIR), "700 root")
        self.assertEqual(mode(self.host, f"{CREDENTIALS_DIR}/shop_db.json"), "600 root")

        stored = credentials(self.host, "shop_db")["password"]
        done = self.login("shop_user", stored, "shop_db",
                          "CREATE TABLE orders (id INT); INSERT INTO orders VALUES (7); SELECT id FROM orders")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "7")

        payload["password"] = "second-Pass2"
        self.assertEqual(self.create(payload)["exitCode"], 0)
        self.assertEqual(credentials(self.host, "shop_db")["password"], "second-Pass2")
        old = self.login("shop_user", "first-Pass1", "shop_db", "SELECT 1")
        self.assertNotEqual(old.returncode, 0)
        self.assertIn("Access denied", old.stderr)
        new = self.login("shop_user", "second-Pass2", "shop_db", "SELECT id FROM orders")
        self.assertEqual(new.returncode, 0, new.stderr)
        self.assertEqual(new.stdout.strip(), "7", "the database was kept")
        # One database, one account.
        count = self.host.run(["mariadb", "-N", "-B", "-e",
                               "SELECT COUNT(*) FROM mysql.user WHERE User = 'shop_user'"], check=True)
        self.assertEqual(count.stdout.strip(), "1")

    def test_awkward_password_and_mysql_engine(self):
        result = self.create({"name": "quirk", "username": "quirk", "password": AWKWARD,
                              "engine": "mysql"})
        self.assertSucceeded(result, "created mysql database quirk and user quirk; credentials stored "
                             f"at {CREDENTIALS_DIR}/quirk.json")
        saved = credentials(self.host, "quirk")
        self.assertEqual(saved, {"database": "quirk", "username": "quirk", "password": AWKWARD,
                                 "engine": "mysql"})
        done = self.login("quirk", saved["password"], "quirk", "CREATE TABLE t (x INT); SELECT 1")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_password_survives_a_multibyte_client_default(self):
        # Under GBK, "\u20ac" followed by a doubled backslash reads as two
        # characters and an escaped quote, and the next quote would end the
        # string; the agent pins its connection to utf8mb4.
        conf = "/etc/mysql/mariadb.conf.d/99-client-gbk.cnf"
        self.host.write_file(conf, "[client]\ndefault-character-set = gbk\n")
        try:
            password = "\u20ac\\' OR 1=1; -- "
            result = self.create({"databaseId": "gbk", "username": "gbk", "password": password})
            self.assertEqual(result["exitCode"], 0, result["stderr"])
            self.assertEqual(credentials(self.host, "gbk")["password"], password)
            done = self.host.run(["mariadb", "--default-character-set=utf8mb4", "-u", "gbk", "-N", "gbk",
                                  "-e", "SELECT 1"], env={"MYSQL_PWD": password})
            self.assertEqual(done.returncode, 0, done.stderr)
        finally:
            self.host.run(["rm", "-f", conf], check=True)

    def test_generated_password(self):
        result = self.create({"databaseId": "gen", "username": "gen"})
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        password = credentials(self.host, "gen")["password"]
        self.assertRegex(password, r"^[A-Za-z0-9_-]{24}$")
        self.assertPasswordHidden(result, password)
        self.assertEqual(self.login("gen", password, "gen", "SELECT 1").returncode, 0)

    def test_grants_reach_only_the_named_database(self):
        self.host.run(["mariadb", "-e", "CREATE DATABASE wild1db; CREATE TABLE wild1db.secret (x INT); "
                       "INSERT INTO wild1db.secret VALUES (13)"], check=True)
        cases = [
            # (title, database, the other database it must not reach, a statement there)
            ("a name of five underscores is no pattern for mysql", "_____", "mysql",
             "SELECT COUNT(*) FROM mysql.user"),
            ("wild_db is no pattern for wild1db", "wild_db", "wild1db", "SELECT x FROM wild1db.secret"),
        ]
        for title, database, other, sql in cases:
            with self.subTest(title):
                user = "wild" + str(len(database))
                result = self.create({"databaseId": database, "username": user, "password": "pw-Wild1"})
                self.assertEqual(result["exitCode"], 0, result["stderr"])
                denied = self.login(user, "pw-Wild1", database, sql)
                self.assertNotEqual(denied.returncode, 0, denied.stdout)
                self.assertIn("denied", denied.stderr)
                # Positive control: its own database is all its own.
                own = self.login(user, "pw-Wild1", database,
                                 "CREATE TABLE mine (y INT); INSERT INTO mine VALUES (5); SELECT y FROM mine")
                self.assertEqual((own.returncode, own.stdout.strip()), (0, "5"), own.stderr)

    def test_names_of_one_site_stay_with_it(self):
        first = self.create({"databaseId": "site_a_db", "username": "site_a_user", "password": "pw-SiteA1",
                             "domain": "A.example"})
        self.assertSucceeded(first, "created mariadb database site_a_db and user site_a_user; credentials "
                             f"stored at {CREDENTIALS_DIR}/site_a_db.json")
        self.assertEqual(credentials(self.host, "site_a_db")["site"], "a.example")
        owns = "database user site_a_user already owns database site_a_db of site a.example"
        belongs = "database site_a_db belongs to site a.example"
        cases = [
            ({"databaseId": "nope", "username": "site_a_user", "password": "pw-taken", "domain": "b.example"}, owns),
            ({"databaseId": "site_a_db", "username": "b_user", "password": "pw-taken", "domain": "b.example"},
             belongs),
            ({"databaseId": "nope", "username": "site_a_user", "password": "pw-taken"}, owns),
            ({"databaseId": "site_a_db", "username": "b_user", "password": "pw-taken"}, belongs),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                self.assertRefused(payload, error)
                done = self.login("site_a_user", "pw-SiteA1", "site_a_db", "SELECT 1")
                self.assertEqual(done.returncode, 0, done.stderr)
        # Positive control: the site itself rotates its own password.
        again = self.create({"databaseId": "site_a_db", "username": "site_a_user", "password": "pw-SiteA2",
                             "domain": "a.example"})
        self.assertEqual(again["exitCode"], 0, again["stderr"])
        self.assertEqual(self.login("site_a_user", "pw-SiteA2", "site_a_db", "SELECT 1").returncode, 0)

    def test_names_on_the_server_that_the_agent_never_made_are_refused(self):
        self.host.run(["mariadb", "-e", "CREATE USER 'dba'@'localhost' IDENTIFIED BY 'dba-Pass1'; "
                       "CREATE DATABASE opsdb; CREATE TABLE opsdb.secret (x INT); "
                       "INSERT INTO opsdb.secret VALUES (41)"], check=True)
        cases = [
            # (payload, error)
            ({"databaseId": "tk_db", "username": "dba", "password": "tk-Stolen1"},
             "database user dba exists and is not managed by quillmere-agent"),
            ({"databaseId": "tk_db", "username": "dba", "password": "tk-Stolen1", "domain": "tk.example"},
             "database user dba exists and is not managed by quillmere-agent"),
            ({"databaseId": "opsdb", "username": "tk_user", "password": "tk-Stolen1"},
             "database opsdb exists and is not managed by quillmere-agent"),
            ({"databaseId": "opsdb", "username": "tk_user", "password": "tk-Stolen1", "domain": "tk.example"},
             "database opsdb exists and is not managed by quillmere-agent"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                result = self.create(payload)
                # The operator's account keeps its password; the requester's opens nothing.
                self.assertEqual(self.login("dba", "dba-Pass1", "information_schema", "SELECT 1").returncode, 0)
                self.assertIn("Access denied", self.login("dba", "tk-Stolen1", "information_schema", "SELECT 1").stderr)
                taken = self.login("tk_user", "tk-Stolen1", "opsdb", "SELECT x FROM opsdb.secret")
                self.assertNotEqual(taken.returncode, 0, taken.stdout)
                grants = self.host.run(["mariadb", "-N", "-B", "-e",
                                        "SELECT COUNT(*) FROM mysql.db WHERE Db IN ('opsdb', 'tk_db', 'tk\\\\_db'); "
                                        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'tk_db'"],
                                       check=True)
                self.assertEqual(grants.stdout.split(), ["0", "0"])
                self.assertFalse(self.host.exists(f"{CREDENTIALS_DIR}/tk_db.json"))
                self.assertFalse(self.host.exists(f"{CREDENTIALS_DIR}/opsdb.json"))
                self.assertEqual((result["exitCode"], result["stderr"]), (1, error), result["stdout"])
        # Control: the same request again for the agent's own database (a
        # password change) still works, with and without its site.
        for domain in ("", "tk.example"):
            with self.subTest(control=domain):
                payload = {"databaseId": "tk_own" + str(len(domain)), "username": "tk_own" + str(len(domain)),
                           "domain": domain}
                for password in ("own-Pass1", "own-Pass2"):
                    result = self.create(dict(payload, password=password))
                    self.assertEqual(result["exitCode"], 0, result["stderr"])
                    done = self.login(payload["username"], password, payload["databaseId"], "SELECT 1")
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_user_that_loses_its_database_no_longer_reaches_it(self):
        site = {"domain": "mv.example"}
        self.assertEqual(self.create(dict(site, databaseId="mv_db", username="mv_old",
                                          password="pw-Old1"))["exitCode"], 0)
        made = self.login("mv_old", "pw-Old1", "mv_db", "CREATE TABLE t (x INT); INSERT INTO t VALUES (3)")
        self.assertEqual(made.returncode, 0, made.stderr)
        moved = self.create(dict(site, databaseId="mv_db", username="mv_new", password="pw-New1"))
        self.assertEqual(moved["exitCode"], 0, moved["stderr"])
        left = self.login("mv_old", "pw-Old1", "mv_db", "SELECT x FROM t")
        self.assertNotEqual(left.returncode, 0, left.stdout)
        self.assertIn("denied", left.stderr)
        # The user left behind stays its site's: nobody else claims it.
        for payload in ({"databaseId": "mv_claim", "username": "mv_old", "password": "pw-Claim1"},
                        {"databaseId": "mv_claim", "username": "mv_old", "password": "pw-Claim1",
                         "domain": "other.example"}):
            with self.subTest(payload=payload):
                claimed = self.create(payload)
                self.assertEqual(claimed["exitCode"], 1, claimed["stdout"])
                self.assertEqual(claimed["stderr"], "database user mv_old belongs to site mv.example")
                self.assertIn("Access denied", self.login("mv_old", "pw-Claim1", "information_schema", "SELECT 1").stderr)
        # Control: the new user reaches the data.
        now = self.login("mv_new", "pw-New1", "mv_db", "SELECT x FROM t")
        self.assertEqual((now.returncode, now.stdout.strip()), (0, "3"), now.stderr)

    def test_an_old_unescaped_grant_is_taken_back_when_the_database_is_touched(self):
        self.assertEqual(self.create({"databaseId": "le_db", "username": "le_user",
                                      "password": "pw-Le1"})["exitCode"], 0)
        # What the agent granted before it escaped "_": a pattern that also
        # matches le1db.
        self.host.run(["mariadb", "-e", "GRANT ALL PRIVILEGES ON `le_db`.* TO 'le_user'@'localhost'; "
                       "CREATE DATABASE le1db; CREATE TABLE le1db.secret (x INT); INSERT INTO le1db.secret VALUES (9)"],
                      check=True)
        before = self.login("le_user", "pw-Le1", "le_db", "SELECT x FROM le1db.secret")
        self.assertEqual(before.stdout.strip(), "9", before.stderr)
        self.assertEqual(self.create({"databaseId": "le_db", "username": "le_user",
                                      "password": "pw-Le2"})["exitCode"], 0)
        after = self.login("le_user", "pw-Le2", "le_db", "SELECT x FROM le1db.secret")
        self.assertNotEqual(after.returncode, 0, after.stdout)
        self.assertIn("denied", after.stderr)
        own = self.login("le_user", "pw-Le2", "le_db", "CREATE TABLE mine (y INT); SELECT 1")
        self.assertEqual(own.returncode, 0, own.stderr)

    def test_refusals(self):
        cases = [
            ({"databaseId": "nope", "username": "u", "engine": "MySQL"}, "unsupported database engine: MySQL"),
            ({"databaseId": "nope", "username": "u", "engine": "postgres"},
             "unsupported database engine: postgres"),
            ({"databaseId": "a" * 49, "username": "u"}, "invalid database identifier: " + "a" * 49),
            ({"databaseId": "my-shop", "username": "u"}, "invalid database identifier: my-shop"),
            ({"databaseId": "my.shop", "username": "u"}, "invalid database identifier: my.shop"),
            ({"databaseId": "nope", "username": ""}, "invalid database identifier: "),
            ({"databaseId": "mysql", "username": "u"}, "reserved database identifier: mysql"),
            ({"databaseId": "nope", "username": "root"}, "reserved database identifier: root"),
            ({"databaseId": "nope", "username": "u", "password": "a\nb"},
             "database password must not contain control characters"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                self.assertRefused(payload, error)
        # root still reaches the server through its socket.
        self.host.run(["mariadb", "-e", "SELECT 1"], check=True)


class PostgreSQL(Checks, HostTestCase):
    services = ("postgresql",)

    def login(self, user, password, database, sql):
        return self.host.run(["psql", f"host=127.0.0.1 user={user} dbname={database}", "-At",
                              "-v", "ON_ERROR_STOP=1", "-c", sql],
                             env={"PGPASSWORD": password})

    def admin(self, sql):
        return self.host.run(["sudo", "-n", "-u", "postgres", "psql", "-At", "-v", "ON_ERROR_STOP=1",
                              "-c", sql], check=True).stdout.strip()

    def create(self, payload):
        result = self.host.capability("create_database", payload, trace_exec=True)
        self.assertPasswordHidden(result, payload.get("password") or "\0")
        return result

    def test_create_login_and_rotate_password(self):
        payload = {"databaseId": "shop", "username": "shop_user", "password": "first-Pass1",
                   "engine": "postgresql"}
        result = self.create(payload)
        self.assertSucceeded(result, "created postgresql database shop and user shop_user; credentials "
                             f"stored at {CREDENTIALS_DIR}/shop.json")
        psql = ["sudo", "-n", "-u", "postgres", "psql"]
        calls = [argv for argv in client_calls(result) if argv[0] == "sudo"]
        self.assertEqual(calls, [
            psql + ["-At", "-v", "ON_ERROR_STOP=1", "-c",
                    "SELECT (SELECT count(*) FROM pg_database WHERE datname = 'shop'), "
                    "(SELECT count(*) FROM pg_roles WHERE rolname = 'shop_user');"],
            psql + ["-v", "ON_ERROR_STOP=1"],
            psql + ["-v", "ON_ERROR_STOP=1", "-c", 'CREATE DATABASE "shop" OWNER "shop_user";'],
            psql + ["-v", "ON_ERROR_STOP=1", "-c",
                    'ALTER DATABASE "shop" OWNER TO "shop_user"; REVOKE ALL ON DATABASE "shop" FROM PUBLIC; '
                    'GRANT CONNECT ON DATABASE "shop" TO "shop_user";'],
        ])
        self.assertEqual(
            self.host.read_file(f"{CREDENTIALS_DIR}/shop.json"),
            '{"database":"shop","username":"shop_user","password":"first-Pass1","engine":"postgresql"}\n')
        self.assertEqual(mode(self.host, f"{CREDENTIALS_DIR}/shop.json"), "600 root")

        stored = credentials(self.host, "shop")["password"]
        done = self.login("shop_user", stored, "shop",
                          "CREATE TABLE orders (id int); INSERT INTO orders VALUES (7); SELECT id FROM orders")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split()[-1], "7")

        payload["password"] = "second-Pass2"
        self.assertEqual(self.create(payload)["exitCode"], 0)
        self.assertEqual(credentials(self.host, "shop")["password"], "second-Pass2")
        old = self.login("shop_user", "first-Pass1", "shop", "SELECT 1")
        self.assertNotEqual(old.returncode, 0)
        self.assertIn("password authentication failed", old.stderr)
        new = self.login("shop_user", "second-Pass2", "shop", "SELECT id FROM orders")
        self.assertEqual(new.returncode, 0, new.stderr)
        self.assertEqual(new.stdout.strip(), "7", "the database was kept")

    def test_awkward_password(self):
        result = self.create({"databaseId": "quirk", "username": "quirk", "password": AWKWARD,
                              "engine": "postgresql"})
        self.assertEqual(result["exitCode"], 0, result["stderr"])
        saved = credentials(self.host, "quirk")
        self.assertEqual(saved["password"], AWKWARD)
        done = self.login("quirk", saved["password"], "quirk", "CREATE TABLE t (x int); SELECT 1")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_backslash_password_without_standard_conforming_strings(self):
        # With standard_conforming_strings off, "\'" inside '...' is an escaped
        # quote; the agent writes such passwords as E'...' with doubled
        # backslashes, which reads the same under either setting.
        self.admin("ALTER SYSTEM SET standard_conforming_strings = off")
        self.admin("SELECT pg_reload_conf()")
        try:
            password = "back\\slash \\' quote"
            result = self.create({"databaseId": "scs", "username": "scs", "password": password,
                                  "engine": "postgresql"})
            self.assertEqual(result["exitCode"], 0, result["stderr"])
            done = self.login("scs", password, "scs", "SELECT 1")
            self.assertEqual(done.returncode, 0, done.stderr)
        finally:
            self.admin("ALTER SYSTEM RESET standard_conforming_strings")
            self.admin("SELECT pg_reload_conf()")

    def connect(self, user, password, database):
        return self.login(user, password, database, "SELECT current_database()")

    def test_hand_made_database_and_role_are_refused(self):
        self.admin('CREATE DATABASE "legacy"')
        self.admin("CREATE ROLE \"ops\" WITH LOGIN PASSWORD 'ops-Pass1'")
        cases = [
            ({"databaseId": "legacy", "username": "legacy_app", "password": "pw-legacy", "engine": "postgresql"},
             "database legacy exists and is not managed by quillmere-agent"),
            ({"databaseId": "tk_pg", "username": "ops", "password": "pw-stolen", "engine": "postgresql",
              "domain": "tk.example"},
             "database user ops exists and is not managed by quillmere-agent"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                result = self.create(payload)
                self.assertEqual(self.admin("SELECT pg_get_userbyid(datdba) FROM pg_database "
                                            "WHERE datname = 'legacy'"), "postgres")
                self.assertNotEqual(self.connect("legacy_app", "pw-legacy", "legacy").returncode, 0)
                self.assertEqual(self.connect("ops", "ops-Pass1", "postgres").returncode, 0)
                self.assertNotEqual(self.connect("ops", "pw-stolen", "postgres").returncode, 0)
                self.assertEqual(self.admin("SELECT count(*) FROM pg_database WHERE datname = 'tk_pg'"), "0")
                self.assertEqual((result["exitCode"], result["stderr"]), (1, error), result["stdout"])
        # Control: the agent's own database, asked for again, gets its owner.
        for password in ("pw-Own1", "pw-Own2"):
            result = self.create({"databaseId": "own_pg", "username": "own_pg", "password": password,
                                  "engine": "postgresql"})
            self.assertEqual(result["exitCode"], 0, result["stderr"])
            self.assertEqual(self.connect("own_pg", password, "own_pg").returncode, 0)

    def test_one_tenants_role_cannot_connect_to_anothers_database(self):
        for tenant in ("pa", "pb"):
            result = self.create({"databaseId": f"{tenant}_db", "username": f"{tenant}_user",
                                  "password": f"pw-{tenant}1", "engine": "postgresql",
                                  "domain": f"{tenant}.example"})
            self.assertEqual(result["exitCode"], 0, result["stderr"])
        crossed = self.connect("pa_user", "pw-pa1", "pb_db")
        self.assertNotEqual(crossed.returncode, 0, crossed.stdout)
        self.assertIn("permission denied for database", crossed.stderr)
        # Control: each role connects to its own database.
        self.assertEqual(self.connect("pa_user", "pw-pa1", "pa_db").returncode, 0)
        self.assertEqual(self.connect("pb_user", "pw-pb1", "pb_db").returncode, 0)

        # A database the agent made before it closed them: closed when next
        # touched (here a password change).
        self.admin('GRANT CONNECT, TEMPORARY ON DATABASE "pb_db" TO PUBLIC')
        self.assertEqual(self.connect("pa_user", "pw-pa1", "pb_db").returncode, 0)
        again = self.create({"databaseId": "pb_db", "username": "pb_user", "password": "pw-pb2",
                             "engine": "postgresql", "domain": "pb.example"})
        self.assertEqual(again["exitCode"], 0, again["stderr"])
        self.assertNotEqual(self.connect("pa_user", "pw-pa1", "pb_db").returncode, 0)
        self.assertEqual(self.connect("pb_user", "pw-pb2", "pb_db").returncode, 0)

        # A role whose database moves to another role of its site is shut out.
        moved = self.create({"databaseId": "pb_db", "username": "pb_next", "password": "pw-next1",
                             "engine": "postgresql", "domain": "pb.example"})
        self.assertEqual(moved["exitCode"], 0, moved["stderr"])
        self.assertNotEqual(self.connect("pb_user", "pw-pb2", "pb_db").returncode, 0)
        self.assertEqual(self.connect("pb_next", "pw-next1", "pb_db").returncode, 0)

    def test_refusals(self):
        cases = [
            ({"databaseId": "nope", "username": "u", "engine": "postgres"},
             "unsupported database engine: postgres"),
            ({"databaseId": "nope", "username": "u", "engine": "PostgreSQL"},
             "unsupported database engine: PostgreSQL"),
            ({"databaseId": "nope", "username": "postgres", "engine": "postgresql"},
             "reserved database identifier: postgres"),
            ({"databaseId": "template1", "username": "u", "engine": "postgresql"},
             "reserved database identifier: template1"),
            ({"databaseId": "nope", "username": "u", "password": "a\x00b", "engine": "postgresql"},
             "database password must not contain control characters"),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                self.assertRefused(payload, error)


class ClientMissing(Checks):
    def test_pending_without_client(self):
        # The MySQL client counts under either of its names.
        cases = [
            (("mysql", "mariadb"), "", "MySQL/MariaDB client not installed; control-plane database shop remains "
                                       "pending for server application"),
            (("psql",), "postgresql", "PostgreSQL client not installed; control-plane database shop remains "
                                      "pending for server application"),
        ]
        for programs, engine, message in cases:
            with self.subTest(programs=programs), TestHost() as host:
                for program in programs:
                    self.assertTrue(host.remove_program(program))
                result = host.capability("create_database", {"databaseId": "shop", "username": "app",
                                                             "password": "pw", "engine": engine},
                                         trace_exec=True)
                self.assertSucceeded(result, message)
                self.assertEqual(client_calls(result), [])
                self.assertFalse(host.exists(f"{CREDENTIALS_DIR}/shop.json"))


if __name__ == "__main__":
    unittest.main()
