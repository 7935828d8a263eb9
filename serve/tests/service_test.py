"""`sonmark serve` end to end: the same answers as the commands, every bad
request its 4xx while the server keeps serving, writes only with the token,
live monitoring, and a graceful stop.

Usage: service_test.py SONMARK FFMPEG
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = FFMPEG = None
TOKEN = "test-token-0123456789abcdef"


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-loglevel", "error", "-y", *args], check=True)


def run_tool(*args, ok=(0, 3)):
    done = subprocess.run([TOOL, *args], capture_output=True)
    if done.returncode not in ok:
        raise AssertionError(f"sonmark {' '.join(args)}: exit {done.returncode}: {done.stderr.decode()}")
    return done.stdout.decode()


class Server:
    """One `sonmark serve` on a free loopback port."""

    def __init__(self, db, *extra, env=None):
        self.log_path = os.path.join(os.path.dirname(db), f"serve-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen([TOOL, "serve", "--db", db, "--listen", "127.0.0.1:0", *extra],
                                     stderr=self.log, env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/", read(self.log_path))
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                raise AssertionError("serve exited: " + read(self.log_path))
            time.sleep(0.02)
        raise AssertionError("serve did not start")

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def json(self, method, path, body=None, headers=None):
        status, data = self.request(method, path, body, headers)
        return status, json.loads(data)

    def raw(self, data, slow=False, timeout=20):
        """Sends bytes on a plain socket (one a second when slow); the answer's status."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            if slow:
                for b in data:
                    if _readable(s):
                        break
                    s.send(bytes([b]))
                    time.sleep(1)
            else:
                try:
                    s.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused part-way: the answer is already there
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        finally:
            s.close()
        m = re.match(rb"HTTP/1\.1 (\d+)", answer)
        return int(m.group(1)) if m else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.log.close()
        return read(self.log_path)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def _readable(s):
    import select
    return bool(select.select([s], [], [], 0)[0])


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sonmark-serve-")
        d = cls.dir
        cls.tracks = []
        for seed in (1, 2, 3):
            path = os.path.join(d, f"track{seed}.wav")
            ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d=20:c=pink:r=8000:a=0.3:seed={seed}", "-ac", "1", path)
            cls.tracks.append(path)
        cls.other = os.path.join(d, "other.wav")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=12:c=pink:r=8000:a=0.3:seed=9", "-ac", "1", cls.other)
        cls.clip = os.path.join(d, "clip.wav")
        ffmpeg("-ss", "5", "-t", "8", "-i", cls.tracks[1], cls.clip)
        cls.noisy = os.path.join(d, "noisy.ogg")
        ffmpeg("-ss", "9", "-t", "8", "-i", cls.tracks[2], "-f", "lavfi", "-i",
               "anoisesrc=d=8:c=white:r=8000:a=0.1:seed=5", "-filter_complex", "amix=inputs=2:duration=first",
               "-ar", "22050", "-c:a", "libvorbis", cls.noisy)
        cls.db = os.path.join(d, "index.db")
        run_tool("index", "add", "--db", cls.db, *cls.tracks, ok=(0,))
        cls.server = Server(cls.db, "--threads", "4", "--header-timeout", "2", "--request-timeout", "3",
                            "--max-body-mb", "8")

    @classmethod
    def tearDownClass(cls):
        log = cls.server.stop()
        shutil.rmtree(cls.dir)
        assert "POST /v1/identify 200" in log, log

    def cli_identify(self, clip, *extra):
        return json.loads(run_tool("identify", "--db", self.db, "--format", "json", *extra, clip))

    def test_identify_answers_as_the_command(self):
        cases = [(self.clip, ""), (self.noisy, "&top=3"), (self.other, ""), (self.clip, "&speed_search=1"),
                 (self.noisy, "&more_phases=1")]
        for clip, query in cases:
            with self.subTest(clip=os.path.basename(clip), query=query):
                extra = ["--top", "3"] if "top=3" in query else []
                extra += ["--speed-search"] if "speed_search" in query else []
                extra += ["--more-phases"] if "more_phases" in query else []
                expected = self.cli_identify(clip, *extra)
                status, got = self.server.json("POST", f"/v1/identify?name={clip}{query}", read(clip, "rb"))
                self.assertEqual(status, 200)
                self.assertEqual(got, expected)
        self.assertEqual(self.cli_identify(self.clip)["candidates"][0]["path"], self.tracks[1])

    def test_a_borderline_answer_is_checked_unless_verify_is_0(self):
        # A threshold just above the clip's score puts its answer in the band that is checked.
        threshold = self.cli_identify(self.clip)["best_score"] + 1
        for query, extra, verified in [("", [], "confirmed"), ("&verify=0", ["--no-verify"], None)]:
            with self.subTest(query=query):
                expected = self.cli_identify(self.clip, "--threshold", str(threshold), *extra)
                status, got = self.server.json("POST", f"/v1/identify?name={self.clip}&threshold={threshold}{query}",
                                               read(self.clip, "rb"))
                self.assertEqual(status, 200)
                self.assertEqual(got, expected)
                self.assertEqual(got.get("verified"), verified)

    def test_a_long_clip_is_cut_as_identify_cuts_it(self):
        long_clip = os.path.join(self.dir, "long.wav")
        ffmpeg("-i", self.tracks[0], "-i", self.tracks[1], "-i", self.tracks[2], "-f", "lavfi", "-i",
               "anoisesrc=d=75:c=pink:r=8000:a=0.3:seed=11", "-filter_complex", "concat=n=4:v=0:a=1", long_clip)
        expected = self.cli_identify(long_clip, "--top", "2")
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        c.request("POST", f"/v1/identify?name={long_clip}&top=2", body=read(long_clip, "rb"))
        r = c.getresponse()
        self.assertEqual(json.loads(r.read()), expected)
        self.assertIn("first 120 s", r.getheader("Sonmark-Note"))

    def test_raw_samples_at_another_rate(self):
        raw = os.path.join(self.dir, "clip16k.raw")
        ffmpeg("-i", self.clip, "-f", "s16le", "-ac", "1", "-ar", "16000", raw)
        status, got = self.server.json("POST", "/v1/identify?raw=1&rate=16000", read(raw, "rb"))
        self.assertEqual(status, 200)
        self.assertEqual(got["candidates"][0]["path"], self.tracks[1])
        self.assertAlmostEqual(got["candidates"][0]["offset"], 5.0, delta=0.1)

    def test_catalogue_as_the_commands(self):
        lines = run_tool("index", "list", "--db", self.db, "--format", "json").splitlines()
        self.assertEqual(self.server.json("GET", "/v1/tracks"), (200, {"tracks": [json.loads(l) for l in lines]}))
        stats = json.loads(run_tool("index", "stats", "--db", self.db, "--format", "json"))
        self.assertEqual(self.server.json("GET", "/v1/stats"), (200, stats))
        self.assertEqual(self.server.json("GET", "/healthz"), (200, {"status": "ok"}))
        status, page = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>sonmark", page)
        status, png = self.server.request("POST", "/v1/match-picture", read(self.clip, "rb"))
        self.assertEqual((status, png[:8]), (200, b"\x89PNG\r\n\x1a\n"))

    def test_bad_requests_get_their_4xx_and_the_server_keeps_serving(self):
        wav = read(self.clip, "rb")
        cases = [
            ("empty body", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 400),
            ("text body", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", 415),
            ("header only WAV", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: 44\r\n\r\n" + wav[:44], (415, 422)),
            ("truncated WAV", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (len(wav) // 2)
             + wav[:len(wav) // 2], (415, 422)),
            ("1 GB body", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\nRIFF", 413),
            ("body past the limit", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"".join(b"100000\r\n" + b"\0" * 0x100000 + b"\r\n" for _ in range(9)), 413),
            ("body never sent", b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nRIFF", 408),
            ("unknown path", b"GET /v2/identify HTTP/1.1\r\nHost: t\r\n\r\n", 404),
            ("wrong method", b"GET /v1/identify HTTP/1.1\r\nHost: t\r\n\r\n", 405),
            ("write without token", b"DELETE /v1/tracks/1 HTTP/1.1\r\nHost: t\r\n\r\n", 403),
            ("bad parameter", b"POST /v1/identify?top=0 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nRIFF", 400),
            ("not HTTP", b"HELLO\r\n\r\n", 400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                self.assertIn(self.server.raw(data), status if isinstance(status, tuple) else (status,))
                self.assertEqual(self.server.json("GET", "/healthz")[0], 200)
        with self.subTest("slow client"):
            self.assertEqual(self.server.raw(b"GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", slow=True), 408)
        self.assertEqual(self.server.json("POST", "/v1/identify", wav)[0], 200)

    def test_live_monitor_gives_the_command_events(self):
        stream = os.path.join(self.dir, "stream.raw")
        ffmpeg("-i", self.tracks[1], "-i", self.other, "-i", self.tracks[0], "-filter_complex",
               "concat=n=3:v=0:a=1", "-f", "s16le", "-ac", "1", "-ar", "8000", stream)
        expected = [json.loads(l) for l in run_tool("monitor", "--db", self.db, "--raw", "--format", "json",
                                                    stream).splitlines()]
        samples = read(stream, "rb")
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        # Pieces of odd sizes: a sample may be cut in two.
        pieces = (samples[i:i + 7777] for i in range(0, len(samples), 7777))
        c.request("POST", "/v1/monitor?raw=1", body=pieces, encode_chunked=True)
        r = c.getresponse()
        self.assertEqual((r.status, r.getheader("Content-Type")), (200, "text/event-stream"))
        events = [json.loads(line[6:]) for line in r.read().decode().splitlines() if line.startswith("data: ")]
        self.assertEqual(events[-1], {})
        self.assertEqual(events[:-1], expected)
        self.assertEqual([e["event"] for e in expected], ["start", "end", "start", "end"])


class WritesAndStopTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sonmark-serve-")
        self.track = os.path.join(self.dir, "t.wav")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=15:c=pink:r=8000:a=0.3:seed=4", "-ac", "1", self.track)
        self.db = os.path.join(self.dir, "w.db")
        run_tool("index", "add", "--db", self.db, self.track, ok=(0,))
        run_tool("index", "remove", "--db", self.db, "1", ok=(0,))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_writes_need_the_token_which_never_reaches_the_log(self):
        server = Server(self.db, "--write-token-env", "SONMARK_TEST_TOKEN", env={"SONMARK_TEST_TOKEN": TOKEN})
        try:
            body = read(self.track, "rb")
            self.assertEqual(server.request("POST", "/v1/tracks?title=T", body)[0], 401)
            self.assertEqual(server.request("POST", "/v1/tracks?title=T", body,
                                            {"Authorization": "Bearer wrong-token-0123456789"})[0], 403)
            auth = {"Authorization": "Bearer " + TOKEN}
            status, added = server.json("POST", "/v1/tracks?title=T&path=t.wav", body, auth)
            self.assertEqual((status, added["added"]), (201, True))
            self.assertEqual(server.json("POST", "/v1/tracks?title=T", body, auth)[1]["added"], False)
            # The same audio cut differently identifies as the track: reported, or not stored with skip.
            cut = os.path.join(self.dir, "cut.wav")
            ffmpeg("-ss", "0.3", "-i", self.track, cut)
            status, skipped = server.json("POST", "/v1/tracks?on_duplicate=skip", read(cut, "rb"), auth)
            self.assertEqual((status, skipped["added"], skipped["duplicate_of"]["track"]), (200, False, added["track"]))
            status, reported = server.json("POST", "/v1/tracks?path=cut.wav", read(cut, "rb"), auth)
            self.assertEqual((status, reported["duplicate_of"]["track"]), (201, added["track"]))
            self.assertEqual(server.request("DELETE", f"/v1/tracks/{reported['track']}", None, auth)[0], 200)
            status, answer = server.json("POST", "/v1/identify", body)
            self.assertEqual(answer["candidates"][0]["title"], "T")
            self.assertEqual(server.request("DELETE", f"/v1/tracks/{added['track']}", None, auth)[0], 200)
            self.assertEqual(server.request("DELETE", f"/v1/tracks/{added['track']}", None, auth)[0], 404)
        finally:
            log = server.stop()
        self.assertNotIn(TOKEN, log)
        self.assertNotIn("title=", log)

    def test_answers_follow_the_writes_made_through_the_service(self):
        # Each query's threshold follows the index's size, which the service
        # keeps between queries: its own writes must be seen at once.
        other = os.path.join(self.dir, "u.wav")
        ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=10:c=pink:r=8000:a=0.3:seed=5", "-ac", "1", other)
        server = Server(self.db, "--write-token-env", "SONMARK_TEST_TOKEN", env={"SONMARK_TEST_TOKEN": TOKEN})
        auth = {"Authorization": "Bearer " + TOKEN}

        def threshold_as_the_command():
            status, got = server.json("POST", f"/v1/identify?name={self.track}", read(self.track, "rb"))
            self.assertEqual(status, 200)
            self.assertEqual(got, json.loads(run_tool("identify", "--db", self.db, "--format", "json", self.track)))
            return got["threshold"]
        try:
            self.assertEqual(server.json("POST", "/v1/tracks?path=t.wav", read(self.track, "rb"), auth)[0], 201)
            thresholds = [threshold_as_the_command()]
            status, added = server.json("POST", "/v1/tracks?path=u.wav", read(other, "rb"), auth)
            self.assertEqual(status, 201)
            thresholds.append(threshold_as_the_command())
            self.assertEqual(server.request("DELETE", f"/v1/tracks/{added['track']}", None, auth)[0], 200)
            thresholds.append(threshold_as_the_command())
        finally:
            server.stop()
        self.assertNotEqual(thresholds[0], thresholds[1])  # the add moved it, the removal moved it back
        self.assertEqual(thresholds[0], thresholds[2])

    def test_a_stop_finishes_the_request_in_flight_and_too_many_get_429(self):
        server = Server(self.db, "--threads", "2", "--max-requests", "1")
        body = read(self.track, "rb")
        s = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        s.sendall(b"POST /v1/identify HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:1000])
        time.sleep(0.3)
        self.assertEqual(server.raw(b"GET /v1/stats HTTP/1.1\r\nHost: t\r\n\r\n"), 429)
        server.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        s.sendall(body[1000:])
        answer = s.recv(4096)
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
        self.assertEqual(server.proc.wait(timeout=20), 0)
        self.assertIn("stopped", server.stop())


if __name__ == "__main__":
    TOOL, FFMPEG = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
