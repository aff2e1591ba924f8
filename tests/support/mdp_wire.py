"""Speaking to sarn-mdpd from Python: the wire header, frames, a connection
that reads whole frames, waiting for a line in a process's output, and the
clean-up of a test's processes.  Standard library only, so that the frames
are built independently of the C++ codec."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The 41-byte wire header, big-endian: Version, SenderProcIP, SenderDeskID,
# ReceiverDeskID, SenderProcHandle, ReceiverProcHandle, SenderProcID,
# ReceiverProcID, CmdCode, MsgType, ErrCode, CommuFlag, Extension[8],
# SenderCmdHandle, ReceiverCmdHandle, MsgLen.
HEADER = struct.Struct(">BIHHHHHHIBHB8sHHI")
assert HEADER.size == 41

MSG_REQ, MSG_RSP, MSG_REG_REQ = 6, 7, 3
MDP_PROC_ID = 2
DEADLINE = 20.0  # seconds for any one wait


def frame(msg_type, body, spid, sph, rpid, rph=0, cmd=0, flag=0, sn=0, sch=0, rch=0,
          version=10):
    ext = struct.pack(">H", sn) + b"\0" * 6
    return HEADER.pack(version, 0, 0, 0, sph, rph, spid, rpid, cmd, msg_type, 0, flag, ext,
                       sch, rch, len(body)) + body


class Wire:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv_frame(self):
        def need(n):
            end = time.monotonic() + DEADLINE
            while len(self.buf) < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no frame within %.0f s" % DEADLINE)
                self.sock.settimeout(left)
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("MDP closed the connection")
                self.buf += chunk

        need(HEADER.size)
        head = HEADER.unpack_from(self.buf)
        need(HEADER.size + head[-1])
        body = self.buf[HEADER.size:HEADER.size + head[-1]]
        self.buf = self.buf[HEADER.size + head[-1]:]
        return head, body


def wait_line(path, text, proc):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                for line in f:
                    if text in line:
                        return line
        if proc.poll() is not None:
            raise RuntimeError("%s ended with %s" % (path, proc.returncode))
        time.sleep(0.05)
    raise TimeoutError("%r not in %s" % (text, path))


def clean_up(procs, root, failures):
    """Kills what is still running of procs, shows the tails of the server's
    and the daemon's output when something failed, removes root."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    if failures:
        for name in ("server.out", "mdpd.err"):
            path = os.path.join(root, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    sys.stdout.write("---- %s (tail)\n" % name + "".join(f.readlines()[-20:]))
    shutil.rmtree(root, ignore_errors=True)


def make_root(prefix):
    """A fresh $SARN root with etc/ and log/."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "log"))
    return root


def start_mdpd(mdpd, root, procs):
    """Starts sarn-mdpd on a port the kernel picks (its output in root), adds
    it to procs, writes root's sarn.cfg for that port and returns the port."""
    mdpd_out = os.path.join(root, "mdpd.out")
    with open(mdpd_out, "w") as out, open(os.path.join(root, "mdpd.err"), "w") as err:
        proc = subprocess.Popen([mdpd, "--listen", "127.0.0.1:0"], stdout=out, stderr=err)
    procs.append(proc)
    port = int(wait_line(mdpd_out, "listening on", proc).strip().rsplit(":", 1)[1])
    with open(os.path.join(root, "etc", "sarn.cfg"), "w") as cfg:
        cfg.write("MDPAddress = 127.0.0.1\nMDPTrustPort = %d\n" % port)
    return port
