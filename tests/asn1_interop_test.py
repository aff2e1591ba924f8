#!/usr/bin/env python3
"""ASN.1 requests from an independent encoder, answered by a real service.

Starts sarn-mdpd and sarn-example-asn-server (general tasks created from a
descriptor table), registers with the MDP over a plain socket and sends
SumRequest values encoded here with pyasn1, in definite and indefinite
lengths, plus corrupt and truncated ones.  Each answer must be exactly
pyasn1's encoding of the expected SumResponse; a request that does not
decode is answered with MsgLen 2.  Then sarn-example-asn-client runs
against the same server (AsnSendNBC and AsnSynSendCB), and the server,
still alive, stops cleanly on SIGINT.

    asn1_interop_test.py --mdpd PATH --server PATH --client PATH
"""

import argparse
import os
import signal
import subprocess
import sys

from pyasn1.codec.ber import encoder
from pyasn1.type import namedtype, namedval, univ

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from mdp_wire import (DEADLINE, MDP_PROC_ID, MSG_REG_REQ, MSG_REQ, MSG_RSP, Wire,  # noqa: E402
                      clean_up, frame, make_root, start_mdpd, wait_line)

SERVER_PROC, SUM_TASKMGR, CMD_SUM = 1203, 11, 0x2101
CLIENT_PROC, CLIENT_HANDLE, CLIENT_MODULE = 1208, 78, 9


class SumRequest(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('id', univ.Integer()),
        namedtype.NamedType('label', univ.OctetString()),
        namedtype.NamedType('numbers', univ.SequenceOf(componentType=univ.Integer())),
    )


class SumResult(univ.Enumerated):
    namedValues = namedval.NamedValues(('ok', 0), ('empty', 1))


class SumResponse(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('result', SumResult()),
        namedtype.NamedType('id', univ.Integer()),
        namedtype.NamedType('count', univ.Integer()),
        namedtype.NamedType('sum', univ.Integer()),
        namedtype.NamedType('label', univ.OctetString()),
    )


def request(id_, label, numbers, definite=True):
    value = SumRequest()
    value['id'] = id_
    value['label'] = label
    value['numbers'] = univ.SequenceOf(componentType=univ.Integer())
    for i, n in enumerate(numbers):
        value['numbers'][i] = n
    return encoder.encode(value, defMode=definite)


def response(id_, label, numbers):
    value = SumResponse()
    value['result'] = 0 if numbers else 1
    value['id'] = id_
    value['count'] = len(numbers)
    value['sum'] = sum(numbers)
    value['label'] = label
    return encoder.encode(value)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mdpd", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--client", required=True)
    args = ap.parse_args()

    root = make_root("sarn_asn1_")
    procs = []
    failures = []
    try:
        port = start_mdpd(args.mdpd, root, procs)

        server_out = os.path.join(root, "server.out")
        env = dict(os.environ, SARN=root)
        with open(server_out, "w") as out:
            server = subprocess.Popen([args.server, str(SERVER_PROC)], stdout=out,
                                      stderr=subprocess.STDOUT, env=env)
        procs.append(server)
        wait_line(server_out, "ready", server)

        wire = Wire(port)
        wire.send(frame(MSG_REG_REQ, b"\0" * 17, CLIENT_PROC, CLIENT_HANDLE, MDP_PROC_ID,
                        sch=1, rch=1))
        wire.recv_frame()  # the registration answer

        good = request(7, b"seven", [1, 2, 3])
        ok_cases = [
            ("three numbers", good, response(7, b"seven", [1, 2, 3])),
            ("no numbers", request(-1, b"", []), response(-1, b"", [])),
            ("long label, big numbers", request(70000, b"q" * 300, [-129, 40000, 1 << 30]),
             response(70000, b"q" * 300, [-129, 40000, 1 << 30])),
            ("indefinite lengths", request(8, b"ind", [5], definite=False),
             response(8, b"ind", [5])),
        ]
        bad_cases = [
            ("empty payload", b""),
            ("truncated", good[:-3]),
            ("wrong tag", b"\x31" + good[1:]),
            ("length past the end", b"\x30\x84\x7f\xff\xff\xff" + good[2:]),
            ("empty INTEGER, then an indefinite primitive",
             bytes.fromhex("30800200000480300002000000")),
            ("nested too deep", b"\x24\x80" * 200),
        ]
        cases = [(w, p, r) for w, p, r in ok_cases] + [(w, p, b"") for w, p in bad_cases]
        for i, (what, payload, _) in enumerate(cases):
            body = bytes([CLIENT_MODULE, SUM_TASKMGR]) + payload
            wire.send(frame(MSG_REQ, body, CLIENT_PROC, CLIENT_HANDLE, SERVER_PROC, cmd=CMD_SUM,
                            sn=200 + i, sch=600 + i))
        answers = {}
        while len(answers) < len(cases):
            head, body = wire.recv_frame()
            if head[9] != MSG_RSP:
                continue
            answers[head[14]] = (head, body)  # ReceiverCmdHandle

        for i, (what, payload, want) in enumerate(cases):
            head, body = answers.get(600 + i, (None, None))
            if head is None:
                failures.append("%s: no answer" % what)
                continue
            sn = int.from_bytes(head[12][:2], "big")
            if head[8] != CMD_SUM or sn != 200 + i or head[6] != SERVER_PROC or head[0] != 10:
                failures.append("%s: header %r" % (what, head))
            if body[:2] != bytes([SUM_TASKMGR, CLIENT_MODULE]):
                failures.append("%s: module bytes %r" % (what, body[:2]))
            if body[2:] != want:
                failures.append("%s: payload %s, want %s (MsgLen %d)" %
                                (what, body[2:].hex(), want.hex(), len(body)))
        print("%d requests, %d answers checked" % (len(cases), len(answers)))
        wire.sock.close()

        run = subprocess.run([args.client, "500", str(SERVER_PROC), "4"], env=env,
                             capture_output=True, text=True, timeout=DEADLINE * 3)
        print(run.stdout.strip())
        if run.returncode != 0 or "failures 0 (+0)" not in run.stdout:
            failures.append("asn client: rc %d\n%s%s" % (run.returncode, run.stdout, run.stderr))

        server.send_signal(signal.SIGINT)
        try:
            rc = server.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            rc = None
        if rc != 0:
            failures.append("asn server ended with %r" % rc)
    finally:
        clean_up(procs, root, failures)

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
