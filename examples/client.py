#!/usr/bin/python3
# Calls a running velkor with Debian's python3-grpcio. The messages are encoded by hand (a few
# lines of protobuf wire format), so no code generation is needed.
#   client.py [ADDRESS] [--ca CA.pem [--cert CLIENT.pem --key CLIENT.key]]
#   client.py [ADDRESS] --winhost HOST --winuser DOMAIN\user    (password asked for, or $WINHOST_PASSWORD)
# --ca: call over TLS, trusting the agent's certificate if it chains to CA.pem; --cert and --key: the
# client certificate an agent started with -tls-client-ca asks for.
import argparse, json, time
import grpc

def varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])

def field(num, value):
    """A length-delimited field: text or an embedded message."""
    data = value.encode() if isinstance(value, str) else value
    return varint(num << 3 | 2) + varint(len(data)) + data

def number(num, value):
    return varint(num << 3) + varint(value)

def fields(msg):
    """Decodes a message into {field number: value} (varints and length-delimited fields)."""
    out, i = {}, 0
    def read_varint():
        nonlocal i
        n = shift = 0
        while True:
            b = msg[i]; i += 1
            n |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                return n
    while i < len(msg):
        key = read_varint()
        if key & 7 == 0:
            out[key >> 3] = read_varint()
        else:
            n = read_varint(); out[key >> 3] = msg[i:i + n]; i += n
    return out

def json_of(reply):
    return fields(reply).get(1, b"").decode()

opts = argparse.ArgumentParser()
opts.add_argument("address", nargs="?", default="127.0.0.1:50051")
opts.add_argument("--ca")
opts.add_argument("--cert")
opts.add_argument("--key")
opts.add_argument("--winhost", help="a Windows host: its inventory and memory, then nothing else")
opts.add_argument("--winuser")
args = opts.parse_args()

def read(path):
    with open(path, "rb") as f:
        return f.read()

if args.ca:
    creds = grpc.ssl_channel_credentials(
        root_certificates=read(args.ca),
        private_key=read(args.key) if args.key else None,
        certificate_chain=read(args.cert) if args.cert else None)
    ch = grpc.secure_channel(args.address, creds)
else:
    ch = grpc.insecure_channel(args.address)

if args.winhost:
    import getpass, os, sys
    password = os.environ.get("WINHOST_PASSWORD") or getpass.getpass("password of %s: " % args.winuser)
    # WinHostInfoArgs: 1 address, 2 user, 3 password; WinHostMetricsArgs adds 4 metric_type.
    who = field(1, args.winhost) + field(2, args.winuser or "") + field(3, password)
    try:
        print("inventory:", json_of(ch.unary_unary("/server.Velkor/GetWinHostInfo")(who)), end="")
        print("memory:", json_of(ch.unary_unary("/server.Velkor/GetWinHostMetrics")(who + number(4, 2))), end="")
    except grpc.RpcError as e:
        print("error:", e.code(), e.details())
        sys.exit(1)
    sys.exit(0)

print("status:", fields(ch.unary_unary("/server.Velkor/GetServerStatus")(b"")))

# ScanNetworkArgs: 1 net_cidr, 2 parallel_ips, 3 port_timeout (nanoseconds).
print("scan:", json_of(ch.unary_unary("/server.Velkor/ScanNetwork")(field(1, "127.0.0.0/30"))))

# The optional fields: 4 extra_ports (repeated; "openPorts" lists every probed port that accepted),
# 5 exclude (repeated addresses or ranges, never probed), 6 max_connects_per_second.
aimed = (field(1, "127.0.0.0/29") + number(4, 445) + number(4, 9100)
         + field(5, "127.0.0.1") + field(5, "127.0.0.4/30") + number(6, 100))
print("aimed scan:", json_of(ch.unary_unary("/server.Velkor/ScanNetwork")(aimed)))

# The agent's own host: a Linux agent fills "LinuxStatus", a Windows agent "WinStatus".
inventory = json.loads(json_of(ch.unary_unary("/server.Velkor/GetAgentHostInfo")(b"")))
for host_type, doc in (("linux", inventory["LinuxStatus"]), ("windows", inventory["WinStatus"])):
    if doc is not None:
        print("inventory (%s):" % host_type, json.dumps(doc, separators=(",", ":")))
# AgentHostMetricsArgs: 1 metric_type (5 = LNX_MEM_METRICS, 2 = WIN_MEM_METRICS), 2 stat_interval_ms.
memory_type = 5 if inventory["LinuxStatus"] is not None else 2
try:
    print("memory:", json_of(ch.unary_unary("/server.Velkor/GetAgentMetrics")(number(1, memory_type))), end="")
except grpc.RpcError as e:
    print("memory:", e.code(), e.details())

# StreamScanReq: 1 cmd (0 START_SCAN, 1 ABORT_SCAN), 2 args. Closing the sending side ends the
# call, so keep it open until every end notice has arrived. The third range asks for a progress
# notice every 500 ms (args field 7, progress_interval_ms).
ends = 0
def commands():
    yield field(2, field(1, "127.0.0.0/29"))
    yield field(2, field(1, "127.0.1.0/24"))
    yield field(2, field(1, "127.0.2.0/28") + number(7, 500))
    time.sleep(0.5)
    yield number(1, 1) + field(2, field(1, "127.0.1.0/24"))
    while ends < 3:
        time.sleep(0.1)
kinds = {0: "SCAN_RESULT", 1: "SCAN_ENDED", 2: "SCAN_PROGRESS"}
for reply in ch.stream_stream("/server.Velkor/ScanNetworkStream")(commands()):
    f = fields(reply)
    kind = kinds.get(f.get(1, 0), "SCAN_RESULT")
    print(kind, json_of(f.get(2, b"")))
    ends += kind == "SCAN_ENDED"
