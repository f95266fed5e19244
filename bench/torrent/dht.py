#!/usr/bin/python3
"""Magnet link -> "ready" time of kuv-torrent on a small local DHT, with and
without the routing table that an earlier run kept, alternated over several
rounds.

The engine runs no DHT on loopback-only interfaces, so dht.sh gives the
namespace a veth pair with the default route (its other end drops everything).
The DHT: two qbittorrent-nox nodes and an aria2c seeder that announces the
torrent into it; the magnet link names no tracker. One node stands in for the
public bootstrap router: a private /etc/hosts (run.sh puts this script in its
own mount namespace) gives the engine's built-in bootstrap host names its
address, so that a run without a kept table starts the way a first run on a
real network does. Run through bench/torrent/dht.sh."""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import log, stop  # noqa: E402  (the torrent benchmark's helpers)

# Addresses on the veth pair that dht.sh sets up, each in a /24 of its own
# (the engine's DHT takes one node per /24 into a search).
ROUTER = "10.78.0.1"
NODE = "10.72.0.1"
SEEDER = "10.73.0.1"
SEEDER_PORT = 27881
SEEDER_DHT_PORT = 27882
NODE_PORT = 27883
# The engine's built-in bootstrap router (its only one in libtorrent 2.0).
BOOTSTRAP = [("dht.libtorrent.org", 25401)]


def start_node(state, address, port):
    config = os.path.join(state, "qBittorrent", "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "qBittorrent.conf"), "w") as out:
        out.write("[LegalNotice]\nAccepted=true\n[BitTorrent]\n"
                  f"Session\\Port={port}\nSession\\InterfaceAddress={address}\n"
                  "Session\\DHTEnabled=true\nSession\\PeXEnabled=false\n"
                  "Session\\LSDEnabled=false\n[Preferences]\nConnection\\UPnP=false\n"
                  f"WebUI\\Address={address}\nWebUI\\Port={port + 1000}\n")
    return subprocess.Popen(["qbittorrent-nox", f"--profile={state}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def compact_endpoints(data, key):
    """The IPv4 endpoints ("address:port") of the bencoded list `key` (e.g.
    b"5:nodes") in `data`, given as 6-byte strings."""
    at = data.find(key + b"l")
    endpoints = []
    if at >= 0:
        at += len(key) + 1
        while data[at:at + 2] == b"6:":
            entry = data[at + 2:at + 8]
            endpoints.append(".".join(str(b) for b in entry[:4]) + f":{entry[4] << 8 | entry[5]}")
            at += 8
    return endpoints


def describe_nodes(table):
    """The IPv4 nodes of a kept table, for the log."""
    return compact_endpoints(table, b"5:nodes")


def peers_named_by(address, port, infohash):
    """The peers that the DHT node at address:port returns for the infohash
    (one get_peers query), or None when it does not answer within a second:
    after a slow round this tells whether the swarm still named the seeder."""
    query = (b"d1:ad2:id20:" + b"b" * 20 + b"9:info_hash20:" + bytes.fromhex(infohash) +
             b"e1:q9:get_peers1:t2:gp1:y1:qe")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(1)
        sock.sendto(query, (address, port))
        try:
            reply = sock.recv(65536)
        except socket.timeout:
            return None
    return compact_endpoints(reply, b"6:values")


def magnet_to_ready(kuv, magnet, directory, cache, timeout):
    """Seconds from start to the "ready" line, or None at the timeout."""
    env = dict(os.environ, XDG_CACHE_HOME=cache)
    started = time.monotonic()
    process = subprocess.Popen([kuv, "-source", magnet, "-dir", directory],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, env=env)
    ready = None
    try:
        deadline = started + timeout
        while time.monotonic() < deadline:
            # Each event is one whole line: once readable, readline returns.
            readable, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
            if not readable:
                break
            line = process.stdout.readline()
            if not line:
                break
            if json.loads(line).get("type") == "ready":
                ready = time.monotonic() - started
                break
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return ready


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    kuv = os.path.join(args.bin, "kuv-torrent")
    work = tempfile.mkdtemp(prefix="kuv-dht-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    processes = []
    try:
        with open("/etc/hosts", "a") as hosts:
            for name, _ in BOOTSTRAP:
                hosts.write(f"{ROUTER} {name}\n")
        seed = os.path.join(work, "seed")
        os.makedirs(seed)
        with open(os.path.join(seed, "content.bin"), "wb") as out:
            out.write(os.urandom(1024 * 1024))
        torrent = os.path.join(work, "t.torrent")
        subprocess.run(["mktorrent", "-l", "16", "-o", torrent, os.path.join(seed, "content.bin")],
                       check=True, stdout=subprocess.DEVNULL)
        info = subprocess.run(["python3", "-c", (
            "import hashlib,sys;d=open(sys.argv[1],'rb').read();i=d.index(b'4:info')+6;"
            "print(hashlib.sha1(d[i:-1]).hexdigest())"), torrent],
            check=True, capture_output=True, text=True).stdout.strip()
        magnet = f"magnet:?xt=urn:btih:{info}&dn=content.bin"

        # One router per bootstrap port (the engine dials them all).
        for port in sorted({p for _, p in BOOTSTRAP}):
            processes.append(start_node(os.path.join(work, f"router-{port}"), ROUTER, port))
        processes.append(start_node(os.path.join(work, "node"), NODE, NODE_PORT))
        time.sleep(3)
        processes.append(subprocess.Popen([
            "aria2c", f"--dir={seed}", f"--interface={SEEDER}", f"--listen-port={SEEDER_PORT}",
            "--enable-dht=true", f"--dht-listen-port={SEEDER_DHT_PORT}",
            f"--dht-entry-point={ROUTER}:25401", f"--dht-file-path={work}/aria2-dht.dat",
            "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
            "--bt-seed-unverified=true", "--seed-ratio=0.0", "--quiet=true", torrent],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(5)

        # A first run fills the table that the "kept" rounds start from.
        kept = os.path.join(work, "kept-cache")
        first = magnet_to_ready(kuv, magnet, os.path.join(work, "warm"), kept, args.timeout)
        table = os.path.join(kept, "kuv-torrent", "dht", "routing-table")
        if first is None or not os.path.exists(table):
            raise RuntimeError("the warm-up run found no peer through the DHT")
        with open(table, "rb") as saved:
            table_bytes = saved.read()
        log("kept table: " + ", ".join(describe_nodes(table_bytes)))

        results = {"kept": [], "none": []}
        for round_ in range(args.rounds):
            for mode in ("none", "kept") if round_ % 2 == 0 else ("kept", "none"):
                cache = os.path.join(work, f"cache-{mode}-{round_}")
                if mode == "kept":
                    folder = os.path.join(cache, "kuv-torrent", "dht")
                    os.makedirs(folder, mode=0o700)
                    os.chmod(os.path.join(cache, "kuv-torrent"), 0o700)
                    with open(os.path.join(folder, "routing-table"), "wb") as out:
                        out.write(table_bytes)
                seconds = magnet_to_ready(kuv, magnet, os.path.join(work, f"d-{mode}-{round_}"),
                                          cache, args.timeout)
                results[mode].append(seconds)
                log(f"round {round_ + 1} {mode}: {seconds}")
                if seconds is None or seconds > 5:
                    log("  the DHT then named: " + "; ".join(
                        f"{a}:{p} -> {peers_named_by(a, p, info)}"
                        for a, p in ((ROUTER, 25401), (NODE, NODE_PORT),
                                     (SEEDER, SEEDER_DHT_PORT))))

        def median(values):
            done = [v for v in values if v is not None]
            return statistics.median(done) if done else None
        kept_median, none_median = median(results["kept"]), median(results["none"])
        print(f"magnet -> ready on a local DHT, {args.rounds} rounds, medians:")
        print(f"  with the kept routing table:    {kept_median:.3f} s "
              f"({sum(v is not None for v in results['kept'])}/{args.rounds} ready)")
        print(f"  from the bootstrap router only: {none_median:.3f} s "
              f"({sum(v is not None for v in results['none'])}/{args.rounds} ready)")
        if kept_median and none_median:
            print(f"  kept / bootstrap: {kept_median / none_median:.3f}")
        print("  all kept: " + ", ".join(f"{v:.3f}" if v else "-" for v in results["kept"]))
        print("  all bootstrap: " + ", ".join(f"{v:.3f}" if v else "-" for v in results["none"]))
    finally:
        for process in processes:
            stop(process)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
