"""Load bench of `sonmark serve` against loopback, beside the command line.

Builds a catalogue of generated tracks, then measures side by side in one run:
- the command line: one `sonmark identify` process over all clips (whole
  query incl. decoding, processor time per clip from --timing), and one
  process per clip;
- the service: 1, 4 and 16 clients posting 10 s clips for a bounded time:
  throughput, p50 and p99 latency, the server's resident memory before and
  after.
Reports throughput against cores x the single-thread CLI rate, and the
per-request overhead (service latency at one client minus the CLI's time).

Usage: load_bench.py SONMARK [--tracks 30] [--seconds 10] [--requests 10000]
"""
import argparse
import http.client
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import multiprocessing
import time


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    """User + system processor time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def _client(job):
    """One client process: posts clips on one connection until the time or its share of requests is up."""
    port, bodies, first, step, seconds, requests = job
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    latencies, i, stop = [], first, time.monotonic() + seconds
    while time.monotonic() < stop and len(latencies) < requests:
        t = time.perf_counter()
        c.request("POST", "/v1/identify", body=bodies[i % len(bodies)])
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit(f"status {r.status}")
        latencies.append(time.perf_counter() - t)
        i += step
    return latencies


def load(port, bodies, clients, seconds, max_requests, on_sample=None):
    """Clients in processes of their own, so the clients' interpreter is not what limits the rate."""
    jobs = [(port, bodies, k, clients, seconds, -(-max_requests // clients)) for k in range(clients)]
    start = time.perf_counter()
    with multiprocessing.Pool(clients) as pool:
        pending = pool.map_async(_client, jobs)
        while not pending.ready():
            pending.wait(1)
            if on_sample:
                on_sample(time.perf_counter() - start)
        latencies = [x for part in pending.get() for x in part]
    return len(latencies) / (time.perf_counter() - start), latencies


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--tracks", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=10, help="time per load level")
    ap.add_argument("--requests", type=int, default=10000, help="at most this many requests per load level")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--server-cpus", help="cores of the server, e.g. 0-9 (taskset); the clients get the others")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="sonmark-load-")
    try:
        tracks = []
        for seed in range(1, args.tracks + 1):
            path = os.path.join(work, f"t{seed}.wav")
            ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d=60:c=pink:r=8000:a=0.3:seed={seed}", "-ac", "1", path)
            tracks.append(path)
        db = os.path.join(work, "index.db")
        subprocess.run([args.tool, "index", "add", "--db", db, *tracks], check=True, capture_output=True)
        clips = []
        for k, track in enumerate(tracks[:20]):
            clip = os.path.join(work, f"clip{k}.wav")
            ffmpeg("-ss", str(5 + k), "-t", "10", "-i", track, "-ar", "44100", clip)
            clips.append(clip)
        bodies = [open(c, "rb").read() for c in clips]

        # The command line, one process for all clips: processor time per clip.
        # The command line runs on the server's cores, so both are timed alike.
        pin = ["taskset", "-c", args.server_cpus] if args.server_cpus else []
        # Processor time of the whole process (all its threads) per clip, as
        # for the server below; start-up is spread over 100 clips.
        def cli_pass():
            before = os.times()
            subprocess.run([*pin, args.tool, "identify", "--db", db, *clips * 5], check=True, capture_output=True)
            after = os.times()
            return ((after.children_user - before.children_user) +
                    (after.children_system - before.children_system)) / (len(clips) * 5) * 1e3
        cli_ms = statistics.median(cli_pass() for _ in range(5))  # the machine may be shared: a median of 5
        # One process per clip, as a shell script would call it.
        t = time.perf_counter()
        for c in clips:
            subprocess.run([args.tool, "identify", "--db", db, c], check=True, capture_output=True)
        per_process_ms = (time.perf_counter() - t) / len(clips) * 1e3

        log = open(os.path.join(work, "serve.log"), "w+")
        if args.server_cpus:
            server_cores = _cpus(args.server_cpus)
            os.sched_setaffinity(0, set(range(os.cpu_count())) - server_cores)
        server = subprocess.Popen([*pin, args.tool, "serve", "--db", db, "--listen", "127.0.0.1:0",
                                   "--threads", str(args.threads), "--max-requests", "1000"], stderr=log)
        try:
            deadline = time.monotonic() + 10
            while not re.search(r"127\.0\.0\.1:(\d+)/", open(log.name).read()):
                if time.monotonic() > deadline:
                    raise SystemExit("serve did not start")
                time.sleep(0.05)
            port = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log.name).read()).group(1))
            load(port, bodies, 1, 1, 50)  # warm up: one store and handle per thread
            rss0 = rss_kib(server.pid)
            cores = min(args.threads, len(server_cores) if args.server_cpus else os.cpu_count())
            print(f"processor: {_cpu()}, {os.cpu_count()} cores, server threads {args.threads}"
                  + (f" on cores {args.server_cpus}, clients on the others" if args.server_cpus else ""))
            print(f"CLI, one process for 100 clips: {cli_ms:.2f} ms processor time per 10 s clip "
                  f"(single-thread rate {1e3 / cli_ms:.0f} clips/s)")
            print(f"CLI, one process per clip: {per_process_ms:.1f} ms wall per clip")
            print("clients  requests  clips/s   p50 ms  p99 ms  p99/p50  vs cores x CLI rate  server cpu ms/req  RSS MB")
            one_client_p50 = None
            for clients in (1, 4, 16):
                cpu0 = cpu_seconds(server.pid)
                rate, lat = load(port, bodies, clients, args.seconds, args.requests)
                cpu_per_request = (cpu_seconds(server.pid) - cpu0) / len(lat) * 1e3
                p50, p99 = percentile(lat, 50) * 1e3, percentile(lat, 99) * 1e3
                one_client_p50 = one_client_p50 or p50
                print(f"{clients:7d}  {len(lat):8d}  {rate:7.0f}  {p50:7.2f} {p99:7.2f}  {p99 / p50:7.2f}  "
                      f"{rate / (cores * 1e3 / cli_ms):19.2f}  {cpu_per_request:17.2f}  {rss_kib(server.pid) / 1024:6.1f}")
            print(f"per-request processor overhead: {cpu_per_request - cli_ms:.2f} ms (server processor time per "
                  f"request at 16 clients - CLI processor time per clip)")
            print(f"per-request overhead at one client: {one_client_p50 - cli_ms:.2f} ms "
                  f"(service p50 {one_client_p50:.2f} ms - CLI processor time {cli_ms:.2f} ms)")
            print(f"server memory: {rss0 / 1024:.1f} MB after warm-up, {rss_kib(server.pid) / 1024:.1f} MB at the end")
            # Memory over many requests: 16 clients until --requests are served.
            samples = []
            _, lat = load(port, bodies, 16, 3600, args.requests,
                          lambda t: samples.append((t, rss_kib(server.pid) / 1024)))
            print(f"RSS MB over {len(lat)} requests at 16 clients, every 5 s: "
                  + ", ".join(f"{mb:.1f}" for t, mb in samples[::5]) + f", end {rss_kib(server.pid) / 1024:.1f}")
        finally:
            server.terminate()
            server.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _cpus(text):
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return cores


def _cpu():
    with open("/proc/cpuinfo") as f:
        info = f.read()
    name = re.search(r"model name\s*:\s*(.*)", info)
    family = re.search(r"cpu family\s*:\s*(\d+)", info)
    avx = "AVX-512" if "avx512f" in info else "AVX2" if "avx2" in info else "no AVX2"
    return f"{name.group(1) if name else '?'} (family {family.group(1) if family else '?'}, {avx})"


if __name__ == "__main__":
    main()
