"""Load bench of `sonmark serve` against loopback, beside the command line.

Builds a catalogue of generated tracks and 10 s clips, then measures side by
side in one run, in rounds that alternate the two so that a change in the
machine's load (it may be shared) falls on both alike; medians over rounds:
- the command line's in-process query: `sonmark identify` over the clips
  five times and once in one process; the difference per clip is the wall
  and processor time of a whole query (decoding included) without the
  process start and the opening of the index;
- one client, with the server's threads and the command line on one core
  taking turns; then 4 and 16 clients with the server on --server-cpus and
  the client processes on the other cores: throughput (requests done while
  every client sends), p50 and p99 latency, the server's processor time per
  request; and as many command lines at once, the machine's own scaling.
Throughput is compared with min(clients, server cores) x the command line's
single-thread rate of the same round (a client has one request in flight,
so one client keeps one core busy at most). The per-request overhead is the
service's p50 latency at one client minus the command line's in-process
wall time per clip, round by round; the HTTP exchange alone is timed with
the same bodies refused once read. Last, the server's resident memory over
--requests requests at 16 clients.

Usage: load_bench.py SONMARK [--tracks 30] [--seconds 10] [--requests 10000]
                     [--threads 8 --server-cpus 0-7] [--rounds 10]
"""
import argparse
import http.client
import multiprocessing
import os
import re
import resource
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

BODIES = []  # the clips' bytes, inherited by the client processes


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    """Processor time of all threads of a process so far, to the nanosecond."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that has just ended
    return total / 1e9


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def _client(job):
    """One client process: from `start` on, posts clips on one connection until the time or its share of
    requests is up. Returns the latency and the end of each request."""
    port, first, step, start, seconds, requests, target, status = job
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.connect()
    time.sleep(max(0.0, start - time.monotonic()))
    done, i, stop = [], first, start + seconds
    while time.monotonic() < stop and len(done) < requests:
        t = time.perf_counter()
        c.request("POST", target, body=BODIES[i % len(BODIES)])
        r = c.getresponse()
        r.read()
        if r.status != status:
            raise SystemExit(f"status {r.status}")
        done.append((time.perf_counter() - t, time.monotonic()))
        i += step
    c.close()
    return done


def load(pool, port, clients, seconds, max_requests, on_sample=None, target="/v1/identify", status=200):
    """`clients` clients at once, each in a process of its own (the clients' interpreter must not be what
    limits the rate), started together. The rate counts the requests done from their common start until
    the first client stops, while all of them were sending."""
    start = time.monotonic() + 0.3  # every client connected and waiting
    jobs = [(port, k, clients, start, seconds, -(-max_requests // clients), target, status) for k in range(clients)]
    pending = pool.map_async(_client, jobs, chunksize=1)
    while not pending.ready():
        pending.wait(1)
        if on_sample:
            on_sample()
    parts = pending.get()
    first_stop = min(part[-1][1] for part in parts)
    return (sum(end <= first_stop for part in parts for _, end in part) / (first_stop - start),
            [latency for part in parts for latency, _ in part])


def timed_load(pool, port, pid, clients, seconds, max_requests):
    """load(), with the server's processor milliseconds per request."""
    cpu0 = cpu_seconds(pid)
    rate, lat = load(pool, port, clients, seconds, max_requests)
    return rate, lat, (cpu_seconds(pid) - cpu0) / len(lat) * 1e3


def pin_server(pid, cores):
    for task in os.listdir(f"/proc/{pid}/task"):
        os.sched_setaffinity(int(task), cores)


def cli_in_parallel(n, pin, tool, db, clips):
    """Clips per second of n command lines at once, each as cli_per_clip measures it."""
    done = []
    threads = [threading.Thread(target=lambda: done.append(cli_per_clip(pin, tool, db, clips))) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(1e3 / w for w, _ in done)


def cli_per_clip(pin, tool, db, clips):
    """Wall and processor milliseconds per clip of `sonmark identify` inside one process: a pass over the
    clips five times minus a pass over them once."""
    def run(times):
        before, t = resource.getrusage(resource.RUSAGE_CHILDREN), time.perf_counter()
        subprocess.run([*pin, tool, "identify", "--db", db, *clips * times], check=True, capture_output=True)
        wall, after = time.perf_counter() - t, resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    w1, c1 = run(1)
    w5, c5 = run(5)
    n = 4 * len(clips)
    return (w5 - w1) / n * 1e3, (c5 - c1) / n * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--tracks", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=10, help="time per load level, over all rounds")
    ap.add_argument("--requests", type=int, default=10000,
                    help="at most this many requests per load level; also the length of the memory run")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--server-cpus", help="cores of the server and the command line, e.g. 0-7 (taskset); "
                                          "the clients get the others")
    ap.add_argument("--rounds", type=int, default=10, help="rounds alternating the command line and the service")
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
        BODIES.extend(open(c, "rb").read() for c in clips)

        pin = ["taskset", "-c", args.server_cpus] if args.server_cpus else []
        # One process per clip, as a shell script would call it.
        t = time.perf_counter()
        for c in clips:
            subprocess.run([*pin, args.tool, "identify", "--db", db, c], check=True, capture_output=True)
        per_process_ms = (time.perf_counter() - t) / len(clips) * 1e3

        log = open(os.path.join(work, "serve.log"), "w+")
        server_cores = _cpus(args.server_cpus) if args.server_cpus else set(range(os.cpu_count()))
        server = subprocess.Popen([*pin, args.tool, "serve", "--db", db, "--listen", "127.0.0.1:0",
                                   "--threads", str(args.threads), "--max-requests", "1000"], stderr=log)
        if args.server_cpus:
            os.sched_setaffinity(0, set(range(os.cpu_count())) - server_cores)  # the clients, inherited
        pool = multiprocessing.get_context("fork").Pool(16)
        try:
            deadline = time.monotonic() + 10
            while not re.search(r"127\.0\.0\.1:(\d+)/", open(log.name).read()):
                if time.monotonic() > deadline:
                    raise SystemExit("serve did not start")
                time.sleep(0.05)
            port = int(re.search(r"127\.0\.0\.1:(\d+)/", open(log.name).read()).group(1))
            # Warm-up: every thread gets its store, handle and buffers; the index and the clips are in the
            # page cache for both.
            load(pool, port, 16, 2, 10**9)
            cli_per_clip(pin, args.tool, db, clips)
            rss0 = rss_kib(server.pid)
            cores = min(args.threads, len(server_cores))

            levels = (1, 4, 16)
            cli, runs, http_only = [], {n: [] for n in levels}, []
            parallel = {4: [], cores: []}
            per_level = args.seconds / args.rounds
            one_core = min(server_cores)
            for k in range(args.rounds):
                # One client keeps one server thread busy at a time: for it, the server's threads and the
                # command line share one core, taking turns (in either order), so that both run on the same
                # core under the load of the same moment (the machine may be shared).
                pin_server(server.pid, {one_core})
                steps = [lambda: cli.append(cli_per_clip(["taskset", "-c", str(one_core)], args.tool, db, clips)),
                         lambda: runs[1].append(timed_load(pool, port, server.pid, 1, per_level, args.requests // args.rounds))]
                for step in steps[::1 if k % 2 == 0 else -1]:
                    step()
                pin_server(server.pid, server_cores)
                # The machine's own scaling: as many command lines at once as the load's busy cores.
                for n in (4, cores):
                    parallel[n].append(cli_in_parallel(n, pin, args.tool, db, clips))
                for clients in levels[1:]:
                    runs[clients].append(timed_load(pool, port, server.pid, clients, per_level, args.requests // args.rounds))
                # The same exchange without the query: the body is read, then the request refused (top=0).
                _, lat = load(pool, port, 1, per_level / 4, 10**9, target="/v1/identify?top=0", status=400)
                http_only.append(percentile(lat, 50) * 1e3)
            cli_wall = statistics.median(w for w, _ in cli)
            cli_cpu = statistics.median(c for _, c in cli)

            print(f"processor: {_cpu()}, {os.cpu_count()} cores, server threads {args.threads}"
                  + (f" on cores {args.server_cpus}, clients on the others" if args.server_cpus else "")
                  + f"; {args.rounds} rounds, medians over the rounds")
            print(f"CLI in-process query of a 10 s clip, on core {one_core}: {cli_wall:.2f} ms wall, {cli_cpu:.2f} ms processor "
                  f"(single-thread rate {1e3 / cli_wall:.0f} clips/s; rounds: "
                  + ", ".join(f"{w:.2f}" for w, _ in cli) + " ms)")
            print(f"CLI, one process per clip: {per_process_ms:.1f} ms wall per clip")
            for n, rates in parallel.items():
                print(f"CLI, {n} processes at once: {statistics.median(rates):.0f} clips/s, "
                      f"{statistics.median(r * w / 1e3 / n for r, (w, _) in zip(rates, cli)):.2f} x {n} x the single-thread rate")
            print("clients  requests  clips/s   p50 ms  p99 ms  p99/p50  vs min(clients,cores) x CLI rate"
                  "  vs as many CLIs at once  server cpu ms/req")
            def versus_parallel(clients, rs):
                n = min(clients, cores)
                if n not in parallel:
                    return "-"
                return f"{statistics.median(rate / p for (rate, _, _), p in zip(rs, parallel[n])):.2f}"
            for clients in levels:
                rs = runs[clients]
                p50s = [percentile(l, 50) * 1e3 for _, l, _ in rs]
                p99s = [percentile(l, 99) * 1e3 for _, l, _ in rs]
                # Each round against the command line's rate of the same round.
                ratio = statistics.median(rate * w / 1e3 / min(clients, cores) for (rate, _, _), (w, _) in zip(rs, cli))
                print(f"{clients:7d}  {sum(len(l) for _, l, _ in rs):8d}  {statistics.median(r for r, _, _ in rs):7.0f}  "
                      f"{statistics.median(p50s):7.2f} {statistics.median(p99s):7.2f}  "
                      f"{statistics.median(b / a for a, b in zip(p50s, p99s)):7.2f}  {ratio:33.2f}  "
                      f"{versus_parallel(clients, rs):24}  "
                      f"{statistics.median(c for _, _, c in rs):17.2f}")
            overhead = [percentile(l, 50) * 1e3 - w for (_, l, _), (w, _) in zip(runs[1], cli)]
            cpu_overhead = [c - cc for (_, _, c), (_, cc) in zip(runs[1], cli)]
            print(f"per-request overhead at one client: {statistics.median(overhead):.2f} ms (service p50 latency "
                  f"- CLI in-process wall time per clip on the same core, per round: "
                  + ", ".join(f"{x:+.2f}" for x in overhead) + ")")
            print(f"per-request processor overhead at one client: {statistics.median(cpu_overhead):.2f} ms "
                  f"(server processor time per request - CLI in-process processor time per clip on the same core, per round: "
                  + ", ".join(f"{x:+.2f}" for x in cpu_overhead) + ")")
            print(f"HTTP exchange of a 10 s clip without the query (body read, then refused): "
                  f"{statistics.median(http_only):.2f} ms p50")
            print(f"server memory: {rss0 / 1024:.1f} MB after warm-up, {rss_kib(server.pid) / 1024:.1f} MB "
                  f"after the rounds")
            # Memory over many requests: 16 clients until --requests are served.
            samples = []
            _, lat = load(pool, port, 16, 3600, args.requests, lambda: samples.append(rss_kib(server.pid) / 1024))
            print(f"RSS MB over {len(lat)} requests at 16 clients, every 5 s: "
                  + ", ".join(f"{mb:.1f}" for mb in samples[::5]) + f"; highest {max(samples):.1f}, "
                  f"end {rss_kib(server.pid) / 1024:.1f}")
        finally:
            pool.terminate()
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
