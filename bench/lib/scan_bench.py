"""Drives one ScanNetwork of a running agent and watches the agent's threads and memory.

Used by the scan benchmarks inside a private network namespace. The request and reply are
encoded by hand (three fields in, one out), so no generated code is needed."""

import subprocess
import sys
import threading
import time

import grpc


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def scan_args(cidr, parallel, timeout_ns):
    c = cidr.encode()
    return (b"\x0a" + varint(len(c)) + c + b"\x10" + varint(parallel) + b"\x18" + varint(timeout_ns))


def json_result(data):
    # field 1, length-delimited
    if not data:
        return ""
    assert data[0] == 0x0A
    i, n, shift = 1, 0, 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return data[i:i + n].decode()


def status_of(pid):
    threads = rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) * 1024
    return threads, rss, hwm


class Agent:
    def __init__(self, bindir, port=50931):
        self.proc = subprocess.Popen([f"{bindir}/velkor", "-p", str(port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        grpc.channel_ready_future(self.channel).result(timeout=10)
        self.scan = self.channel.unary_unary("/server.Velkor/ScanNetwork")

    def scan_network(self, cidr, parallel, timeout_ns):
        peak = {"threads": 0}
        done = threading.Event()

        def watch():
            while not done.is_set():
                t, _, _ = status_of(self.proc.pid)
                peak["threads"] = max(peak["threads"], t)
                time.sleep(0.05)

        w = threading.Thread(target=watch)
        w.start()
        start = time.monotonic()
        reply = self.scan(scan_args(cidr, parallel, timeout_ns), timeout=600)
        wall = time.monotonic() - start
        done.set()
        w.join()
        _, _, hwm = status_of(self.proc.pid)
        return wall, json_result(reply), peak["threads"], hwm

    def stop(self):
        self.channel.close()
        self.proc.terminate()
        self.proc.wait()


def nmap_wall(cidr):
    start = time.monotonic()
    subprocess.run(["nmap", "-sT", "-Pn", "-n", "-p", "22,135,3389,8470,9470",
                    "--max-rtt-timeout", "2000ms", cidr],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def main():
    import json
    bindir, cidr, parallel, ideal = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    goal = float(sys.argv[5])
    threads_goal = int(sys.argv[6]) if len(sys.argv) > 6 else None
    memory_goal = float(sys.argv[7]) if len(sys.argv) > 7 else None
    agent = Agent(bindir)
    try:
        wall, doc, threads, hwm = agent.scan_network(cidr, parallel, 2_000_000_000)
    finally:
        agent.stop()
    d = json.loads(doc)
    if d.get("error") is not None or d.get("ips") != []:
        print(f"unexpected document: {doc[:200]}")
        sys.exit(1)
    nmap = nmap_wall(cidr)
    print(f"range {cidr}, parallel_ips {parallel}: scan {wall:.2f} s (ideal {ideal:.1f} s), "
          f"scanDuration {d['scanDuration']} ms")
    print(f"nmap -sT on the same range: {nmap:.2f} s (no pauses; context only)")
    print(f"peak threads of the agent: {threads}" + (f" (goal: <= {threads_goal})" if threads_goal else ""))
    print(f"peak resident memory of the agent: {hwm / 1e6:.1f} MB"
          + (f" (goal: <= {memory_goal:.0f} MB)" if memory_goal else ""))
    print(f"ratio measured/ideal: {wall / ideal:.3f} (goal: <= {goal:.2f})")
    print(f"ratio velkor/nmap wall time: {wall / nmap:.3f}")


if __name__ == "__main__":
    main()
