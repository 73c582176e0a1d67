"""The agent under careless and hostile load, one case after another, each on an agent of its own.

Runs inside a private network namespace (see bench/abuse). For each case it prints the agent's
tasks (running_routines), descriptors and resident memory at their peak and after the case, and the
latency of a status call over a new connection, asked every 50 ms while the case runs."""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import grpc
from grpc import aio

sys.path.insert(0, os.path.dirname(__file__))
from scan_bench import varint, scan_args  # noqa: E402


def field(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def stream_req(cmd, cidr, parallel):
    return varint(1 << 3) + varint(cmd) + field(2, scan_args(cidr, parallel, 0))


def routines(reply):
    """running_routines (field 7) of a ServerStatus."""
    i = 0
    while i < len(reply):
        key = reply[i]
        i += 1
        n = shift = 0
        while True:
            b = reply[i]
            i += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        if key == 7 << 3:
            return n
    return 0


def proc_figures(pid):
    """(descriptors, resident bytes, threads) of the process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return len(os.listdir(f"/proc/{pid}/fd")), rss, threads


class Agent:
    def __init__(self, bindir, port, metrics=False):
        self.port = port
        self.address = f"127.0.0.1:{port}"
        self.metrics_port = port + 100
        extra = ["-metrics-listen", f"127.0.0.1:{self.metrics_port}"] if metrics else []
        self.proc = subprocess.Popen([f"{bindir}/velkor", "-p", str(port), *extra],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        ch = grpc.insecure_channel(self.address)
        grpc.channel_ready_future(ch).result(timeout=10)
        ch.close()

    def status(self, timeout=10):
        """(running_routines, seconds) over a new connection; None when not answered in time."""
        t0 = time.monotonic()
        ch = grpc.insecure_channel(self.address, options=[("grpc.use_local_subchannel_pool", 1)])
        try:
            reply = ch.unary_unary("/server.Velkor/GetServerStatus")(b"", timeout=timeout)
            return routines(reply), time.monotonic() - t0
        except grpc.RpcError:
            return None
        finally:
            ch.close()

    def figures(self):
        st = self.status()
        fds, rss, threads = proc_figures(self.proc.pid)
        return (st[0] if st else -1), fds, rss, threads

    def stop(self):
        self.proc.send_signal(2)
        try:
            _, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return err


class Watch:
    """Peaks of the agent's figures and the status-call latencies while a case runs."""

    def __init__(self, agent):
        self.agent, self.done = agent, threading.Event()
        self.latencies, self.unanswered = [], 0
        self.tasks = self.fds = self.rss = self.threads = 0
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.done.is_set():
            st = self.agent.status(timeout=5)
            if st is None:
                self.unanswered += 1
            else:
                self.tasks = max(self.tasks, st[0])
                self.latencies.append(st[1])
            try:
                fds, rss, threads = proc_figures(self.agent.proc.pid)
                self.fds, self.rss = max(self.fds, fds), max(self.rss, rss)
                self.threads = max(self.threads, threads)
            except FileNotFoundError:
                return
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.t.join()


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def report(name, base, watch, after2, after10, extra=""):
    mb = 1e6
    print(f"== {name}{(': ' + extra) if extra else ''}")
    def line(f):
        return f"tasks {f[0]}, descriptors {f[1]}, resident {f[2] / mb:.1f} MB, threads {f[3]}"
    print(f"   baseline: {line(base)}")
    print(f"   peak:     {line((watch.tasks, watch.fds, watch.rss, watch.threads))}")
    print(f"   after 2 s: {line(after2)}")
    print(f"   after 10 s: {line(after10)}")
    print(f"   status over a new connection: {len(watch.latencies)} answered, {watch.unanswered} not; "
          f"p50 {pct(watch.latencies, 50) * 1000:.1f} ms, p99 {pct(watch.latencies, 99) * 1000:.1f} ms")


def case(bindir, port, name, load, settle=10, metrics=False):
    agent = Agent(bindir, port, metrics)
    try:
        base = agent.figures()
        watch = Watch(agent)
        extra = load(agent) or ""
        watch.stop()
        t_end = time.monotonic()
        time.sleep(2)
        after2 = agent.figures()
        time.sleep(max(0, settle - (time.monotonic() - t_end)))
        after10 = agent.figures()
        report(name, base, watch, after2, after10, extra)
    finally:
        err = agent.stop()
    short = err.count("the listener could not accept a connection")
    if short:
        print(f"   listener short of descriptors {short} time(s)")


# ---- the cases ----

def churn(agent):
    """Connect-and-close at full speed, no bytes."""
    n, t0 = 0, time.monotonic()
    while n < 25000:
        batch = []
        for _ in range(500):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", agent.port))
            except BlockingIOError:
                pass
            batch.append(s)
        for s in batch:
            s.close()
        n += len(batch)
    return f"{n} connections in {time.monotonic() - t0:.1f} s"


def silent_range(agent):
    """A /16 whose SYNs vanish, at parallel_ips 16384, watched for 10 s."""
    ch = grpc.insecure_channel(agent.address)
    fut = ch.unary_unary("/server.Velkor/ScanNetwork").future(
        scan_args("127.3.0.0/16", 16384, 1_000_000_000), timeout=600)
    time.sleep(10)
    fut.cancel()
    ch.close()
    return "watched 10 s of the scan"


async def _one_stream(address):
    async with aio.insecure_channel(address) as ch:
        call = ch.stream_stream("/server.Velkor/ScanNetworkStream")()
        cidrs = [f"127.{10 + i}.0.0/16" for i in range(50)]
        for c in cidrs:
            await call.write(stream_req(0, c, 16384))
        await asyncio.sleep(5)
        for c in cidrs:
            await call.write(stream_req(1, c, 0))
        t0, ends = time.monotonic(), 0
        while ends < len(cidrs):
            r = await call.read()
            if r is aio.EOF:
                break
            if r[:2] == b"\x08\x01":
                ends += 1
        took = time.monotonic() - t0
        # A second call like the first, which the caller closes mid-scan.
        call2 = ch.stream_stream("/server.Velkor/ScanNetworkStream")()
        for c in cidrs:
            await call2.write(stream_req(0, c.replace("127.", "127.1"), 16384))
        await asyncio.sleep(5)
        call2.cancel()
        call.cancel()
        return f"50 ranges of a /16 at 16384: all 50 end notices {took:.2f} s after the aborts; then 50 more, closed after 5 s"


# gRPC's asyncio client and its threaded one do not share a process well: the asyncio loads run in
# a process of their own, which prints its one line of figures.
AIO_LOADS = {}


def in_process(name, *args):
    def load(agent):
        out = subprocess.run([sys.executable, __file__, "--aio", name, agent.address, *map(str, args)],
                             capture_output=True, text=True, timeout=900)
        return out.stdout.strip() or out.stderr.strip()[-300:]
    return load


def one_stream(agent):
    return in_process("one_stream")(agent)


def callers_that_leave(agent):
    ch = grpc.insecure_channel(agent.address)
    scan = ch.unary_unary("/server.Velkor/ScanNetwork")
    futs = [scan.future(scan_args(f"127.{100 + i}.0.0/16", 16384, 0), timeout=5) for i in range(50)]
    for f in futs:
        try:
            f.result()
        except grpc.RpcError:
            pass
    ch.close()
    time.sleep(5)
    return "50 one-shot scans of a /16, callers gone after 5 s, watched 5 s more"


async def _streams(address, n):
    # Connections of 1,000 streams each: the agent's cap per connection.
    chans = [aio.insecure_channel(address, options=[("grpc.use_local_subchannel_pool", 1)]) for _ in range(n // 1000)]
    calls = []
    for i in range(n):
        call = chans[i % len(chans)].stream_stream("/server.Velkor/ScanNetworkStream")()
        calls.append(call)
    await asyncio.gather(*(c.write(stream_req(0, f"127.200.{i // 16}.{i % 16 * 16}/28", 16))
                           for i, c in enumerate(calls)))
    await asyncio.sleep(5)
    for c in calls:
        c.cancel()
    return f"{n} streams opened in one burst, each starting a /28, held 5 s"


def many_streams(agent):
    return in_process("streams", 2000)(agent)


async def _questions(address, n):
    async with aio.insecure_channel(address) as ch:
        ask = ch.unary_unary("/server.Velkor/GetWinHostMetrics")
        req = field(1, b"h") + field(2, b"u") + field(3, b"p") + varint(4 << 3) + varint(1)
        t0 = time.monotonic()
        res = await asyncio.gather(*(ask(req, timeout=300) for _ in range(n)), return_exceptions=True)
        ok = sum(1 for r in res if not isinstance(r, Exception))
        return f"{n} concurrent host questions (probe runs 1 s): {ok} answered in {time.monotonic() - t0:.1f} s"


async def _questions_that_leave(address, n):
    async with aio.insecure_channel(address) as ch:
        ask = ch.unary_unary("/server.Velkor/GetWinHostMetrics")
        req = field(1, b"h") + field(2, b"u") + field(3, b"p") + varint(4 << 3) + varint(1)
        await asyncio.gather(*(ask(req, timeout=1) for _ in range(n)), return_exceptions=True)
        # Past the end of the runs that had started: a new caller and the agent's own host.
        await asyncio.sleep(1.5)
        t0 = time.monotonic()
        await ask(req, timeout=60)
        took = time.monotonic() - t0
        own = ch.unary_unary("/server.Velkor/GetAgentMetrics")
        t0 = time.monotonic()
        await own(varint(1 << 3) + varint(5), timeout=60)
        return (f"{n} host questions whose callers left after 1 s; then a new question answered in {took:.2f} s, "
                f"the agent's own host in {time.monotonic() - t0:.2f} s")


AIO_LOADS.update(one_stream=_one_stream, streams=_streams, questions=_questions,
                 questions_that_leave=_questions_that_leave)


# ---- raw HTTP/2, for the requests no gRPC client sends ----

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    def n(v):
        return bytes([v]) if v < 127 else bytes([127]) + varint(v - 127)
    return b"\0" + n(len(name)) + name + n(len(value)) + value


def request_block(address, path, extra=()):
    hs = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path), (b":authority", address.encode()),
          (b"content-type", b"application/grpc"), (b"te", b"trailers"), *extra]
    return b"".join(literal(k, v) for k, v in hs)


class Raw:
    """One connection; acknowledges the server's SETTINGS only when `ack`."""

    def __init__(self, port, ack=True):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.ack, self.buf = ack, b""
        self.conn_window = self.stream_window = 65535
        self.s.sendall(PREFACE + frame(4, 0, 0, b""))

    def read(self, timeout):
        self.s.settimeout(timeout)
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            got = self.s.recv(65536)
            if not got:
                return None
            self.buf += got
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags, payload = self.buf[3], self.buf[4], self.buf[9:9 + n]
        stream = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
        self.buf = self.buf[9 + n:]
        if kind == 4 and not flags & 1 and self.ack:
            self.s.sendall(frame(4, 1, 0, b""))
        if kind == 6 and not flags & 1:
            self.s.sendall(frame(6, 1, 0, payload))
        # A window's increase, the connection's or the stream's: the sender keeps to the smaller.
        inc = int.from_bytes(payload, "big") & 0x7FFFFFFF if kind == 8 else 0
        return kind, flags, stream, payload, inc


def zero_bomb(mib):
    import zlib
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    one = bytes(1 << 20)
    for _ in range(mib):
        crc = zlib.crc32(one, crc)
    return (b"\x1f\x8b\x08\0\0\0\0\0\0\x03" + block * mib + b"\x03\0" + crc.to_bytes(4, "little")
            + ((mib << 20) & 0xFFFFFFFF).to_bytes(4, "little"))


def gzip_bomb(agent):
    """A 4 MiB gzip request that inflates to 4 GiB."""
    bomb = zero_bomb(4000)
    body = b"\1" + len(bomb).to_bytes(4, "big") + bomb
    r = Raw(agent.port)
    r.s.sendall(frame(1, 4, 1, request_block(agent.address, b"/server.Velkor/ScanNetwork",
                                             [(b"grpc-encoding", b"gzip")])))
    sent, answer, t0 = 0, None, time.monotonic()
    windows = [65535, 65535]  # the connection's, the stream's
    while answer is None:
        if sent < len(body) and min(windows) > 0:
            n = min(16384, min(windows), len(body) - sent)
            r.s.sendall(frame(0, 1 if sent + n == len(body) else 0, 1, body[sent:sent + n]))
            sent, windows = sent + n, [w - n for w in windows]
            continue
        f = r.read(30)
        if f is None:
            answer = "closed"
            break
        kind, flags, stream, payload, inc = f
        if kind == 8:
            windows[0 if stream == 0 else 1] += inc
        if kind == 3:
            answer = "reset"
        if kind == 1 and flags & 1:
            answer = payload.decode("latin-1")
    with open(f"/proc/{agent.proc.pid}/status") as st:
        peak = next(int(l.split()[1]) for l in st if l.startswith("VmHWM:"))
    r.s.close()
    return (f"{len(bomb) / 2**20:.1f} MiB gzip request ({sent} bytes sent): answered in "
            f"{time.monotonic() - t0:.2f} s ({'UNIMPLEMENTED' if 'disabled' in (answer or '') else answer[:80]}); "
            f"peak resident {peak / 1024:.1f} MB")


def never_acks(agent):
    """A connection that never acknowledges SETTINGS and opens 1,200 streams."""
    r = Raw(agent.port, ack=False)
    block = request_block(agent.address, b"/server.Velkor/ScanNetworkStream")
    r.s.sendall(b"".join(frame(1, 4, 1 + 2 * i, block) for i in range(1200)))
    t0 = time.monotonic()
    while True:
        try:
            if r.read(15) is None:
                break
        except (socket.timeout, ConnectionError):
            break
    closed = time.monotonic() - t0
    r.s.close()
    return f"1,200 streams on a connection that never acknowledges SETTINGS: closed after {closed:.1f} s"


def slowloris(agent):
    """Four connections dripping the headers of a /metrics request; scrapes beside them."""
    port = agent.metrics_port
    slow = []
    for _ in range(4):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")
        slow.append(s)
    lat, failed, t_end = [], 0, time.monotonic() + 8
    while time.monotonic() < t_end:
        for s in slow:
            try:
                s.send(b"X")
            except OSError:
                pass
        t0 = time.monotonic()
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                got = c.recv(65536)
                if not got:
                    break
                data += got
            c.close()
            if data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.0 200"):
                lat.append(time.monotonic() - t0)
            else:
                failed += 1
        except OSError:
            failed += 1
        time.sleep(0.5)
    for s in slow:
        s.close()
    return (f"4 slow requests dripping headers for 8 s: {len(lat)} scrapes answered, {failed} not; "
            f"slowest {max(lat) * 1000 if lat else float('nan'):.1f} ms")


def main():
    if sys.argv[1] == "--aio":
        name, address, args = sys.argv[2], sys.argv[3], [int(a) for a in sys.argv[4:]]
        # Tearing down gRPC's asyncio client after many cancelled streams can hang (asyncio.run
        # waits for its poller): the process prints and ends instead, and with it every connection.
        loop = asyncio.new_event_loop()
        print(loop.run_until_complete(AIO_LOADS[name](address, *args)), flush=True)
        os._exit(0)
    bindir = sys.argv[1]
    # Below the ephemeral range: the churn leaves thousands of its ports in TIME_WAIT.
    port = 20941
    # The host questions run a stub probe beside a copy of the agent.
    stub = tempfile.mkdtemp(prefix="velkor-abuse.")
    shutil.copy(f"{bindir}/velkor", stub)
    with open(f"{stub}/wmifacts", "w") as f:
        f.write("#!/bin/sh\nsleep 1; echo '{\"percentProcessorTime\":1}'\n")
    os.chmod(f"{stub}/wmifacts", 0o755)
    shutil.copy(f"{stub}/wmifacts", f"{stub}/hostfacts")
    subprocess.run("nft add table inet silent && nft add chain inet silent c "
                   "'{ type filter hook output priority 0; }' && "
                   "nft add rule inet silent c ip daddr 127.3.0.0/16 drop", shell=True, check=True)
    cases = {
        "churn": lambda: case(bindir, port, "connection churn", churn),
        "silent": lambda: case(bindir, port + 1, "silent /16 at parallel_ips 16384", silent_range),
        "stream": lambda: case(bindir, port + 2, "one stream of many large ranges", one_stream),
        "leave": lambda: case(bindir, port + 3, "one-shot callers that leave", callers_that_leave),
        "streams": lambda: case(bindir, port + 4, "2,000 open streams", many_streams),
        "questions": lambda: case(stub, port + 5, "7,000 host questions", in_process("questions", 7000)),
        "gzip": lambda: case(bindir, port + 6, "a gzip bomb", gzip_bomb),
        "unacked": lambda: case(bindir, port + 7, "a client that never acknowledges SETTINGS", never_acks),
        "questions-leave": lambda: case(stub, port + 8, "2,000 host questions whose callers leave",
                              in_process("questions_that_leave", 2000)),
        "slowloris": lambda: case(bindir, port + 9, "slow requests to the metrics endpoint", slowloris,
                                  metrics=True),
    }
    try:
        for name in sys.argv[2:] or cases:
            cases[name]()
    finally:
        shutil.rmtree(stub)


if __name__ == "__main__":
    main()
