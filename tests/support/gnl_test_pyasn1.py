#!/usr/bin/env python3
"""An encoder and decoder of the general task test module (gnl_test.asn1)
written with pyasn1, independent of snacc.

  gnl_test_pyasn1.py request <id> <data hex> <items,comma,separated> [indefinite]
      prints the BER of a TestRequest in hex (definite lengths, or
      indefinite ones with the last argument "indefinite")
  gnl_test_pyasn1.py response <ber hex> <result> <id> <sum> <data hex>
      decodes a TestResponse, checks every field and that the input is
      exactly pyasn1's encoding of the expected value; prints "ok" or the
      difference (exit code 1)
"""
import sys

from pyasn1.codec.ber import decoder, encoder
from pyasn1.type import namedtype, namedval, univ


class TestRequest(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('id', univ.Integer()),
        namedtype.NamedType('data', univ.OctetString()),
        namedtype.NamedType('items', univ.SequenceOf(componentType=univ.Integer())),
    )


class TestResult(univ.Enumerated):
    namedValues = namedval.NamedValues(('ok', 0), ('rejected', 1), ('failed', 2))


class TestResponse(univ.Sequence):
    componentType = namedtype.NamedTypes(
        namedtype.NamedType('result', TestResult()),
        namedtype.NamedType('id', univ.Integer()),
        namedtype.NamedType('sum', univ.Integer()),
        namedtype.NamedType('data', univ.OctetString()),
    )


def request(args):
    value = TestRequest()
    value['id'] = int(args[0])
    value['data'] = bytes.fromhex(args[1])
    items = value['items']
    for i, text in enumerate(t for t in args[2].split(',') if t):
        items[i] = int(text)
    if not args[2]:
        value['items'] = univ.SequenceOf(componentType=univ.Integer())
    indefinite = len(args) > 3 and args[3] == 'indefinite'
    print(encoder.encode(value, defMode=not indefinite).hex())
    return 0


def response(args):
    ber = bytes.fromhex(args[0])
    want = {'result': int(args[1]), 'id': int(args[2]), 'sum': int(args[3]),
            'data': bytes.fromhex(args[4])}
    value, rest = decoder.decode(ber, asn1Spec=TestResponse())
    got = {'result': int(value['result']), 'id': int(value['id']),
           'sum': int(value['sum']), 'data': bytes(value['data'])}
    problems = []
    if rest:
        problems.append('%d bytes after the value' % len(rest))
    if got != want:
        problems.append('decoded %r, expected %r' % (got, want))
    expected = TestResponse()
    for name in ('result', 'id', 'sum', 'data'):
        expected[name] = want[name]
    expected_ber = encoder.encode(expected)
    if expected_ber != ber:
        problems.append('bytes %s, pyasn1 encodes %s' % (ber.hex(), expected_ber.hex()))
    print('; '.join(problems) if problems else 'ok')
    return 1 if problems else 0


if __name__ == '__main__':
    commands = {'request': request, 'response': response}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write(__doc__)
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](sys.argv[2:]))
