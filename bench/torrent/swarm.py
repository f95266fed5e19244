#!/usr/bin/python3
"""kuv-torrent in a swarm of independent clients over loopback.

Downloading: four seeders (aria2c, rtorrent, qbittorrent-nox, ctorrent), each
on a loopback address of its own (rtorrent and ctorrent refuse peers that
share theirs), serve one torrent; kuv-torrent and aria2c take turns as the
downloader: wall time, CPU time and peak RSS.

Seeding: `kuv-torrent -seed-only` serves each of those clients as the only
leecher, without and with -upload-limit; aria2c seeds to the same client as
the peer run. Figures: time until the leecher holds everything, the seeder's
CPU time and peak RSS, and the rate against the limit.

Run through bench/torrent/swarm.sh, which puts it in a loopback-only network
namespace (everything here binds fixed ports on 127.0.0.x)."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from bench import (EventReader, QUIET_PEER, cpu_seconds, log, peak_rss_kib, stop, timed,
                   wait_for)

TRACKER_PORT = 26970
LEECHER_PORT = 26990
# aria2c as the peer run's downloader and seeder: an address other than
# kuv-torrent's (127.0.0.1), because qbittorrent-nox keeps one peer per
# address by default and would go on trying a stopped aria2c in place of a
# kuv-torrent that listens on another port of the same address.
PEER_ADDRESS = "127.0.0.6"
QBT_WEBUI = 26998
# A seeding run that has not finished by then is reported as stalled.
STALL_SECONDS = 240
CLIENTS = {  # name: (own address, seeder port, leecher port)
    "aria2c": ("127.0.0.2", 26902, 26912),
    "rtorrent": ("127.0.0.3", 26903, 26913),
    "qbittorrent-nox": ("127.0.0.4", 26904, 26914),
    "ctorrent": ("127.0.0.5", 26905, 26915),
}


def start_client(name, seed, directory, state, torrent, done_marker=None, port=None,
                 address=None, wrap=(), web_subnet=None):
    """One client seeding what is in `directory`, or leeching into it. A
    leecher that does not end by itself once complete: rtorrent creates
    `done_marker` then; qbittorrent-nox is asked through its web interface.
    `address` replaces the client's own; `wrap` is a command that starts the
    client elsewhere (another network namespace), whose listening socket this
    one cannot see: the caller waits for it its own way. qbittorrent-nox's
    web interface answers callers from `web_subnet` without a login too."""
    own_address, seed_port, leech_port = CLIENTS[name]
    address = address or own_address
    port = port or (seed_port if seed else leech_port)
    os.makedirs(directory, exist_ok=True)
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    cwd = None
    if name == "aria2c":
        argv = ["aria2c", f"--dir={directory}", f"--listen-port={port}",
                f"--interface={address}"] + QUIET_PEER[:-2] + ["--quiet=true"]
        argv += ["--bt-seed-unverified=true", "--seed-ratio=0.0"] if seed else \
            ["--seed-time=0", "--bt-tracker-interval=1", "--file-allocation=falloc"]
        argv.append(torrent)
    elif name == "rtorrent":
        argv = ["rtorrent", "-n", "-b", address, "-p", f"{port}-{port}", "-d", directory,
                "-s", state, "-o", "system.daemon.set=true", "-o", "dht.mode.set=disable",
                "-o", "protocol.pex.set=no", "-o", "network.port_random.set=no",
                "-o", f"load.start={torrent}"]
        if done_marker:
            script = os.path.join(state, "done.rc")
            with open(script, "w") as out:
                out.write("method.set_key = event.download.finished, bench_done, "
                          f"\"execute.nothrow=touch,{done_marker}\"\n")
            argv[-2:-2] = ["-o", f"import={script}"]
    elif name == "qbittorrent-nox":
        config = os.path.join(state, "qBittorrent", "config")
        os.makedirs(config)
        with open(os.path.join(config, "qBittorrent.conf"), "w") as out:
            out.write("[LegalNotice]\nAccepted=true\n[BitTorrent]\n"
                      f"Session\\Port={port}\nSession\\InterfaceAddress={address}\n"
                      "Session\\DHTEnabled=false\nSession\\PeXEnabled=false\n"
                      "Session\\LSDEnabled=false\nSession\\QueueingSystemEnabled=false\n"
                      "[Preferences]\nConnection\\UPnP=false\n"
                      f"WebUI\\Address={address}\nWebUI\\Port={QBT_WEBUI}\n")
            # Its web interface answers loopback callers without a login:
            # the bench asks it whether the torrent is complete.
            out.write("WebUI\\LocalHostAuth=false\n")
            if web_subnet:
                out.write("WebUI\\AuthSubnetWhitelistEnabled=true\n"
                          f"WebUI\\AuthSubnetWhitelist={web_subnet}\n")
        argv = ["qbittorrent-nox", f"--profile={state}", f"--save-path={directory}"]
        argv += ["--skip-hash-check"] if seed else []
        argv.append(torrent)
    else:
        argv = ["ctorrent", "-e", "24" if seed else "0", "-i", address, "-p", str(port),
                "-b", os.path.join(state, "bitfield")] + (["-f"] if seed else []) + [torrent]
        cwd = directory
    process = subprocess.Popen(list(wrap) + argv, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wrap:
        wait_for(lambda: listening(address, port), f"{name} listening")
    return process


def listening(address, port):
    with open("/proc/net/tcp") as tcp, open("/proc/net/tcp6") as tcp6:
        text = tcp.read() + tcp6.read()
    wanted = f":{port:04X} "
    return any(wanted in line and " 0A " in line for line in text.splitlines())


def seeders_known(infohash):
    """Seeders the tracker knows for the torrent (its scrape)."""
    quoted = urllib.parse.quote(bytes.fromhex(infohash))
    url = f"http://127.0.0.1:{TRACKER_PORT}/scrape?info_hash={quoted}"
    with urllib.request.urlopen(url, timeout=5) as answer:
        body = answer.read()
    marker = b"8:completei"
    at = body.find(marker)
    return int(body[at + len(marker):body.index(b"e", at + len(marker))]) if at >= 0 else 0


def process_figures(pid):
    """CPU seconds and peak RSS (KiB) of a running process."""
    return cpu_seconds(pid), peak_rss_kib(pid)


def qbittorrent_api(address, path):
    """An answer of qbittorrent-nox's web interface (JSON), or None when it
    does not answer (yet)."""
    try:
        with urllib.request.urlopen(f"http://{address}:{QBT_WEBUI}/api/v2/{path}",
                                    timeout=5) as answer:
            return json.load(answer)
    except (OSError, ValueError):
        return None


def qbittorrent_complete(address=None):
    torrents = qbittorrent_api(address or CLIENTS["qbittorrent-nox"][0], "torrents/info")
    return bool(torrents) and all(t.get("progress") == 1 for t in torrents)


def handshake_answer(address, port, infohash):
    """Seconds until a client answers a bare BitTorrent handshake; None when
    it closes the connection instead."""
    try:
        with socket.create_connection((address, port), timeout=10) as peer:
            start = time.monotonic()
            peer.sendall(b"\x13BitTorrent protocol" + bytes(8) + bytes.fromhex(infohash)
                         + b"-BENCH0-" + os.urandom(12))
            if len(peer.recv(68)) == 0:
                return None
            return time.monotonic() - start
    except OSError:
        return None


def time_to_ready(kuv, client, work, torrent, infohash, rounds):
    """With `client` the only seeder: the medians of kuv-torrent's time from
    start to "ready" for a magnet link (None when it never came), and of the
    client's answer to a bare handshake."""
    seed_dir = os.path.join(work, "seed")
    seeder = start_client(client, True, seed_dir, os.path.join(work, f"{client}-state"), torrent)
    try:
        wait_for(lambda: seeders_known(infohash) >= 1, f"{client} announced", 300)
        address, port, _ = CLIENTS[client]
        answers = [handshake_answer(address, port, infohash) for _ in range(rounds)]
        magnet = (f"magnet:?xt=urn:btih:{infohash}&tr="
                  + urllib.parse.quote(f"http://127.0.0.1:{TRACKER_PORT}/announce", safe=""))
        readies = []
        for _ in range(rounds):
            target = os.path.join(work, "magnet")
            shutil.rmtree(target, ignore_errors=True)
            start = time.monotonic()
            reader = EventReader([kuv, "-source", magnet, "-dir", target])
            try:
                wait_for(lambda: any(e["type"] == "ready" for _, e in reader.lines),
                         "ready", timeout=15)
                readies.append(next(t for t, e in reader.lines if e["type"] == "ready") - start)
            except RuntimeError:
                readies.append(None)
            finally:
                reader.stop()
            shutil.rmtree(target, ignore_errors=True)
    finally:
        stop(seeder)
    known = [r for r in readies if r is not None]
    ready = statistics.median(known) if len(known) == len(readies) else None
    answered = [a for a in answers if a is not None]
    return ready, statistics.median(answered) if answered else None


def same_content(a, b):
    return subprocess.run(["cmp", "--quiet", a, b], check=False).returncode == 0


def serve(seeder_argv, client, content, work, torrent, size, kuv_events, run):
    """One seeder (argv) and one leecher (client): seconds until the leecher
    holds the whole content, the seeder's CPU seconds and peak RSS (KiB), and
    the seeder's average upload rate from its first to its last byte (kuv-torrent
    only, from its own totals). Each run's leecher listens on a port of its
    own: the tracker still lists the leecher of the run before, and a client
    that finds its own address and port among its peers stops trying them."""
    target = os.path.join(work, "leech")
    shutil.rmtree(target, ignore_errors=True)
    received = os.path.join(target, os.path.basename(content))
    if kuv_events:
        seeder = EventReader(seeder_argv)
        wait_for(lambda: any(e["type"] == "seeding" for _, e in seeder.lines), "kuv seeding")
        pid = seeder.process.pid
    else:
        seeder = subprocess.Popen(seeder_argv, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)  # its first announce
        pid = seeder.pid
    marker = os.path.join(work, "leech-done")
    if os.path.exists(marker):
        os.remove(marker)
    start = time.monotonic()
    leecher = start_client(client, False, target, os.path.join(work, "leech-state"), torrent,
                           marker, CLIENTS[client][2] + 20 * run)
    try:
        # The leecher's own word that it is complete (it ends, or runs its
        # completion command); the bytes are compared afterwards, outside the
        # measured time.
        try:
            wait_for(lambda: leecher.poll() is not None or os.path.exists(marker)
                     or (client == "qbittorrent-nox" and qbittorrent_complete()),
                     f"{client} complete", timeout=STALL_SECONDS)
            seconds = time.monotonic() - start
            if not same_content(content, received):
                raise RuntimeError(f"{client} received different bytes")
        except RuntimeError as stalled:
            if "timed out" not in str(stalled):
                raise
            seconds = None  # reported as a stall; the other runs go on
        cpu, peak = process_figures(pid)
    finally:
        stop(leecher)
        if kuv_events:
            seeder.stop()
        else:
            stop(seeder)
    rate = None
    if kuv_events:
        sent = [(t, e.get("uploadedTotal", 0)) for t, e in seeder.lines if e["type"] == "seeding"]
        moving = [(t, v) for t, v in sent if v > 0]
        if len(moving) >= 2 and moving[-1][0] > moving[0][0]:
            rate = (moving[-1][1] - moving[0][1]) / (moving[-1][0] - moving[0][0])
    shutil.rmtree(target, ignore_errors=True)
    return seconds, cpu, peak, rate


def main():
    # A stop from outside still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="directory holding kuv-torrent")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--upload-limit", type=int, default=16 * 1048576)
    parser.add_argument("--clients", default=",".join(CLIENTS),
                        help="leechers and magnet seeders to try, comma-separated")
    args = parser.parse_args()
    clients = [c for c in args.clients.split(",") if c]  # empty: the swarm download only
    kuv = os.path.join(args.bin, "kuv-torrent")

    work = tempfile.mkdtemp(prefix="kuv-torrent-swarm-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    tracker_dir = tempfile.mkdtemp(prefix="kuv-swarm-tracker-", dir="/var/tmp")
    os.chmod(tracker_dir, 0o755)  # opentracker runs as "nobody" inside it
    processes = []
    try:
        seed_dir = os.path.join(work, "seed")
        os.makedirs(seed_dir)
        content = os.path.join(seed_dir, "swarm.bin")
        size = args.size_mib * 1048576
        log(f"making {args.size_mib} MiB of content and its torrent")
        with open(content, "wb") as out:
            subprocess.run(["head", "-c", str(size), "/dev/urandom"], stdout=out, check=True)
        torrent = os.path.join(work, "swarm.torrent")
        subprocess.run(["mktorrent", "-l", "18", "-a",
                        f"http://127.0.0.1:{TRACKER_PORT}/announce", "-o", torrent, content],
                       check=True, stdout=subprocess.DEVNULL)
        shown = subprocess.run(["aria2c", "-S", torrent], capture_output=True, text=True,
                               check=True).stdout
        infohash = next(line.split()[-1] for line in shown.splitlines()
                        if line.startswith("Info Hash:"))
        with open(os.path.join(tracker_dir, "whitelist"), "w") as out:
            out.write(infohash + "\n")
        os.chmod(os.path.join(tracker_dir, "whitelist"), 0o644)
        processes.append(subprocess.Popen(
            ["opentracker", "-i", "127.0.0.1", "-p", str(TRACKER_PORT), "-P", str(TRACKER_PORT),
             "-d", tracker_dir, "-u", "nobody", "-w", "whitelist"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        readiness = []
        for client in clients:
            readiness.append((client,) + time_to_ready(kuv, client, work, torrent, infohash,
                                                       args.rounds))
            log(f"magnet from {client}: ready {readiness[-1][1]}, handshake {readiness[-1][2]}")

        log("starting four seeders")
        seeders = [start_client(name, True, seed_dir, os.path.join(work, f"{name}-state"), torrent)
                   for name in CLIENTS]
        processes += seeders
        wait_for(lambda: seeders_known(infohash) >= len(CLIENTS), "four seeders announced", 300)

        results = {"kuv-torrent": [], "aria2c": []}
        for round_number in range(args.rounds):
            for name in (("kuv-torrent", "aria2c") if round_number % 2 == 0
                         else ("aria2c", "kuv-torrent")):
                target = os.path.join(work, "download")
                shutil.rmtree(target, ignore_errors=True)
                if name == "kuv-torrent":
                    argv = [kuv, "-source", torrent, "-dir", target]
                else:
                    argv = ["aria2c", f"--dir={target}", f"--listen-port={LEECHER_PORT}",
                            f"--interface={PEER_ADDRESS}", "--seed-time=0",
                            "--file-allocation=falloc"] + QUIET_PEER[:-2] + ["--quiet=true",
                                                                            torrent]
                measured = timed(argv)
                if not same_content(content, os.path.join(target, "swarm.bin")):
                    raise RuntimeError(f"{name} wrote different bytes")
                shutil.rmtree(target)
                results[name].append(measured)
                log(f"round {round_number + 1} {name}: wall {measured[0]:.2f} s, "
                    f"cpu {measured[1]:.2f} s, rss {measured[2] / 1024:.1f} MiB")
        for process in seeders:
            stop(process)

        serving = []
        for client in clients:
            runs = [("kuv-torrent", [kuv, "-seed-only", "-source", torrent, "-dir", seed_dir], True),
                    ("aria2c", ["aria2c", f"--dir={seed_dir}", f"--listen-port={LEECHER_PORT}",
                                f"--interface={PEER_ADDRESS}", "--bt-seed-unverified=true",
                                "--seed-ratio=0.0"] + QUIET_PEER[:-2] + ["--quiet=true", torrent],
                     False),
                    ("kuv-torrent -upload-limit",
                     [kuv, "-seed-only", "-upload-limit", str(args.upload_limit), "-source",
                      torrent, "-dir", seed_dir], True)]
            for label, argv, own in runs:
                figures = serve(argv, client, content, work, torrent, size, own, len(serving))
                serving.append((client, label) + figures)
                log(f"{label} -> {client}: {figures[0]} s, cpu {figures[1]:.2f} s, "
                    f"rss {figures[2] / 1024:.1f} MiB")

        def med(name, index):
            return statistics.median(r[index] for r in results[name])

        mib = size / 1048576
        print(f"\nswarm download, {args.size_mib} MiB torrent from four seeders (aria2c, rtorrent, "
              f"qbittorrent-nox, ctorrent) over loopback, {args.rounds} alternated rounds "
              "(median; all rounds above)")
        print(f"{'':14}{'wall s':>9}{'MiB/s':>9}{'cpu s':>9}{'rss MiB':>9}")
        for name in ("kuv-torrent", "aria2c"):
            print(f"{name:14}{med(name, 0):9.2f}{mib / med(name, 0):9.1f}{med(name, 1):9.2f}"
                  f"{med(name, 2) / 1024:9.1f}")
        for label, index, target_ratio in [("wall", 0, 0.6), ("cpu", 1, 0.8), ("rss", 2, 1.0)]:
            ratio = med("kuv-torrent", index) / med("aria2c", index)
            verdict = "ok" if ratio <= target_ratio else "MISSED"
            print(f"ratio {label:5} kuv/aria2c {ratio:6.3f}  (target <= {target_ratio})  {verdict}")

        print(f"\nmagnet link with one seeder: kuv-torrent's start to \"ready\", and the seeder's "
              f"answer to a bare handshake (median of {args.rounds})")
        print(f"{'seeder':17}{'ready s':>9}{'handshake s':>13}")
        for client, ready, answer in readiness:
            shown = f"{ready:9.3f}" if ready is not None else f"{'never':>9}"
            answered = f"{answer:13.3f}" if answer is not None else f"{'closed':>13}"
            print(f"{client:17}{shown}{answered}")

        print(f"\nseeding {args.size_mib} MiB to one leecher of each client (seeder's figures; "
              f"-upload-limit {args.upload_limit} B/s)")
        print(f"{'leecher':17}{'seeder':27}{'wall s':>8}{'MiB/s':>8}{'cpu s':>8}{'rss MiB':>9}"
              f"{'rate/limit':>12}")
        for client, label, seconds, cpu, peak, rate in serving:
            limited = "limit" in label
            share = f"{rate / args.upload_limit:12.3f}" if limited and rate else ""
            timing = (f"{seconds:8.2f}{mib / seconds:8.1f}" if seconds is not None
                      else f"{'stalled':>8}{'':8}")
            print(f"{client:17}{label:27}{timing}{cpu:8.2f}{peak / 1024:9.1f}{share}")
    finally:
        for process in reversed(processes):
            stop(process)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(tracker_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
