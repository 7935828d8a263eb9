"""The page of `sonmark serve` in a real browser: headless Chromium, driven
through ChromeDriver's WebDriver protocol, chooses a clip in the file field
and must show the track, the offset and the match picture; with the check of
near misses unticked the request asks for verify=0, and the answer comes.

Usage: page_test.py SONMARK FFMPEG
SONMARK_PAGE_SCREENSHOT=FILE.png keeps a screenshot of the answered page.
Exits 77 (skipped) when Chromium or ChromeDriver is not installed; they are
found on PATH, or named by SONMARK_CHROMIUM and SONMARK_CHROMEDRIVER.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as r:
            return json.loads(r.read())["value"]

    def start(self, chromium, profile):
        args = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome",
                                                 "goog:chromeOptions": {"binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def find(self, css):
        try:
            return self.call("POST", self.s("/element"), {"using": "css selector", "value": css})[ELEMENT]
        except urllib.error.HTTPError:
            return None

    def text(self, element):
        return self.call("GET", self.s(f"/element/{element}/text"))

    def script(self, source):
        return self.call("POST", self.s("/execute/sync"), {"script": source, "args": []})


def main():
    tool, ffmpeg = sys.argv[1], sys.argv[2]
    chromium = os.environ.get("SONMARK_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver_program = os.environ.get("SONMARK_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium or not driver_program:
        print("skipped: Chromium and ChromeDriver are needed (Debian: chromium chromium-driver)")
        return 77

    work = tempfile.mkdtemp(prefix="sonmark-page-")
    processes = []
    try:
        track, clip, clip2, db = (os.path.join(work, n) for n in ("song.wav", "clip.wav", "clip2.wav", "index.db"))
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run(ffmpeg, "-loglevel", "error", "-f", "lavfi", "-i", "anoisesrc=d=20:c=pink:r=8000:a=0.3:seed=7",
            "-ac", "1", "-metadata", "title=Pink Seven", track)
        run(ffmpeg, "-loglevel", "error", "-ss", "6", "-t", "8", "-i", track, clip)
        run(ffmpeg, "-loglevel", "error", "-ss", "2", "-t", "8", "-i", track, clip2)
        run(tool, "index", "add", "--db", db, track)

        log = open(os.path.join(work, "serve.log"), "w+")
        server = subprocess.Popen([tool, "serve", "--db", db, "--listen", "127.0.0.1:0"], stderr=log)
        processes.append(server)
        port = wait_for(lambda: re.search(r"127\.0\.0\.1:(\d+)/", open(log.name).read()), "the server").group(1)

        driver_port = free_port()
        driver_log = open(os.path.join(work, "chromedriver.log"), "w")
        processes.append(subprocess.Popen([driver_program, f"--port={driver_port}"], stdout=driver_log,
                                          stderr=subprocess.STDOUT))
        browser = WebDriver(driver_port)
        wait_for(lambda: _answers(browser), "ChromeDriver")
        browser.start(chromium, os.path.join(work, "profile"))
        try:
            browser.call("POST", browser.s("/url"), {"url": f"http://127.0.0.1:{port}/"})
            field = wait_for(lambda: browser.find("#file"), "the file field")
            # The identify requests the page sends, as it sends them.
            browser.script("window.sent = []; const f = window.fetch;"
                           "window.fetch = (u, o) => { window.sent.push(String(u)); return f(u, o); };")
            browser.call("POST", browser.s(f"/element/{field}/value"), {"text": clip})
            row = wait_for(lambda: browser.find("#answer tbody tr"), "an answer row")
            text = browser.text(row)
            print("answer row:", text)
            assert "Pink Seven" in text, text
            offset = float(re.search(r"(\d+\.\d+) s", text).group(1))
            assert abs(offset - 6.0) < 0.1, text
            wait_for(lambda: browser.script(
                "const p = document.getElementById('picture'); return !p.hidden && p.naturalWidth > 0;"),
                "the match picture")
            sent = browser.script("return window.sent.filter(u => u.includes('/v1/identify'));")
            assert len(sent) == 1 and "verify=" not in sent[0], sent

            # The check of near misses unticked: verify=0, and the answer still comes.
            assert browser.script("const v = document.getElementById('verify'); v.click(); return v.checked;") is False
            browser.call("POST", browser.s(f"/element/{field}/clear"), {})
            browser.call("POST", browser.s(f"/element/{field}/value"), {"text": clip2})
            second = wait_for(lambda: (lambda t: t if t and t != text else None)(browser.script(
                "const r = document.querySelector('#answer tbody tr');"
                "return !document.getElementById('answer').hidden && r && r.textContent;")), "the second answer")
            assert abs(float(re.search(r"(\d+\.\d+) s", second).group(1)) - 2.0) < 0.1, second
            sent = browser.script("return window.sent.filter(u => u.includes('/v1/identify'));")
            assert len(sent) == 2 and "verify=0" in sent[1], sent
            wait_for(lambda: browser.script(
                "const p = document.getElementById('picture'); return !p.hidden && p.naturalWidth > 0;"),
                "the match picture")
            if os.environ.get("SONMARK_PAGE_SCREENSHOT"):  # to look at the page by hand
                import base64
                with open(os.environ["SONMARK_PAGE_SCREENSHOT"], "wb") as f:
                    f.write(base64.b64decode(browser.call("GET", browser.s("/screenshot"))))
        finally:
            browser.call("DELETE", browser.s(""))
        print("page test passed")
        return 0
    finally:
        for p in processes:
            p.terminate()
            p.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)


def _answers(browser):
    try:
        return browser.call("GET", "/status")["ready"]
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
