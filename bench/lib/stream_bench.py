"""One ScanNetworkStream call scanning several ranges at once; watches the agent's threads and
memory. Run inside a private network namespace (the ranges refuse every connection)."""

import sys
import threading
import time

from scan_bench import Agent, scan_args, status_of, varint


def main():
    bindir, parallel, ideal, goal = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    ranges = sys.argv[5:]
    agent = Agent(bindir)
    stream = agent.channel.stream_stream("/server.Velkor/ScanNetworkStream")
    peak = {"threads": 0}
    done = threading.Event()
    ended = set()

    def watch():
        while not done.is_set():
            t, _, _ = status_of(agent.proc.pid)
            peak["threads"] = max(peak["threads"], t)
            time.sleep(0.05)

    def commands():
        for cidr in ranges:
            args = scan_args(cidr, parallel, 2_000_000_000)
            yield b"\x12" + varint(len(args)) + args  # START_SCAN (cmd 0 is not sent)
        while len(ended) < len(ranges):
            time.sleep(0.01)

    w = threading.Thread(target=watch)
    w.start()
    start = time.monotonic()
    results = 0
    try:
        for reply in stream(commands(), timeout=600):
            if reply[:2] == b"\x08\x01":
                ended.add(reply)
            else:
                results += 1
        wall = time.monotonic() - start
    finally:
        done.set()
        w.join()
        _, _, hwm = status_of(agent.proc.pid)
        agent.stop()
    if results:
        print(f"unexpected host results: {results}")
        sys.exit(1)
    print(f"{len(ranges)} ranges on one stream, parallel_ips {parallel} each: {wall:.2f} s (ideal {ideal:.1f} s)")
    print(f"peak threads of the agent: {peak['threads']}")
    print(f"peak resident memory of the agent: {hwm / 1e6:.1f} MB")
    print(f"ratio measured/ideal: {wall / ideal:.3f} (goal: <= {goal:.2f})")


if __name__ == "__main__":
    main()
