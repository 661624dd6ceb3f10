"""Heartbeat: what the agent sends every turn and its start-up log line."""

import datetime
import ipaddress
import os
import re
import unittest

from harness import (AGENT_VERSION, FAKE_APT_PENDING, LOG_PREFIX, TOKEN, PlaneTestCase,
                     header, json_ordered)

TELEMETRY_KEYS = ["publicIp", "cpuPercent", "ramPercent", "storagePercent", "loadAverage",
                  "mailQueue", "pendingUpdates", "rebootRequired"]

# Addresses never reported as the public one; everything else counts.
NOT_PUBLIC = ["0.0.0.0/32", "255.255.255.255/32", "127.0.0.0/8", "169.254.0.0/16",
              "224.0.0.0/4", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def is_integer(value):
    return isinstance(value, int) and not isinstance(value, bool)


class HeartbeatTest(PlaneTestCase):

    def test_heartbeat_request_and_body(self):
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())

        beats = self.plane.heartbeats()
        self.assertEqual(len(beats), 1, run.describe())
        beat = beats[0]
        self.assertEqual(header(beat, "Authorization"), f"Bearer {TOKEN}")
        self.assertEqual(header(beat, "Content-Type"), "application/json")

        body = json_ordered(beat["body"])
        self.assertEqual([k for k, _ in body], ["status", "agentVersion", "telemetry"])
        fields = dict(body)
        self.assertEqual(fields["status"], "healthy")
        self.assertEqual(fields["agentVersion"], AGENT_VERSION)

        telemetry_pairs = fields["telemetry"]
        self.assertIsInstance(telemetry_pairs, list, "telemetry must be a JSON object")
        self.assertEqual([k for k, _ in telemetry_pairs], TELEMETRY_KEYS)
        telemetry = dict(telemetry_pairs)

        checks = {
            "publicIp": lambda v: isinstance(v, str),
            "cpuPercent": lambda v: is_number(v) and 0 <= v <= 100,
            "ramPercent": lambda v: is_number(v) and 0 < v <= 100,
            "storagePercent": lambda v: is_number(v) and 0 <= v <= 100,
            "loadAverage": lambda v: is_number(v) and v >= 0,
            "mailQueue": lambda v: is_integer(v) and v >= 0,
            "pendingUpdates": is_integer,
            "rebootRequired": lambda v: isinstance(v, bool),
        }
        for key, check in checks.items():
            with self.subTest(key=key):
                self.assertTrue(check(telemetry[key]), f"{key}={telemetry[key]!r}")

        # The fake apt-get on PATH reports a known number of upgrades.
        self.assertEqual(telemetry["pendingUpdates"], FAKE_APT_PENDING)
        self.assertEqual(telemetry["rebootRequired"], os.path.exists("/var/run/reboot-required"))
        if telemetry["publicIp"]:
            address = ipaddress.IPv4Address(telemetry["publicIp"])
            for network in NOT_PUBLIC:
                self.assertNotIn(address, ipaddress.IPv4Network(network))

    def test_startup_line_then_heartbeat_then_poll(self):
        run = self.run_agent()
        self.assertEqual(run.returncode, 0, run.describe())

        first = run.lines[0]
        match = LOG_PREFIX.match(first)
        self.assertIsNotNone(match, first)
        datetime.datetime.strptime(match.group(1), "%Y/%m/%d %H:%M:%S")
        self.assertEqual(match.group(2), f"quillMere agent {AGENT_VERSION} polling {self.plane.url}")
        for line in run.lines:
            self.assertRegex(line, LOG_PREFIX)

        requests = [(r["method"], r["path"]) for r in self.plane.requests()]
        self.assertEqual(requests, [("POST", "/api/agent/heartbeat"), ("GET", "/api/agent/tasks")])
        poll = self.plane.requests("GET")[0]
        self.assertEqual(header(poll, "Authorization"), f"Bearer {TOKEN}")

    def test_failed_heartbeat_is_logged_and_poll_still_happens(self):
        cases = [
            # (status, body, expected log message)
            (500, "boom\n", "heartbeat failed: heartbeat returned 500 Internal Server Error: boom"),
            (403, "  denied  ", "heartbeat failed: heartbeat returned 403 Forbidden: denied"),
            # The error body is cut to its first 4096 bytes, then trimmed.
            (503, "x" * 5000, "heartbeat failed: heartbeat returned 503 Service Unavailable: "
             + "x" * 4096),
            (503, "y" * 4090 + "      zzz",
             "heartbeat failed: heartbeat returned 503 Service Unavailable: " + "y" * 4090),
        ]
        for status, body, expected in cases:
            with self.subTest(status=status, body=body[:10]):
                self.plane.reset()
                self.plane.script({"method": "POST", "path": "/api/agent/heartbeat",
                                   "status": status, "body": body})
                run = self.run_agent()
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("heartbeat failed: "), [expected])
                self.assertEqual(run.messages_starting("poll failed: "), [])
                self.assertEqual(len(self.plane.requests("GET", "/api/agent/tasks")), 1)

    def test_accepts_any_2xx_for_heartbeat(self):
        for status in (200, 201, 202):
            with self.subTest(status=status):
                self.plane.reset()
                self.plane.script({"method": "POST", "path": "/api/agent/heartbeat",
                                   "status": status, "body": "{not even json"})
                run = self.run_agent()
                self.assertEqual(run.returncode, 0, run.describe())
                self.assertEqual(run.messages_starting("heartbeat failed: "), [], run.describe())

    def test_wrong_token_is_refused_by_the_plane(self):
        run = self.run_agent(token="not-the-token")
        self.assertEqual(run.returncode, 0, run.describe())
        failed = run.messages_starting("heartbeat failed: ")
        self.assertEqual(len(failed), 1, run.describe())
        self.assertTrue(re.match(r"heartbeat failed: heartbeat returned 401 Unauthorized: unauthorized$",
                                 failed[0]), failed[0])
        self.assertEqual(self.plane.heartbeats(), [])


if __name__ == "__main__":
    unittest.main()
