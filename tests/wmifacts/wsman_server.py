#!/usr/bin/python3
"""A WS-Management test host: WS-Enumeration of WQL queries over HTTP (NTLM or Kerberos with
message encryption) and HTTPS (with channel binding).

Its authentication is not the client's: NTLM tokens go to gss-ntlmssp (the GSSAPI NTLM mechanism,
accounts from NTLM_USER_FILE), SPNEGO tokens to MIT's Kerberos acceptor (its key from the keytab
of KRB5_KTNAME), both through python3-gssapi, whose wrap and unwrap seal the messages (Kerberos
with the IOV calls: header, data, padding).

Data: a JSON file {"queries": {WQL: {"rows": [...]} | {"fault": "old"|"new", "message": M}}}; a
row maps property names to a text, null, a list (an array), {"int": N, "bits": B} or
{"datetime": WMI's 25-character form}. A query with "misbehave" gets a reply no host should send
("bulk": pages too large together). The path /moved redirects to /wsman.
"""
import argparse
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET
from base64 import b64decode, b64encode

import gssapi
from gssapi.raw import IOV, IOVBufferType, unwrap_iov, wrap_iov

NTLM = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
S = "http://www.w3.org/2003/05/soap-envelope"
A = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
N = "http://schemas.xmlsoap.org/ws/2004/09/enumeration"
W = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"
F = "http://schemas.microsoft.com/wbem/wsman/1/wsmanfault"
CLASS_NS = "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/"
PROTOCOL = "application/HTTP-SPNEGO-session-encrypted"
BOUNDARY = b"--Encrypted Boundary\r\n"
END = b"--Encrypted Boundary--\r\n"
ENCRYPTED_TYPE = 'multipart/encrypted;protocol="%s";boundary="Encrypted Boundary"' % PROTOCOL


def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def iso(wmi):
    """WMI's yyyymmddHHMMSS.ffffff+UUU as WS-Management writes it: ISO 8601, the fraction without
    trailing zeros, the offset as Z or +hh:mm."""
    d, frac, sign, minutes = wmi[:14], wmi[15:21].rstrip("0"), wmi[21], int(wmi[22:25])
    text = "%s-%s-%sT%s:%s:%s" % (d[0:4], d[4:6], d[6:8], d[8:10], d[10:12], d[12:14])
    if frac:
        text += "." + frac
    if minutes == 0:
        return text + "Z"
    return text + "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)


OUT = threading.Lock()


def event(text):
    """What the tests and the benchmark count, one line each: connections opened, authentications
    completed, and each exchange with the bytes of its request and reply bodies."""
    with OUT:
        print(text, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    ctx = None
    kerberos = False
    authenticated = False

    def log_message(self, fmt, *args):
        if self.server.opts.verbose:
            sys.stderr.write("wsman-server: " + fmt % args + "\n")

    def setup(self):
        super().setup()
        # Headers and body go in two writes: without this, Nagle's algorithm holds the body until
        # the client's delayed acknowledgement, 40 ms a reply.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        event("connection")

    def reply(self, status, body=b"", ctype=None, headers=()):
        event("exchange %d %d" % (self.body_in, len(body)))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if ctype:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        opts = self.server.opts
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        self.body_in = len(body)
        if self.path == "/moved":
            return self.reply(307, headers=[("Location", "http://%s/wsman" % self.headers.get("Host", ""))])
        if self.path != "/wsman":
            return self.reply(404)
        auth = self.headers.get("Authorization", "")
        if auth:
            if not auth.startswith("Negotiate "):
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate")])
            token = b64decode(auth[10:])
            if self.ctx is None or self.ctx.complete:
                cb = None
                if self.server.https:
                    cb = gssapi.raw.ChannelBindings(application_data=b"tls-server-end-point:" + self.server.cert_hash)
                # A raw NTLM message is NTLM's; anything else is SPNEGO, which this host answers
                # with Kerberos from its keytab.
                self.kerberos = not token.startswith(b"NTLMSSP\0")
                event("token " + ("kerberos" if self.kerberos else "ntlm"))
                if self.kerberos and opts.no_kerberos:
                    return self.reply(401, headers=[("WWW-Authenticate", "Negotiate")])
                creds = None if self.kerberos else gssapi.Credentials(usage="accept", mechs=[NTLM])
                self.ctx = gssapi.SecurityContext(creds=creds, usage="accept", channel_bindings=cb)
                self.authenticated = False
            try:
                out = self.ctx.step(token)
                # python-gssapi hands back an error token and raises only when asked further.
                complete = self.ctx.complete
            except gssapi.exceptions.GSSError as e:
                self.log_message("authentication failed: %s", e)
                self.ctx = None
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate")])
            if not complete:
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate " + b64encode(out).decode())])
            if self.kerberos and not body:
                # The last SPNEGO token (Kerberos's AP-REP) proves this host to the client.
                user = str(self.ctx.initiator_name)
                event("authenticated " + user)
                self.authenticated = True
                if opts.no_mutual:
                    return self.reply(200)
                return self.reply(200, headers=[("WWW-Authenticate", "Negotiate " + b64encode(out or b"").decode())])
            # gss-ntlmssp ends the name with a NUL.
            user = str(self.ctx.initiator_name).rstrip("\x00")
            self.log_message("initiator %s", user)
            if user.lower() in opts.locked:
                self.ctx = None
                return self.reply(401, headers=[("WWW-Authenticate", "Negotiate")])
            event("authenticated " + user)
            self.authenticated = True
        if not self.authenticated:
            return self.reply(401, headers=[("WWW-Authenticate", "Negotiate")])
        if not body:
            return self.reply(200)
        if self.server.https:
            xml = body
        else:
            if PROTOCOL.lower() not in self.headers.get("Content-Type", "").lower():
                return self.reply(400)
            xml = self.unseal(body)
            if xml is None:
                return self.reply(400)
        if opts.delay:
            time.sleep(opts.delay)
        status, answer, rogue = self.server.responder.answer(xml)
        if rogue:
            return self.misbehave(rogue, answer)
        if self.server.https:
            self.reply(status, answer, "application/soap+xml;charset=UTF-8")
        else:
            self.reply(status, self.seal(answer), ENCRYPTED_TYPE)
        if opts.close_after_reply:
            self.close_connection = True

    def misbehave(self, how, answer):
        """Replies no host should send, for the client's refusals."""
        if how == "plain":
            return self.reply(200, answer, "application/soap+xml;charset=UTF-8")
        if how == "garbage":
            return self.reply(200, self.seal(b"this is not XML"), ENCRYPTED_TYPE)
        if how == "dtd":
            return self.reply(200, self.seal(b'<!DOCTYPE x [<!ENTITY a "b">]>' + answer), ENCRYPTED_TYPE)
        if how == "huge":
            pad = b"<!--" + b"x" * (17 << 20) + b"-->"
            return self.reply(200, self.seal(pad + answer), ENCRYPTED_TYPE)
        body = bytearray(self.seal(answer))
        at = body.index(b"octet-stream\r\n") + 14
        if how == "flip":
            body[at + 4 + 16 + 5] ^= 1
        elif how == "length":
            body[at : at + 4] = (0xFFFF).to_bytes(4, "little")
        elif how == "cut":
            self.send_response(200)
            self.send_header("Content-Type", ENCRYPTED_TYPE)
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(bytes(body))
            self.close_connection = True
            return None
        return self.reply(200, bytes(body), ENCRYPTED_TYPE)

    def unseal(self, body):
        try:
            head, rest = body[len(BOUNDARY):].split(BOUNDARY, 1)
            _, data = rest.split(b"\r\n", 1)
            assert data.endswith(END)
            data = data[: -len(END)]
            n = int.from_bytes(data[:4], "little")
            if self.kerberos:
                iov = IOV((IOVBufferType.header, False, data[4 : 4 + n]), (IOVBufferType.data, False, data[4 + n :]),
                          std_layout=False)
                unwrap_iov(self.ctx, iov)
                return iov[1].value
            return self.ctx.unwrap(data[4 : 4 + n] + data[4 + n :]).message
        except Exception as e:  # noqa: BLE001 - any malformed request is answered 400
            self.log_message("cannot unseal: %r", e)
            return None

    def seal(self, xml):
        if self.kerberos:
            iov = IOV(IOVBufferType.header, xml, IOVBufferType.padding, std_layout=False)
            wrap_iov(self.ctx, iov, confidential=True)
            sig, sealed = iov[0].value, iov[1].value + (iov[2].value or b"")
        else:
            w = self.ctx.wrap(xml, True).message
            sig, sealed = w[:16], w[16:]
        return (
            BOUNDARY
            + b"\tContent-Type: " + PROTOCOL.encode() + b"\r\n"
            + b"\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=%d\r\n" % len(xml)
            + BOUNDARY
            + b"\tContent-Type: application/octet-stream\r\n"
            + len(sig).to_bytes(4, "little") + sig + sealed + END
        )


class Responder:
    """Enumerate, Pull and Release over the data's queries."""

    def __init__(self, data, page):
        self.data = data
        self.page = page
        self.open = {}
        self.lock = threading.Lock()

    def envelope(self, action, relates, body):
        return (
            '<s:Envelope xmlns:s="%s" xmlns:a="%s" xmlns:n="%s" xmlns:w="%s" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:cim="http://schemas.dmtf.org/wbem/wscim/1/common"><s:Header><a:To>'
            "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:To><a:Action>%s</a:Action>"
            "<a:MessageID>uuid:%s</a:MessageID><a:RelatesTo>%s</a:RelatesTo></s:Header><s:Body>%s</s:Body>"
            "</s:Envelope>" % (S, A, N, W, action, uuid.uuid4(), esc(relates), body)
        ).encode()

    def fault(self, relates, shape, message):
        if shape == "old":
            detail = '<f:WSManFault xmlns:f="%s" Code="2150858778"><f:Message>%s</f:Message></f:WSManFault>' % (
                F, esc(message))
        else:
            detail = (
                '<f:WSManFault xmlns:f="%s" Code="2150858778"><f:Message><f:ProviderFault provider="WMI Provider">'
                '<f:WSManFault Code="2150858778"><f:Message>%s</f:Message></f:WSManFault></f:ProviderFault>'
                "</f:Message></f:WSManFault>" % (F, esc(message))
            )
        body = (
            "<s:Fault><s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>w:InvalidParameter</s:Value>"
            '</s:Subcode></s:Code><s:Reason><s:Text xml:lang="en-US">The WS-Management service cannot process '
            "the request.</s:Text></s:Reason><s:Detail>%s</s:Detail></s:Fault>" % detail
        )
        return 500, self.envelope("http://schemas.dmtf.org/wbem/wsman/1/wsman/fault", relates, body), None

    @staticmethod
    def value(name, v, prefix):
        tag = prefix + name
        if v is None:
            return '<%s xsi:nil="true"/>' % tag
        if isinstance(v, list):
            return "".join(Responder.value(name, x, prefix) for x in v)
        if isinstance(v, dict) and "datetime" in v:
            return "<%s><cim:Datetime>%s</cim:Datetime></%s>" % (tag, iso(v["datetime"]), tag)
        if isinstance(v, dict):
            return "<%s>%d</%s>" % (tag, v["int"], tag)
        return "<%s>%s</%s>" % (tag, esc(str(v)), tag)

    def item(self, wql, row):
        select = wql.split(" FROM ")[0][len("SELECT "):].strip()
        if select == "*":
            cls = wql.split(" FROM ")[1].split()[0]
            props = "".join(self.value(k, v, "p:") for k, v in row.items())
            return '<p:%s xmlns:p="%s%s">%s</p:%s>' % (cls, CLASS_NS, cls, props, cls)
        return "<w:XmlFragment>%s</w:XmlFragment>" % "".join(self.value(k, v, "") for k, v in row.items())

    def answer(self, xml):
        env = ET.fromstring(xml)
        action = env.findtext("{%s}Header/{%s}Action" % (S, A))
        relates = env.findtext("{%s}Header/{%s}MessageID" % (S, A)) or ""
        body = env.find("{%s}Body" % S)
        kind = action.rsplit("/", 1)[-1]
        if kind == "Enumerate":
            wql = body.findtext("{%s}Enumerate/{%s}Filter" % (N, W))
            q = self.data["queries"].get(wql)
            if q is None:
                return self.fault(relates, "new", "Invalid query")
            if "fault" in q:
                return self.fault(relates, q["fault"], q["message"])
            items = [self.item(wql, r) for r in q.get("rows", [])]
            if q.get("misbehave") == "bulk":
                # Pages that together pass the client's cap for one query.
                items = [i + "<!--" + "x" * (6 << 20) + "-->" for i in items]
            status, answer, _ = self.page_of(relates, "EnumerateResponse", "w", items, str(uuid.uuid4()))
            return status, answer, None if q.get("misbehave") == "bulk" else q.get("misbehave")
        if kind == "Pull":
            ctx = body.findtext("{%s}Pull/{%s}EnumerationContext" % (N, N))
            with self.lock:
                items = self.open.pop(ctx, None)
            if items is None:
                return self.fault(relates, "old", "The enumeration context supplied in the message is not valid.")
            return self.page_of(relates, "PullResponse", "n", items, ctx)
        if kind == "Release":
            ctx = body.findtext("{%s}Release/{%s}EnumerationContext" % (N, N))
            with self.lock:
                known = self.open.pop(ctx, None) is not None
            event("release " + ("open" if known else "unknown"))
            return 200, self.envelope(N + "/ReleaseResponse", relates, ""), None
        return self.fault(relates, "old", "The action is not supported.")

    def page_of(self, relates, response, ns, items, ctx):
        first, rest = items[: self.page], items[self.page :]
        if rest:
            with self.lock:
                self.open[ctx] = rest
            tail, context = "", ctx
        else:
            tail, context = "<%s:EndOfSequence/>" % ns, ""
        body = "<n:%s><n:EnumerationContext>%s</n:EnumerationContext><%s:Items>%s</%s:Items>%s</n:%s>" % (
            response, context, ns, "".join(first), ns, tail, response)
        return 200, self.envelope(N + "/" + response, relates, body), None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--http-port", type=int, default=5985)
    p.add_argument("--https-port", type=int, default=5986)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--data", required=True)
    p.add_argument("--page", type=int, default=1000)
    p.add_argument("--locked", action="append", default=[])
    p.add_argument("--close-after-reply", action="store_true")
    p.add_argument("--wrong-binding", action="store_true", help="expect another certificate's channel binding")
    p.add_argument("--no-kerberos", action="store_true", help="refuse SPNEGO (Kerberos) tokens")
    p.add_argument("--delay", type=float, default=0, help="seconds before each answer to a query")
    p.add_argument("--no-mutual", action="store_true", help="accept Kerberos without the last token back")
    p.add_argument("--verbose", action="store_true")
    opts = p.parse_args()
    opts.locked = [u.lower() for u in opts.locked]
    with open(opts.data) as f:
        responder = Responder(json.load(f), opts.page)
    servers = []
    plain = Server((opts.address, opts.http_port), Handler)
    plain.https = False
    servers.append(plain)
    if opts.cert:
        tls = Server((opts.address, opts.https_port), Handler)
        tls.https = True
        sslctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        sslctx.load_cert_chain(opts.cert, opts.key)
        tls.socket = sslctx.wrap_socket(tls.socket, server_side=True)
        with open(opts.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        tls.cert_hash = hashlib.sha256(der + (b"x" if opts.wrong_binding else b"")).digest()
        servers.append(tls)
    for s in servers:
        s.opts = opts
        s.responder = responder
        threading.Thread(target=s.serve_forever, daemon=True).start()
    event("listening")
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
