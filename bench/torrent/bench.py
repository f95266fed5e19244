#!/usr/bin/python3
"""kuv-torrent against aria2c on the same local aria2c seeder of one large
torrent over loopback, alternated over several rounds with the floor of a
download (kuv-bench-torrent-floor: receive over loopback, write in 16 KiB
blocks, check each piece's SHA-1) and the machine's limits (sha1sum of the
file, write speed) beside them; then seeding the torrent to one aria2c
leecher, kuv-torrent against aria2c as the seeder (CPU per byte served);
then rate-limit accuracy from both ends and the start-up time of
-capabilities.

Run through bench/torrent/run.sh, which puts it in a loopback-only network
namespace (everything here binds 127.0.0.1 with fixed ports)."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TRACKER_PORT = 26969
SEEDER_PORT = 26881
SEEDER_RPC = 26800
LEECHER_PORT = 26882
LEECHER_RPC = 26801
FLOOR_PORT = 26883
QUIET_PEER = [
    "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
    "--enable-peer-exchange=false", "--interface=127.0.0.1", "--quiet=true",
]


def log(text):
    print(text, file=sys.stderr, flush=True)


def timed(argv):
    """Runs argv under /usr/bin/time -v: (wall s, cpu s, peak RSS KiB,
    voluntary context switches, i.e. how often it waited to be woken)."""
    result = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({result.returncode}):\n{result.stderr[-2000:]}")
    fields = {}
    for line in result.stderr.splitlines():
        key, _, value = line.strip().partition(": ")
        fields[key] = value
    clock = fields["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
    wall = sum(float(part) * 60 ** i for i, part in enumerate(reversed(clock)))
    cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
    return (wall, cpu, int(fields["Maximum resident set size (kbytes)"]),
            int(fields["Voluntary context switches"]))


def rpc(port, method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": "b", "method": method, "params": params}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/jsonrpc", data=body,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as answer:
        return json.load(answer)["result"]


def rpc_counter(port, key):
    """Sum of `key` over the peer's active downloads (bytes)."""
    return sum(int(d[key]) for d in rpc(port, "aria2.tellActive", [[key]]))


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.1)


def start_aria2(directory, torrent, port, rpc_port, seed, extra=()):
    argv = ["aria2c", f"--dir={directory}", f"--listen-port={port}", "--enable-rpc=true",
            f"--rpc-listen-port={rpc_port}", "--rpc-listen-all=false"] + QUIET_PEER
    argv += ["--bt-seed-unverified=true", "--seed-ratio=0.0"] if seed else \
        ["--seed-time=0", "--bt-tracker-interval=1"]
    argv += list(extra) + [torrent]
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready():
        try:
            rpc(rpc_port, "aria2.getVersion", [])
            return True
        except OSError:
            return False
    wait_for(ready, "aria2c RPC")
    return process


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def cpu_seconds(pid):
    """User and system CPU seconds of a running process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def piece_hashes(torrent, path):
    """Writes the torrent's piece digests (20 bytes each) to `path`; returns
    the piece length."""
    with open(torrent, "rb") as source:
        data = source.read()
    at = data.index(b"6:pieces") + len(b"6:pieces")
    colon = data.index(b":", at)
    length = int(data[at:colon])
    with open(path, "wb") as out:
        out.write(data[colon + 1:colon + 1 + length])
    at = data.index(b"12:piece lengthi") + len(b"12:piece lengthi")
    return int(data[at:data.index(b"e", at)])


def floor_run(floor, content, target, piece_length, hashes):
    """The floor program receiving `content` into `target`: (wall, cpu, rss)
    of the receiving side only."""
    os.makedirs(target, exist_ok=True)
    sender = subprocess.Popen([floor, "send", content, str(FLOOR_PORT)])
    try:
        return timed([floor, "recv", str(FLOOR_PORT), os.path.join(target, "big.bin"),
                      str(piece_length), hashes])
    finally:
        if sender.wait(30) != 0:
            raise RuntimeError("the floor's sender failed")


class EventReader:
    """kuv-torrent's event lines with the time each one was read."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append((time.monotonic(), json.loads(line)))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(30)
        self.thread.join(10)
        return status


def interpolate(samples, t):
    """Linear value at t from (time, value) samples."""
    for (t0, v0), (t1, v1) in zip(samples, samples[1:]):
        if t0 <= t <= t1:
            return v0 if t1 == t0 else v0 + (v1 - v0) * (t - t0) / (t1 - t0)
    raise RuntimeError("window outside the samples")


def rate_window(argv, key, peer_port, peer_key, window):
    """Average rate over `window` seconds from kuv-torrent's own totals (`key`)
    and from the peer's RPC counter, over the same stretch of time."""
    reader = EventReader(argv)
    peer = []
    start = None
    try:
        deadline = time.monotonic() + window + 180
        while time.monotonic() < deadline:
            peer.append((time.monotonic(), rpc_counter(peer_port, peer_key)))
            if start is None:
                first = [(t, e) for t, e in reader.lines if e.get(key, 0) > 0]
                if first:
                    start = first[0]
            else:
                later = [(t, e) for t, e in reader.lines if t >= start[0] + window]
                if later and peer[-1][0] > later[0][0]:
                    end = later[0]
                    break
            time.sleep(0.1)
        else:
            raise RuntimeError(f"no traffic measured for {argv}")
    finally:
        reader.stop()
    seconds = end[0] - start[0]
    own = (end[1][key] - start[1][key]) / seconds
    seen = (interpolate(peer, end[0]) - interpolate(peer, start[0])) / seconds
    return own, seen, seconds


def serve_once(seeder_argv, kuv_events, torrent, content, target, leecher_port):
    """One seeder (argv) serving the whole torrent to a fresh aria2c leecher
    over TCP: (wall s until the leecher has it all, the seeder's CPU seconds
    while serving, its peak RSS KiB). A kuv-torrent seeder checks the data
    before it seeds; that check is not counted, only what serving costs."""
    if kuv_events:
        reader = EventReader(seeder_argv)
        wait_for(lambda: any(e["type"] == "seeding" for _, e in reader.lines), "kuv seeding")
        pid = reader.process.pid
    else:
        seeder = start_aria2(os.path.dirname(content), torrent, SEEDER_PORT, SEEDER_RPC, seed=True)
        pid = seeder.pid
    try:
        time.sleep(1)  # its first announce
        before = cpu_seconds(pid)
        start = time.monotonic()
        subprocess.run(["aria2c", f"--dir={target}", f"--listen-port={leecher_port}",
                        "--seed-time=0", "--bt-tracker-interval=1",
                        "--file-allocation=falloc"] + QUIET_PEER + [torrent],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=300)
        wall = time.monotonic() - start
        return wall, cpu_seconds(pid) - before, peak_rss_kib(pid)
    finally:
        if kuv_events:
            reader.stop()
        else:
            stop(seeder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory holding kuv-torrent")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=20.0)
    parser.add_argument("--floor", required=True, help="the kuv-bench-torrent-floor program")
    parser.add_argument("--skip-limits", action="store_true",
                        help="leave out the rate-limit and start-up figures")
    parser.add_argument("--seed-rounds", type=int, default=None,
                        help="seeding rounds (default: --rounds)")
    args = parser.parse_args()
    kuv = os.path.join(args.bin, "kuv-torrent")

    work = tempfile.mkdtemp(prefix="kuv-torrent-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    tracker_dir = tempfile.mkdtemp(prefix="kuv-bench-tracker-", dir="/var/tmp")
    os.chmod(tracker_dir, 0o755)  # opentracker runs as "nobody" inside it
    processes = []
    try:
        seed_dir = os.path.join(work, "seed")
        os.makedirs(seed_dir)
        content = os.path.join(seed_dir, "big.bin")
        size = args.size_mib * 1024 * 1024

        log("floor: write speed")
        scratch = os.path.join(work, "zeros")
        start = time.monotonic()
        subprocess.run(["dd", "if=/dev/zero", f"of={scratch}", "bs=1M", f"count={args.size_mib}",
                        "conv=fdatasync", "status=none"], check=True)
        write_seconds = time.monotonic() - start
        os.remove(scratch)

        log(f"making {args.size_mib} MiB of content and its torrent")
        with open(content, "wb") as out:
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=out, check=True)
        sha1 = timed(["sha1sum", content])
        torrent = os.path.join(work, "big.torrent")
        subprocess.run(["mktorrent", "-l", "18", "-a",
                        f"http://127.0.0.1:{TRACKER_PORT}/announce", "-o", torrent, content],
                       check=True, stdout=subprocess.DEVNULL)
        shown = subprocess.run(["aria2c", "-S", torrent], capture_output=True, text=True,
                               check=True).stdout
        infohash = re.search(r"^Info Hash: ([0-9a-f]{40})$", shown, re.M).group(1)

        with open(os.path.join(tracker_dir, "whitelist"), "w") as out:
            out.write(infohash + "\n")
        os.chmod(os.path.join(tracker_dir, "whitelist"), 0o644)
        tracker = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(TRACKER_PORT),
                                    "-P", str(TRACKER_PORT), "-d", tracker_dir, "-u", "nobody",
                                    "-w", "whitelist"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(tracker)
        seeder = start_aria2(seed_dir, torrent, SEEDER_PORT, SEEDER_RPC, seed=True)
        processes.append(seeder)
        time.sleep(1)  # its first announce

        def fresh(name):
            path = os.path.join(work, name)
            shutil.rmtree(path, ignore_errors=True)
            return path

        def check(path):
            subprocess.run(["cmp", "--quiet", content, os.path.join(path, "big.bin")], check=True)
            shutil.rmtree(path)

        hashes = os.path.join(work, "pieces.sha1")
        piece_length = piece_hashes(torrent, hashes)
        contenders = ["kuv-torrent", "aria2c", "floor"]
        results = {name: [] for name in contenders}
        for round_number in range(args.rounds):
            # Each takes every place in the order in turn, so that none is
            # always the one that runs after another's page-cache writes.
            shift = round_number % len(contenders)
            for name in contenders[shift:] + contenders[:shift]:
                target = fresh("download")
                if name == "floor":
                    measured = floor_run(args.floor, content, target, piece_length, hashes)
                elif name == "kuv-torrent":
                    argv = [kuv, "-source", torrent, "-dir", target]
                else:
                    argv = ["aria2c", f"--dir={target}", f"--listen-port={LEECHER_PORT}",
                            "--seed-time=0", "--file-allocation=falloc"] + QUIET_PEER + [torrent]
                if name != "floor":
                    measured = timed(argv)
                check(target)
                results[name].append(measured)
                log(f"round {round_number + 1} {name}: wall {measured[0]:.2f} s, "
                    f"cpu {measured[1]:.2f} s, rss {measured[2] / 1024:.1f} MiB, "
                    f"{measured[3]} wake-ups")

        rates = []
        limits = () if args.skip_limits else (1048576, 4194304)
        for limit in limits:
            target = fresh("limited")
            own, seen, seconds = rate_window(
                [kuv, "-download-limit", str(limit), "-source", torrent, "-dir", target],
                "downloadedTotal", SEEDER_RPC, "uploadLength", args.window)
            rates.append(("download", limit, own, seen, seconds))
            log(f"download limit {limit}: own {own:.0f} B/s, seeder {seen:.0f} B/s")
            shutil.rmtree(target)
        stop(seeder)
        for limit in limits:
            target = fresh("leech")
            leecher = start_aria2(target, torrent, LEECHER_PORT, LEECHER_RPC, seed=False)
            processes.append(leecher)
            own, seen, seconds = rate_window(
                [kuv, "-seed-only", "-upload-limit", str(limit), "-source", torrent,
                 "-dir", seed_dir],
                "uploadedTotal", LEECHER_RPC, "completedLength", args.window)
            stop(leecher)
            rates.append(("upload", limit, own, seen, seconds))
            log(f"upload limit {limit}: own {own:.0f} B/s, leecher {seen:.0f} B/s")
            shutil.rmtree(target)

        seeding = {"kuv-torrent": [], "aria2c": []}
        seed_rounds = args.rounds if args.seed_rounds is None else args.seed_rounds
        for round_number in range(seed_rounds):
            for name in (("kuv-torrent", "aria2c") if round_number % 2 == 0
                         else ("aria2c", "kuv-torrent")):
                target = fresh("leech")
                # A port of its own each time: the tracker still lists the
                # leecher of the run before.
                port = LEECHER_PORT + 10 + len(seeding["kuv-torrent"]) + len(seeding["aria2c"])
                measured = serve_once([kuv, "-seed-only", "-source", torrent, "-dir", seed_dir],
                                      name == "kuv-torrent", torrent, content, target, port)
                check(target)
                seeding[name].append(measured)
                log(f"seeding round {round_number + 1} {name}: wall {measured[0]:.2f} s, "
                    f"cpu {measured[1]:.2f} s, rss {measured[2] / 1024:.1f} MiB")

        runs = 0 if args.skip_limits else 100
        start = time.monotonic()
        for _ in range(runs):
            subprocess.run([kuv, "-capabilities"], stdout=subprocess.DEVNULL, check=True)
        capabilities_ms = (time.monotonic() - start) / max(runs, 1) * 1000
        start = time.monotonic()
        for _ in range(runs):
            subprocess.run(["/bin/true"], check=True)
        true_ms = (time.monotonic() - start) / max(runs, 1) * 1000

        def med(name, index, table=results):
            return statistics.median(r[index] for r in table[name])

        mib = size / 1048576
        print(f"\nkuv-torrent vs aria2c, {args.size_mib} MiB torrent from one local aria2c seeder "
              f"over loopback, {args.rounds} alternated rounds (median; all rounds above); "
              "floor: the same bytes received over loopback, written in 16 KiB blocks and "
              "checked piece by piece with SHA-1, receiving side only")
        print(f"{'':14}{'wall s':>9}{'MiB/s':>9}{'cpu s':>9}{'rss MiB':>9}{'wake-ups':>10}")
        for name in contenders:
            print(f"{name:14}{med(name, 0):9.2f}{mib / med(name, 0):9.1f}{med(name, 1):9.2f}"
                  f"{med(name, 2) / 1024:9.1f}{med(name, 3):10.0f}")
        print(f"{'sha1sum':14}{sha1[0]:9.2f}{mib / sha1[0]:9.1f}{sha1[1]:9.2f}"
              f"{sha1[2] / 1024:9.1f}")
        print(f"{'write+fsync':14}{write_seconds:9.2f}{mib / write_seconds:9.1f}")
        ratios = [("wall", 0, 0.6), ("cpu", 1, 0.8), ("rss", 2, 1.0)]
        for label, index, target_ratio in ratios:
            ratio = med("kuv-torrent", index) / med("aria2c", index)
            verdict = "ok" if ratio <= target_ratio else "MISSED"
            print(f"ratio {label:5} kuv/aria2c {ratio:6.3f}  (target <= {target_ratio})  {verdict}")
        kuv_floor = med("kuv-torrent", 1) / med("floor", 1)
        print(f"ratio cpu   kuv/floor  {kuv_floor:6.3f}  (target <= 1.3)  "
              f"{'ok' if kuv_floor <= 1.3 else 'MISSED'}")
        print(f"ratio cpu   aria2c/floor {med('aria2c', 1) / med('floor', 1):6.3f}")

        print(f"\nseeding {args.size_mib} MiB to one aria2c leecher over TCP, {seed_rounds} "
              "alternated rounds (median); the seeder's CPU while serving")
        print(f"{'seeder':14}{'wall s':>9}{'MiB/s':>9}{'cpu s':>9}{'ms/MiB':>9}{'rss MiB':>9}")
        for name in ("kuv-torrent", "aria2c"):
            print(f"{name:14}{med(name, 0, seeding):9.2f}{mib / med(name, 0, seeding):9.1f}"
                  f"{med(name, 1, seeding):9.2f}{med(name, 1, seeding) * 1000 / mib:9.3f}"
                  f"{med(name, 2, seeding) / 1024:9.1f}")
        ratio = med("kuv-torrent", 1, seeding) / med("aria2c", 1, seeding)
        print(f"ratio cpu   kuv/aria2c {ratio:6.3f}  (target <= 1.0)  "
              f"{'ok' if ratio <= 1.0 else 'MISSED'}")
        if rates:
            print(f"\nrate limits, average over {args.window:.0f} s from the first payload byte")
            print(f"{'direction':10}{'limit B/s':>11}{'own B/s':>11}{'own/lim':>9}{'peer B/s':>11}"
                  f"{'peer/lim':>9}  window s")
            for direction, limit, own, seen, seconds in rates:
                flag = "ok" if abs(own / limit - 1) <= 0.05 and abs(seen / limit - 1) <= 0.05 \
                    else "MISSED"
                print(f"{direction:10}{limit:11d}{own:11.0f}{own / limit:9.3f}{seen:11.0f}"
                      f"{seen / limit:9.3f}  {seconds:.1f}  {flag}")
        if runs:
            print(f"\n-capabilities exec to exit: {capabilities_ms:.2f} ms average over {runs} "
                  f"runs (/bin/true: {true_ms:.2f} ms)")
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tracker_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
