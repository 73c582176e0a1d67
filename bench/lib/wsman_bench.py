#!/usr/bin/python3
"""Driver of bench/wsman, run inside its namespace: BIN_DIR SOURCE_DIR."""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

bin_dir, src = sys.argv[1], sys.argv[2]
tests = os.path.join(src, "tests", "wmifacts")
fixture = os.path.join(tests, "fixtures", "wmi_host.json")
work = tempfile.mkdtemp(prefix="wsman-bench-")
with open(os.path.join(work, "users"), "w") as f:
    f.write("CORP:alice:Secret-1\n")
with open(os.path.join(work, "hosts"), "w") as f:
    f.write("127.0.0.1 localhost\n127.0.0.2 winhost\n")
subprocess.run(["mount", "--bind", os.path.join(work, "hosts"), "/etc/hosts"], check=True)

# A test realm for the Kerberos rows (make test-tools unpacks its KDC): alice@WSMAN.TEST, HTTP/winhost.
tools = os.path.join(bin_dir, "..", "test-tools")
kdc = None
krb5 = {}
if os.path.exists(os.path.join(tools, "krb5-kdc", ".unpacked")):
    kdc = subprocess.Popen([os.path.join(tests, "kdc.sh"), work, tools, "WSMAN.TEST", "127.0.0.9", "alice", "Secret-1",
                            "winhost"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(os.path.join(work, "kdc.log")) and "commencing" in open(os.path.join(work, "kdc.log")).read():
            break
        time.sleep(0.05)
    krb5 = {"KRB5_CONFIG": os.path.join(work, "krb5.conf"), "KRB5CCNAME": "FILE:" + os.path.join(work, "ccache")}

events = []
server = subprocess.Popen(
    ["/usr/bin/python3", os.path.join(tests, "wsman_server.py"), "--address", "127.0.0.2", "--data", fixture],
    stdout=subprocess.PIPE, text=True,
    env=dict(os.environ, NTLM_USER_FILE=os.path.join(work, "users"), KRB5_KTNAME=os.path.join(work, "http.keytab"),
             **krb5))
ready = threading.Event()


def read_events():
    for line in server.stdout:
        events.append(line.split())
        if line.startswith("listening"):
            ready.set()


threading.Thread(target=read_events, daemon=True).start()
ready.wait(20)
ROUNDS = int(os.environ.get("ROUNDS", "20"))


def counted(run):
    """Runs once; the connections, authentications, exchanges and bytes the host saw."""
    before = len(events)
    run()
    time.sleep(0.05)  # the server's lines of this run
    seen = events[before:]
    ex = [e for e in seen if e[0] == "exchange"]
    return {"connections": sum(e[0] == "connection" for e in seen),
            "auths": sum(e[0] == "authenticated" for e in seen),
            "exchanges": len(ex), "up": sum(int(e[1]) for e in ex), "down": sum(int(e[2]) for e in ex)}


def median_ms(run):
    run()
    times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        run()
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def probe(metric, host="winhost", user="CORP\\alice", env=None):
    def run():
        r = subprocess.run([os.path.join(bin_dir, "wmifacts"), "-m", metric, "-h", host, "-u", user,
                            "-p", "-"], input="Secret-1\n", capture_output=True, text=True,
                           env=dict(os.environ, **(env or {})))
        assert r.returncode == 0 and '"errors":[' not in r.stdout or '"errors":[]' in r.stdout, r.stdout
    return run


print("%-24s %9s %6s %6s %10s %10s %10s" % ("wmifacts run", "median ms", "conns", "auths", "exchanges", "bytes up",
                                           "bytes down"))
inventory_ms = None
for metric in ["WIN_RETRIEVE_HOST_INFO", "WIN_LOGICAL_DISKS", "WIN_CPU_METRICS", "WIN_MEM_METRICS", "WIN_LOAD_METRICS"]:
    c = counted(probe(metric))
    ms = median_ms(probe(metric))
    if metric == "WIN_RETRIEVE_HOST_INFO":
        inventory_ms = ms
    print("%-24s %9.1f %6d %6d %10d %10d %10d" % (metric, ms, c["connections"], c["auths"], c["exchanges"], c["up"],
                                                c["down"]))
# Kerberos (the KDC's AS and TGS exchanges included, once each: SPNEGO's credentials come from the
# tickets of the first).
if kdc:
    for metric in ["WIN_RETRIEVE_HOST_INFO", "WIN_CPU_METRICS"]:
        run = probe(metric, "winhost?auth=kerberos", "alice@WSMAN.TEST", krb5)
        c = counted(run)
        ms = median_ms(run)
        print("%-24s %9.1f %6d %6d %10d %10d %10d" % ("krb5 " + metric[4:], ms, c["connections"], c["auths"],
                                                    c["exchanges"], c["up"], c["down"]))
else:
    print("(no Kerberos rows: make test-tools unpacks the KDC)")

# Through the agent: GetWinHostInfo (WinHostInfoArgs 1 address, 2 user, 3 password).
import grpc  # noqa: E402

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
agent = subprocess.Popen([os.path.join(bin_dir, "velkor"), "-p", str(port)], stdout=subprocess.DEVNULL,
                         env=dict(os.environ, **krb5))
ch = grpc.insecure_channel("127.0.0.1:%d" % port)
grpc.channel_ready_future(ch).result(timeout=20)


def field(num, text):
    data = text.encode()
    return bytes([num << 3 | 2, len(data)]) + data


call = ch.unary_unary("/server.Velkor/GetWinHostInfo")
def whole(args):
    """The call's inventory, which must have no error on any step."""
    reply = call(args, timeout=60)
    assert b'"errors":[]' in reply, reply[-300:]


args = field(1, "winhost") + field(2, "CORP\\alice") + field(3, "Secret-1")
whole(args)
agent_ms = median_ms(lambda: call(args, timeout=60))
print("%-24s %9.1f" % ("agent GetWinHostInfo", agent_ms))
if kdc:
    args = field(1, "winhost?auth=kerberos") + field(2, "alice@WSMAN.TEST") + field(3, "Secret-1")
    whole(args)
    print("%-24s %9.1f" % ("agent krb5 GetWinHostInfo", median_ms(lambda: call(args, timeout=60))))
agent.terminate()
agent.wait()

# python3-winrm (its NTLM needs MD4 from the legacy provider) with the inventory's Enumerates.
env = dict(os.environ, OPENSSL_CONF=os.path.join(tests, "openssl_legacy.cnf"))
queries = [q for q, v in json.load(open(fixture))["queries"].items() if "rows" in v and "misbehave" not in v
           and "PerfOS" not in q and "NoSuch" not in q and "Broken_" not in q]
peer = r'''
import sys, time, statistics, uuid
sys.path.insert(0, sys.argv[1])
from wsman_peer import query_all
rounds, queries = int(sys.argv[2]), sys.argv[3:]
query_all("winhost", "CORP\\alice", "Secret-1", queries)
times = []
for _ in range(rounds):
    t = time.perf_counter()
    query_all("winhost", "CORP\\alice", "Secret-1", queries)
    times.append((time.perf_counter() - t) * 1000)
if times:
    print(statistics.median(times))
'''
before = len(events)
r = subprocess.run(["/usr/bin/python3", "-c", peer, tests, "1"] + queries, env=env, capture_output=True, text=True)
time.sleep(0.05)
peer_conns = sum(e[0] == "connection" for e in events[before:])
r = subprocess.run(["/usr/bin/python3", "-c", peer, tests, str(ROUNDS)] + queries, env=env, capture_output=True,
                   text=True)
if r.returncode != 0:
    sys.exit("python3-winrm failed: " + r.stderr)
peer_ms = float(r.stdout.split()[-1])
print("%-24s %9.1f %6d   (%d Enumerates, one session, in-process: no process start)" % (
    "python3-winrm inventory", peer_ms, peer_conns // 2, len(queries)))
# The same work as a user runs it: one program per inventory, the interpreter's start included as
# wmifacts' start is.
once = ["/usr/bin/python3", "-c", peer, tests, "0"] + queries
def peer_run():
    subprocess.run(once, env=env, capture_output=True, check=True)
peer_process_ms = median_ms(peer_run)
print("%-24s %9.1f   (one program per inventory, as wmifacts)" % ("python3-winrm program", peer_process_ms))
print("inventory: wmifacts %.1f ms (process start included), python3-winrm %.1f ms in-process: ratio %.2f" % (
    inventory_ms, peer_ms, peer_ms / inventory_ms))
print("inventory as programs: wmifacts %.1f ms, python3-winrm %.1f ms: ratio %.2f (goal: > 1, faster than it)" % (
    inventory_ms, peer_process_ms, peer_process_ms / inventory_ms))
server.terminate()
server.wait()
if kdc:
    kdc.terminate()
    kdc.wait()
subprocess.run(["umount", "/etc/hosts"])
subprocess.run(["rm", "-rf", work])
