#!/usr/bin/python3
"""A second client of the test WS-Management host: python3-winrm's transport (NTLM through
requests-ntlm and ntlm-auth, with message encryption) carrying Enumerate and Pull envelopes
written here. Prints the BIOS of HOST and the processor times of the one-item-per-page host.

Usage: wsman_peer.py HOST USER PASSWORD
"""
import sys
import uuid
import xml.etree.ElementTree as ET

from winrm.protocol import Protocol

S = "http://www.w3.org/2003/05/soap-envelope"
A = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
N = "http://schemas.xmlsoap.org/ws/2004/09/enumeration"
W = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"


def envelope(url, action, body):
    return (
        '<s:Envelope xmlns:s="%s" xmlns:a="%s" xmlns:n="%s" xmlns:w="%s"><s:Header><a:To>%s</a:To>'
        '<w:ResourceURI s:mustUnderstand="true">http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/*'
        "</w:ResourceURI><a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
        "</a:Address></a:ReplyTo><a:Action>%s/%s</a:Action><a:MessageID>uuid:%s</a:MessageID>"
        "<w:MaxEnvelopeSize>512000</w:MaxEnvelopeSize><w:OperationTimeout>PT20S</w:OperationTimeout>"
        "</s:Header><s:Body>%s</s:Body></s:Envelope>" % (S, A, N, W, url, N, action, uuid.uuid4(), body)
    )


def session(host, user, password):
    url = "http://%s:5985/wsman" % host
    return url, Protocol(url, transport="ntlm", username=user, password=password, message_encryption="always")


def query(s, wql):
    url, p = s
    reply = p.transport.send_message(envelope(
        url, "Enumerate", '<n:Enumerate><w:OptimizeEnumeration/><w:MaxElements>32000</w:MaxElements>'
        '<w:Filter Dialect="http://schemas.microsoft.com/wbem/wsman/1/WQL">%s</w:Filter></n:Enumerate>'
        % wql.replace("&", "&amp;").replace("<", "&lt;")))
    rows = []
    while True:
        body = ET.fromstring(reply).find("{%s}Body" % S)[0]
        items = body.find("{%s}Items" % W)
        if items is None:
            items = body.find("{%s}Items" % N)
        for item in items if items is not None else []:
            rows.append({child.tag.split("}")[-1]: child.text for child in item})
        if body.find("{%s}EndOfSequence" % W) is not None or body.find("{%s}EndOfSequence" % N) is not None:
            return rows
        ctx = body.findtext("{%s}EnumerationContext" % N)
        reply = p.transport.send_message(envelope(
            url, "Pull", "<n:Pull><n:EnumerationContext>%s</n:EnumerationContext></n:Pull>" % ctx))


def query_all(host, user, password, queries):
    """Every query over one session of python3-winrm (for the benchmark)."""
    s = session(host, user, password)
    return [query(s, q) for q in queries]


def main():
    host, user, password = sys.argv[1:4]
    for r in query(session(host, user, password), "SELECT Manufacturer, SMBIOSBIOSVersion FROM Win32_BIOS"):
        print(r["Manufacturer"], r["SMBIOSBIOSVersion"])
    for r in query(session("pager", user, password),
                   "SELECT Name, PercentProcessorTime FROM Win32_PerfFormattedData_PerfOS_Processor"):
        print(r["Name"], r["PercentProcessorTime"])


if __name__ == "__main__":
    main()
