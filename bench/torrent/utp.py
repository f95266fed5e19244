#!/usr/bin/python3
"""uTP: qbittorrent-nox, which dials uTP first, leeches one torrent from
`kuv-torrent -seed-only` (which accepts it over uTP) and, as the peer run in
the same invocation, from an aria2c seeder (TCP only), in alternated rounds.

Two paths:
- loopback: no link limits the rate; uTP is then limited by the leecher's
  own UDP receive buffer, which overflows (the kernel default, 208 KiB),
  and by how fast the sender recovers from those losses;
- a veth pair into a network namespace of the leecher's own, with a
  200 Mbit/s token bucket on the seeder's side (`tc ... tbf rate 200mbit
  burst 64kb latency 200ms`; this kernel has no netem), which stands for a
  real link.

Figures: time until the leecher holds the whole torrent (its bytes are then
compared), the rate, and the seeder's CPU while serving; to tell where uTP
loses, the datagrams the seeder's side sent, the overflows of the leecher's
UDP receive buffer (RcvbufErrors in its namespace's /proc/net/snmp), the
leecher's CPU and the packets the token bucket dropped.

Run through bench/torrent/utp.sh, which puts it in a loopback-only network
namespace of its own (it binds fixed ports and makes the veth pair there)."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from bench import EventReader, QUIET_PEER, cpu_seconds, log, stop, wait_for
from swarm import qbittorrent_api, qbittorrent_complete, start_client

TRACKER_PORT = 26971
SEEDER_PORT = 26921
LEECHER_PORT = 26931
# The seeder's and the leecher's ends of the link; aria2c seeds from an
# address of its own on the seeder's end, as over loopback (qbittorrent-nox
# keeps one peer per address).
LINK_SEEDER = "10.77.0.1"
LINK_PEER_SEEDER = "10.77.0.3"
LINK_LEECHER = "10.77.0.2"
LINK_SHAPE = ["tbf", "rate", "200mbit", "burst", "64kb", "latency", "200ms"]
# Over loopback: aria2c on an address of its own (qbittorrent-nox keeps one
# peer per address), the leecher on the one the swarm bench gives it.
LOOP_SEEDER = "127.0.0.6"
LOOP_LEECHER = "127.0.0.4"
STALL_SECONDS = 300


def start_tracker(tracker_dir):
    """opentracker on every address of this namespace (the link's end comes
    and goes). One per run: peers of the runs before are never listed, since
    qbittorrent-nox keeps one peer per address and would go on trying a
    stopped seeder in place of the live one on another port."""
    tracker = subprocess.Popen(["opentracker", "-p", str(TRACKER_PORT), "-P", str(TRACKER_PORT),
                                "-d", tracker_dir, "-u", "nobody", "-w", "whitelist"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: listening_anywhere(TRACKER_PORT), "opentracker listening", 10)
    return tracker


def listening_anywhere(port):
    with open("/proc/net/tcp") as tcp:
        return any(f":{port:04X} " in line and " 0A " in line for line in tcp)


def make_torrent(content, announce, path):
    subprocess.run(["mktorrent", "-l", "18", "-a", announce, "-o", path, content], check=True,
                   stdout=subprocess.DEVNULL)
    shown = subprocess.run(["aria2c", "-S", path], capture_output=True, text=True,
                           check=True).stdout
    return next(line.split()[-1] for line in shown.splitlines() if line.startswith("Info Hash:"))


class Link:
    """A network namespace for the leecher, joined to this one by a veth pair
    with the token bucket on the way to the leecher; made before the seeder
    starts, as a real interface would be there before a client. It goes away
    with its holder process."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
        wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net")
                 != os.readlink("/proc/self/ns/net"), "leecher namespace", 10)
        pid = str(self.holder.pid)
        inside = ["nsenter", "-t", pid, "-n", "--"]
        for argv in (["ip", "link", "add", "kv0", "type", "veth", "peer", "name", "kv1",
                      "netns", pid],
                     ["ip", "addr", "add", f"{LINK_SEEDER}/24", "dev", "kv0"],
                     ["ip", "addr", "add", f"{LINK_PEER_SEEDER}/24", "dev", "kv0"],
                     ["ip", "link", "set", "kv0", "up"],
                     ["tc", "qdisc", "add", "dev", "kv0", "root"] + LINK_SHAPE,
                     inside + ["ip", "link", "set", "lo", "up"],
                     inside + ["ip", "addr", "add", f"{LINK_LEECHER}/24", "dev", "kv1"],
                     inside + ["ip", "link", "set", "kv1", "up"]):
            subprocess.run(argv, check=True)
        self.wrap = inside

    def dropped(self):
        """Packets the token bucket dropped so far."""
        shown = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "kv0"], capture_output=True,
                               text=True, check=True).stdout
        return int(shown.split("dropped ", 1)[1].split(",", 1)[0])

    def close(self):
        stop(self.holder)  # the namespace goes, and the veth pair with it


def udp_counters(wrap=()):
    """The Udp line of /proc/net/snmp in this namespace or in the one `wrap`
    enters, as a dict (InDatagrams, OutDatagrams, RcvbufErrors, ...)."""
    text = subprocess.run(list(wrap) + ["cat", "/proc/net/snmp"], capture_output=True, text=True,
                          check=True).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")]
    return dict(zip(names, map(int, values)))


def qbittorrent_completed(address):
    """Bytes the qbittorrent-nox leecher has completed, or None when its web
    interface does not answer yet."""
    torrents = qbittorrent_api(address, "torrents/info")
    return int(torrents[0].get("completed", 0)) if torrents else None


def qbittorrent_connections(address):
    """How the qbittorrent-nox leecher is connected to the peers it has
    received data from ("μTP", "BT"); empty when it cannot tell yet."""
    torrents = qbittorrent_api(address, "torrents/info")
    if not torrents:
        return set()
    answer = qbittorrent_api(address, f"sync/torrentPeers?hash={torrents[0]['hash']}") or {}
    return {peer.get("connection", "") for peer in answer.get("peers", {}).values()
            if peer.get("downloaded", 0) > 0}


def serve(seeder, link, kuv, torrent, content, size, work, run, tracker_dir):
    """One seeder and one qbittorrent-nox leecher: (seconds until the leecher
    has everything or None on a stall, the seeder's CPU seconds meanwhile,
    the kinds of connection the leecher was seen using, the rate in bytes/s
    from the leecher's first completed piece to its last, (datagrams sent,
    leecher's receive buffer overflows, leecher's CPU seconds, link drops)))."""
    seed_dir = os.path.dirname(content)
    link = Link() if link else None
    tracker = start_tracker(tracker_dir)
    reader = process = leecher = None
    target = os.path.join(work, "leech")
    shutil.rmtree(target, ignore_errors=True)
    try:
        if seeder == "kuv-torrent":
            reader = EventReader([kuv, "-seed-only", "-source", torrent, "-dir", seed_dir])
            wait_for(lambda: any(e["type"] == "seeding" for _, e in reader.lines), "kuv seeding")
            pid = reader.process.pid
        else:
            address = LINK_PEER_SEEDER if link else LOOP_SEEDER
            process = subprocess.Popen(
                ["aria2c", f"--dir={seed_dir}", f"--listen-port={SEEDER_PORT}",
                 f"--interface={address}", "--bt-seed-unverified=true", "--seed-ratio=0.0"]
                + QUIET_PEER[:-2] + ["--quiet=true", torrent],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pid = process.pid
        time.sleep(1)  # the seeder's first announce
        before = cpu_seconds(pid)
        udp_before = (udp_counters(), udp_counters(link.wrap if link else ()))
        start = time.monotonic()
        leecher_address = LINK_LEECHER if link else LOOP_LEECHER
        leecher = start_client("qbittorrent-nox", False, target, os.path.join(work, "qbt"),
                               torrent, port=LEECHER_PORT + run, address=leecher_address,
                               wrap=link.wrap if link else (),
                               web_subnet=f"{LINK_SEEDER}/32" if link else None)
        seen = set()
        first = []  # (time, bytes) of the first reading with data

        def complete():
            if len(seen) == 0:  # once it is known, polling it costs the seeder nothing more
                seen.update(qbittorrent_connections(leecher_address))
            if not first:
                done = qbittorrent_completed(leecher_address)
                if done:
                    first.append((time.monotonic(), done))
            return qbittorrent_complete(leecher_address)
        try:
            wait_for(complete, "qbittorrent-nox complete", STALL_SECONDS)
            end = time.monotonic()
            seconds = end - start
            # From the first piece to the last, without the start-up and the
            # finding of the peer, which are not what uTP decides.
            rate = (size - first[0][1]) / (end - first[0][0]) if first and end > first[0][0] \
                else None
        except RuntimeError:
            seconds = rate = None
        cpu = cpu_seconds(pid) - before
        leecher_cpu = cpu_seconds(leecher.pid)
        shaped = link.dropped() if link else 0
        udp_after = (udp_counters(), udp_counters(link.wrap if link else ()))
        # Datagrams the seeder's side sent, and the leecher side's receive
        # buffer overflows (on loopback both sides share one namespace).
        udp = (udp_after[0]["OutDatagrams"] - udp_before[0]["OutDatagrams"],
               udp_after[1]["RcvbufErrors"] - udp_before[1]["RcvbufErrors"], leecher_cpu, shaped)
    finally:
        if leecher is not None:
            stop(leecher)
        if reader is not None:
            reader.stop()
        if process is not None:
            stop(process)
        stop(tracker)
        if link is not None:
            link.close()
    if seconds is not None:
        received = os.path.join(target, os.path.basename(content))
        if subprocess.run(["cmp", "--quiet", content, received], check=False).returncode != 0:
            raise RuntimeError(f"qbittorrent-nox received different bytes from {seeder}")
    shutil.rmtree(target, ignore_errors=True)
    return seconds, cpu, seen, rate, udp


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory holding kuv-torrent")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--paths", default="loopback,link",
                        help="which of loopback and link to run, comma-separated")
    args = parser.parse_args()
    seeders = ["kuv-torrent", "aria2c"]
    kuv = os.path.join(args.bin, "kuv-torrent")
    paths = [p for p in args.paths.split(",") if p]

    work = tempfile.mkdtemp(prefix="kuv-torrent-utp-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    tracker_dir = tempfile.mkdtemp(prefix="kuv-utp-tracker-", dir="/var/tmp")
    os.chmod(tracker_dir, 0o755)  # opentracker runs as "nobody" inside it
    try:
        seed_dir = os.path.join(work, "seed")
        os.makedirs(seed_dir)
        content = os.path.join(seed_dir, "utp.bin")
        size = args.size_mib * 1048576
        log(f"making {args.size_mib} MiB of content and its torrents")
        with open(content, "wb") as out:
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=out, check=True)
        # One torrent per path: the tracker is announced to (and lists
        # peers) under the address the announce came from.
        torrents = {
            "loopback": os.path.join(work, "loopback.torrent"),
            "link": os.path.join(work, "link.torrent"),
        }
        hashes = {make_torrent(content, f"http://127.0.0.1:{TRACKER_PORT}/announce",
                               torrents["loopback"]),
                  make_torrent(content, f"http://{LINK_SEEDER}:{TRACKER_PORT}/announce",
                               torrents["link"])}
        with open(os.path.join(tracker_dir, "whitelist"), "w") as out:
            out.write("".join(h + "\n" for h in hashes))
        os.chmod(os.path.join(tracker_dir, "whitelist"), 0o644)
        results = {(p, s): [] for p in paths for s in seeders}
        run = 0
        for round_number in range(args.rounds):
            for path in paths:
                order = seeders if round_number % 2 == 0 else seeders[::-1]
                for seeder in order:
                    figures = serve(seeder, path == "link", kuv, torrents[path], content, size,
                                    work, run, tracker_dir)
                    run += 1
                    results[(path, seeder)].append(figures)
                    shown = f"{figures[0]:.2f} s" if figures[0] is not None else "stalled"
                    speed = f"{figures[3] / 1048576:.1f} MiB/s" if figures[3] else "-"
                    log(f"round {round_number + 1} {path} {seeder}: {shown}, {speed}, "
                        f"cpu {figures[1]:.2f} s, over {'/'.join(sorted(figures[2])) or '?'}, "
                        f"udp sent {figures[4][0]}, leecher rcvbuf errors {figures[4][1]}, "
                        f"leecher cpu {figures[4][2]:.2f} s, link drops {figures[4][3]}")

        mib = size / 1048576
        print(f"\nqbittorrent-nox leeching {args.size_mib} MiB (uTP to kuv-torrent, TCP to "
              f"aria2c), {args.rounds} alternated rounds (median; all rounds above)")
        print(f"{'path':10}{'seeder':13}{'wall s':>9}{'MiB/s':>9}{'cpu s':>9}{'over':>6}  note")
        print(f"{'':32}(MiB/s from the leecher's first piece to its last)")
        notes = {"loopback": "limited by the leecher's UDP receive buffer",
                 "link": "veth, " + " ".join(LINK_SHAPE)}
        for path in paths:
            rates = {}
            for seeder in seeders:
                rows = results[(path, seeder)]
                done = [r for r in rows if r[0] is not None and r[3]]
                stalls = len(rows) - len(done)
                wall = statistics.median(r[0] for r in done) if done else None
                rate = statistics.median(r[3] for r in done) if done else None
                cpu = statistics.median(r[1] for r in rows)
                kinds = "/".join(sorted(set().union(*(r[2] for r in rows)))) or "?"
                rates[seeder] = rate
                timing = f"{wall:9.2f}{rate / 1048576:9.1f}" if done else \
                    f"{'stalled':>9}{'':9}"
                extra = f", {stalls} stalled" if stalls else ""
                print(f"{path:10}{seeder:13}{timing}{cpu:9.2f}{kinds:>6}  {notes[path]}{extra}")
                print(f"{'':23}datagrams sent {statistics.median(r[4][0] for r in rows):.0f}, "
                      f"leecher's receive buffer overflows "
                      f"{statistics.median(r[4][1] for r in rows):.0f}, "
                      f"leecher cpu {statistics.median(r[4][2] for r in rows):.2f} s, "
                      f"link drops {statistics.median(r[4][3] for r in rows):.0f}")
            if rates["kuv-torrent"] and rates["aria2c"]:
                ratio = rates["kuv-torrent"] / rates["aria2c"]
                target = " (target >= 0.9)" if path == "link" else ""
                verdict = ("  ok" if ratio >= 0.9 else "  MISSED") if path == "link" else ""
                print(f"ratio rate {path} kuv(uTP)/aria2c(TCP) {ratio:6.3f}{target}{verdict}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tracker_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
