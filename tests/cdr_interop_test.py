#!/usr/bin/env python3
"""CDR requests from an independent encoder, answered by a real service.

Starts sarn-mdpd and sarn-example-cdr_server (which answers the byte order it
saw, "le" or "be", and the request's items reversed), registers with the MDP
over a plain socket and sends CDR requests built here with struct alone, in
both byte orders, plus truncated and oversize ones.  Each answer is decoded
here and compared with the response payload layout: word 1, L, L octets, N,
then N times a length n and n octets, all little-endian, 12 + L + sum(4 + n)
bytes.

    cdr_interop_test.py --mdpd PATH --server PATH [--client PATH]
"""

import argparse
import os
import signal
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from mdp_wire import (DEADLINE, MDP_PROC_ID, MSG_REG_REQ, MSG_REQ, MSG_RSP, Wire,  # noqa: E402
                      clean_up, frame, make_root, start_mdpd, wait_line)

FLAG_OPERATION = 0x10
MDP_PROC_ID = 2
SERVER_PROC, SERVICE_ID = 1201, 44
CLIENT_PROC, CLIENT_HANDLE, CLIENT_MODULE = 1207, 77, 9
CMD = 0x2001


def encode_request(items, little):
    """Byte-order word (always little-endian: 1 or 0), then sequence<sequence<octet>>
    in that order; every length on a 4-byte boundary of the payload."""
    order = "<" if little else ">"
    out = bytearray(struct.pack("<I", 1 if little else 0))
    out += struct.pack(order + "I", len(items))
    for item in items:
        out += b"\0" * (-len(out) % 4)
        out += struct.pack(order + "I", len(item)) + item
    return bytes(out)


def expected_response(order_text, items):
    out = struct.pack("<II", 1, len(order_text)) + order_text + struct.pack("<I", len(items))
    for item in items:
        out += struct.pack("<I", len(item)) + item
    assert len(out) == 12 + len(order_text) + sum(4 + len(i) for i in items)
    return out


def decode_response(payload):
    """The independent reading of a response payload: (L octets, items)."""
    at = 0

    def u32():
        nonlocal at
        if at + 4 > len(payload):
            raise ValueError("cut at %d" % at)
        (v,) = struct.unpack_from("<I", payload, at)
        at += 4
        return v

    def octets(n):
        nonlocal at
        if at + n > len(payload):
            raise ValueError("octets cut at %d" % at)
        at += n
        return payload[at - n:at]

    if u32() != 1:
        raise ValueError("byte-order word is not 1")
    buf = octets(u32())
    items = [octets(u32()) for _ in range(u32())]
    if at != len(payload):
        raise ValueError("%d bytes left over" % (len(payload) - at))
    return buf, items


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdpd", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--client", help="sarn-example-cdr_client, run once against the server")
    args = ap.parse_args()

    root = make_root("sarn_cdr_")
    procs = []
    failures = []
    try:
        port = start_mdpd(args.mdpd, root, procs)

        server_out = os.path.join(root, "server.out")
        env = dict(os.environ, SARN=root)
        with open(server_out, "w") as out:
            server = subprocess.Popen([args.server, str(SERVER_PROC), str(SERVICE_ID)],
                                      stdout=out, stderr=subprocess.STDOUT, env=env)
        procs.append(server)
        wait_line(server_out, "ready", server)

        wire = Wire(port)
        wire.send(frame(MSG_REG_REQ, b"\0" * 17, CLIENT_PROC, CLIENT_HANDLE, MDP_PROC_ID,
                        sch=1, rch=1))
        wire.recv_frame()  # the registration answer

        words = [b"a", b"", b"four", b"seven77", bytes(range(256)) * 3]
        ok_cases = [
            ("little-endian items", encode_request(words, True), b"le", words[::-1]),
            ("big-endian items", encode_request(words, False), b"be", words[::-1]),
            ("little-endian, no items", encode_request([], True), b"le", []),
            ("big-endian, no items", encode_request([], False), b"be", []),
            ("big-endian, one empty item", encode_request([b""], False), b"be", [b""]),
        ]
        bad_cases = [
            # Decode failures: the service sees no items and still answers.
            ("empty payload", b"", b"be", []),
            ("truncated byte-order word", b"\x01\x00", b"be", []),
            ("count past the payload", encode_request(words, True)[:24], b"le", []),
            ("huge count", struct.pack("<II", 1, 0xFFFFFFFF), b"le", []),
            ("item length past the payload",
             struct.pack("<III", 1, 1, 0x7FFFFFFF) + b"abcd", b"le", []),
            ("big-endian count read as little-endian",
             struct.pack("<I", 1) + encode_request(words, False)[4:], b"le", []),
            ("oversize: trailing bytes after the sequence",
             encode_request([b"xy"], True) + b"\xee" * 64, b"le", [b"xy"]),
        ]
        cases = ok_cases + bad_cases
        for i, (what, payload, order, items) in enumerate(cases):
            body = bytes([CLIENT_MODULE, SERVICE_ID]) + payload
            wire.send(frame(MSG_REQ, body, CLIENT_PROC, CLIENT_HANDLE, SERVER_PROC, cmd=CMD,
                            flag=FLAG_OPERATION, sn=100 + i, sch=500 + i))
        answers = {}
        while len(answers) < len(cases):
            head, body = wire.recv_frame()
            if head[9] != MSG_RSP:
                continue
            answers[head[14]] = (head, body)  # ReceiverCmdHandle

        for i, (what, payload, order, items) in enumerate(cases):
            head, body = answers.get(500 + i, (None, None))
            if head is None:
                failures.append("%s: no answer" % what)
                continue
            sn = struct.unpack(">H", head[12][:2])[0]
            if head[8] != CMD or sn != 100 + i or head[6] != SERVER_PROC:
                failures.append("%s: header %r" % (what, head))
            if body[:2] != bytes([SERVICE_ID, CLIENT_MODULE]):
                failures.append("%s: module bytes %r" % (what, body[:2]))
            got = body[2:]
            want = expected_response(order, items)
            if got != want:
                failures.append("%s: payload %s, want %s" % (what, got.hex(), want.hex()))
                continue
            buf, back = decode_response(got)
            if buf != order or back != items:
                failures.append("%s: decoded %r %r" % (what, buf, back))
        print("%d requests, %d answers checked" % (len(cases), len(answers)))

        if args.client:
            run = subprocess.run([args.client, str(SERVER_PROC), str(SERVICE_ID), "one", "two"],
                                 env=env, capture_output=True, text=True, timeout=DEADLINE * 2)
            if run.returncode != 0 or "item   one" not in run.stdout:
                failures.append("cdr_client: rc %d\n%s%s" % (run.returncode, run.stdout,
                                                              run.stderr))

        wire.sock.close()
        server.send_signal(signal.SIGINT)
        try:
            rc = server.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            rc = None
        if rc != 0:
            failures.append("cdr_server ended with %r" % rc)
    finally:
        clean_up(procs, root, failures)

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
