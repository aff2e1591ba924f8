// Relay cost of sarn-mdpd, against a minimal relay measured in the same run.
//
// Two clients exchange frames through a relay: one-way streaming of 1 KiB
// frames (frames per second) and 64-byte request/response round trips (p50
// and p99).  The baseline relay lives in this program: one thread per
// direction that only reads each frame's length and copies whole frames.
// sarn-mdpd additionally registers both clients and routes every frame by
// its receiver fields.
//
// sarn-mdpd is taken from $SARN_MDPD, else from ../bin/sarn-mdpd next to
// this executable (the build tree layout).  Usage: bench_mdpd_relay
// [stream-frames] [round-trips].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/link_peer.h"
#include "frame/codec.h"
#include "sarn/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

// MakeFrame addresses frames with the same pairs that ConnectPair registers. They must stay in
// step, because sarn-mdpd routes by the receiver fields; the baseline relay never looks at them.
const unsigned short kSenderProc = 1001, kSenderHandle = 1;
const unsigned short kReceiverProc = 1002, kReceiverHandle = 2;

// ---- sockets -------------------------------------------------------------------

bool SendAll(int fd, const char* data, size_t len) {
  // send may take only part of the data, so the loop advances until len is used up. MSG_NOSIGNAL
  // turns a closed peer into a false return instead of a SIGPIPE.
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed the connection. That counts as failure here, since the
    // caller asked for exactly len bytes.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  // Without TCP_NODELAY, a small segment can be held back until earlier data is acknowledged, and
  // that delay would swamp the 64-byte round trips.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// ---- frames ----------------------------------------------------------------

// Wire form of a frame of wireLen bytes in total, made by the frame codec.
std::string MakeFrame(unsigned char type, unsigned short spid, unsigned short sph,
                      unsigned short rpid, unsigned short rph, unsigned int body,
                      unsigned int cmd = 7) {
  // body counts only the bytes after the header. Callers subtract 41 from the wire size they want:
  // 1024 - 41 = 983 body bytes give a 1024-byte frame, and 64 - 41 = 23 give the 64 bytes that
  // RoundTrips reads per frame.
  CmdMSG* f = new (CMDMSG_HEADLEN + body) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = type;
  f->SenderProcID = spid;
  f->SenderProcHandle = sph;
  f->ReceiverProcID = rpid;
  f->ReceiverProcHandle = rph;
  f->CmdCode = cmd;
  f->MsgLen = body;
  std::memset(f->Body(), 'x', body);
  std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

std::string Registration(unsigned short proc, unsigned short handle) {
  CmdMSG* f = new (CMDMSG_HEADLEN + 17) CmdMSG;
  f->Version = SARN_MSG_VERSION;
  f->MsgType = MSG_REG_REQ;
  f->SenderProcID = proc;
  f->SenderProcHandle = handle;
  // The receiver is the daemon's own process id rather than the other client, so this frame is
  // handled by sarn-mdpd itself.
  f->ReceiverProcID = SARN_MDP_PROC_ID;
  f->SenderCmdHandle = 1;
  f->ReceiverCmdHandle = 1;
  f->MsgLen = 17;
  std::string wire = SarnFrameToWire(*f);
  delete f;
  return wire;
}

// ---- the baseline relay --------------------------------------------------

// Accepts two connections and copies whole frames between them, one thread
// per direction.
class BaselineRelay {
 public:
  bool Open() {
    m_iListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so bind lets the kernel pick a free port, and getsockname then
    // writes the chosen one back into addr.
    socklen_t len = sizeof(addr);
    if (bind(m_iListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_iListen, 8) != 0 ||
        getsockname(m_iListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    m_iPort = ntohs(addr.sin_port);
    // Accepting happens on its own thread because the caller connects both clients only after Open
    // returns. The listen queue holds a connection that arrives before accept is reached.
    // ConnectPair connects the sender first, so m_iA is the sender's side and m_iB the receiver's.
    m_Acceptor = std::thread([this] {
      m_iA = accept(m_iListen, nullptr, nullptr);
      m_iB = accept(m_iListen, nullptr, nullptr);
      NoDelay(m_iA);
      NoDelay(m_iB);
      m_AtoB = std::thread([this] { Copy(m_iA, m_iB); });
      m_BtoA = std::thread([this] { Copy(m_iB, m_iA); });
    });
    return true;
  }
  int Port() const { return m_iPort; }
  ~BaselineRelay() {
    // The order matters. Joining the acceptor first ensures that both sockets and both copy
    // threads are set; shutdown then wakes the threads blocked in recv; the descriptors are closed
    // only once no thread uses them.
    m_Acceptor.join();
    ::shutdown(m_iA, SHUT_RDWR);
    ::shutdown(m_iB, SHUT_RDWR);
    m_AtoB.join();
    m_BtoA.join();
    close(m_iA);
    close(m_iB);
    close(m_iListen);
  }

 private:
  static void Copy(int from, int to) {
    // A whole frame must fit in this buffer. If it filled up without completing one, recv would be
    // asked for zero bytes, return 0 and end this direction.
    std::vector<char> buf(256 * 1024);
    size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(from, buf.data() + have, buf.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
      // whole becomes the length of the complete frames at the front of the buffer. With 2500
      // bytes of 1024-byte frames it stops at 2048; those go out in one send, and the remaining
      // 452 bytes move to the front to wait for the rest of their frame.
      size_t whole = 0;
      while (have - whole >= CMDMSG_STREAM_HEADLEN) {
        CmdMSGStreamHeader h;
        // The header is copied out because a frame can start at any offset in the buffer, where
        // reading it in place could be misaligned.
        std::memcpy(&h, buf.data() + whole, sizeof(h));
        size_t total = CMDMSG_STREAM_HEADLEN + SarnWireMsgLen(h);
        if (have - whole < total) break;
        whole += total;
      }
      if (whole > 0 && !SendAll(to, buf.data(), whole)) return;
      std::memmove(buf.data(), buf.data() + whole, have - whole);
      have -= whole;
    }
  }

  int m_iListen = -1, m_iPort = 0, m_iA = -1, m_iB = -1;
  std::thread m_Acceptor, m_AtoB, m_BtoA;
};

// ---- sarn-mdpd -------------------------------------------------------------

std::string MdpdPath() {
  if (const char* env = std::getenv("SARN_MDPD")) return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "sarn-mdpd";
  // readlink does not terminate its result, which is why one byte of self was kept free above. For
  // /build/bench/prog the path becomes /build/bench/../bin/sarn-mdpd.
  self[n] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  return dir + "/../bin/sarn-mdpd";
}

class Mdpd {
 public:
  bool Start() {
    const std::string path = MdpdPath();
    m_iPort = sarn_test::StartMdpdOnFreePort(path, &m_iPid);
    if (m_iPort == 0) {
      fprintf(stderr, "bench_mdpd_relay: %s did not start\n", path.c_str());
      return false;
    }
    return true;
  }
  int Port() const { return m_iPort; }
  ~Mdpd() {
    // m_iPid stays -1 until a daemon has been started, and kill(-1, ...) would signal every
    // process the user may signal. waitpid reaps the child, so the daemon is gone when the
    // destructor returns.
    if (m_iPid > 0) {
      kill(m_iPid, SIGTERM);
      waitpid(m_iPid, nullptr, 0);
    }
  }

 private:
  pid_t m_iPid = -1;
  int m_iPort = 0;
};

// Connects the sender and the receiver to port (registering both when
// registered), in that order.
bool ConnectPair(int port, bool registered, int* sender, int* receiver) {
  *sender = ConnectLoopback(port);
  if (*sender < 0) return false;
  // A registration is answered with 58 bytes. They must be read off the socket here, or they would
  // be counted as part of the first measured frames; their content is not examined.
  std::string answer(58, '\0');
  if (registered) {
    std::string reg = Registration(kSenderProc, kSenderHandle);
    if (!SendAll(*sender, reg.data(), reg.size()) || !RecvAll(*sender, &answer[0], 58)) return false;
  }
  *receiver = ConnectLoopback(port);
  if (*receiver < 0) return false;
  // Waiting for this answer too means both clients are registered before the first frame is sent.
  // The baseline skips registration because it would simply pass the frame on to the other client.
  if (registered) {
    std::string reg = Registration(kReceiverProc, kReceiverHandle);
    if (!SendAll(*receiver, reg.data(), reg.size()) || !RecvAll(*receiver, &answer[0], 58))
      return false;
  }
  return true;
}

// ---- measurements ----------------------------------------------------------

// Frames per second of frames 1 KiB frames from sender to receiver.
double Stream(int sender, int receiver, long frames) {
  const std::string one =
      MakeFrame(MSG_REQ, kSenderProc, kSenderHandle, kReceiverProc, kReceiverHandle, 1024 - 41);
  const int batch = 64;
  std::string chunk;
  for (int i = 0; i < batch; ++i) chunk += one;
  // Division rounds down to whole batches: 1000000 frames are 15625 batches, while 100 frames are
  // one batch of 64. The rate is computed from the frames really sent. Fewer than 64 frames send
  // nothing and give a rate of 0.
  const long batches = frames / batch;
  const size_t expect = static_cast<size_t>(batches) * chunk.size();
  std::atomic<bool> ok{true};
  auto start = Clock::now();
  // Writing needs its own thread: if one thread sent everything before reading, the socket buffers
  // would fill up and send would block for good.
  std::thread writer([&] {
    for (long b = 0; b < batches && ok; ++b)
      if (!SendAll(sender, chunk.data(), chunk.size())) ok = false;
  });
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  // Only bytes are counted, not frame boundaries. Reading exactly what was sent leaves the
  // connection empty for the next run.
  while (got < expect) {
    ssize_t n = ::recv(receiver, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  auto end = Clock::now();
  writer.join();
  if (!ok) return 0;
  double secs = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(batches * batch) / secs;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

// Round trips of a 64-byte request answered by a 64-byte response.
Latency RoundTrips(int sender, int receiver, int count) {
  const std::string req =
      MakeFrame(MSG_REQ, kSenderProc, kSenderHandle, kReceiverProc, kReceiverHandle, 64 - 41);
  const std::string rsp =
      MakeFrame(MSG_RSP, kReceiverProc, kReceiverHandle, kSenderProc, kSenderHandle, 64 - 41);
  // The echo thread answers with a prepared frame whose sender and receiver are swapped, so no
  // frame is built inside the timed section.
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < count; ++i)
      if (!RecvAll(receiver, buf, sizeof(buf)) || !SendAll(receiver, rsp.data(), rsp.size())) return;
  });
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  char buf[64];
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (!SendAll(sender, req.data(), req.size()) || !RecvAll(sender, buf, sizeof(buf))) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  Latency l;
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  l.p50 = us[us.size() / 2];
  // With 20000 sorted samples, p50 is index 10000 and p99 index 19800. The min keeps the index
  // inside the vector.
  l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return l;
}

struct Figures {
  double fps = 0;
  Latency rtt;
};

// Best of three streaming runs and one latency run on one relay.
Figures Measure(int port, bool registered, long frames, int trips) {
  // Zero figures stand for failure: they are returned as they are when connecting fails, and main
  // tests for them.
  Figures f;
  int sender, receiver;
  if (!ConnectPair(port, registered, &sender, &receiver)) {
    fprintf(stderr, "bench_mdpd_relay: cannot connect to the relay on port %d\n", port);
    return f;
  }
  Stream(sender, receiver, frames / 10);  // warm-up
  // All runs share one pair of connections, so connection setup and registration are never timed.
  for (int run = 0; run < 3; ++run) f.fps = std::max(f.fps, Stream(sender, receiver, frames));
  RoundTrips(sender, receiver, trips / 10);  // warm-up
  f.rtt = RoundTrips(sender, receiver, trips);
  close(sender);
  close(receiver);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;

  // Each relay lives in its own block, so the baseline is torn down before the daemon starts and
  // the two never compete for the processor.
  Figures base;
  {
    BaselineRelay relay;
    if (!relay.Open()) return 1;
    base = Measure(relay.Port(), false, frames, trips);
  }
  Figures mdpd;
  {
    Mdpd daemon;
    if (!daemon.Start()) return 1;
    mdpd = Measure(daemon.Port(), true, frames, trips);
  }
  if (base.fps <= 0 || mdpd.fps <= 0 || base.rtt.p50 <= 0 || mdpd.rtt.p50 <= 0) {
    fprintf(stderr, "bench_mdpd_relay: a measurement failed\n");
    return 1;
  }
  printf("one-way stream, 1 KiB frames (best of 3 runs of %ld):\n", frames);
  printf("  baseline relay  %12.0f frames/s\n", base.fps);
  printf("  sarn-mdpd       %12.0f frames/s   ratio %.2f of baseline\n", mdpd.fps,
         mdpd.fps / base.fps);
  printf("round trip, 64-byte request and response (%d trips):\n", trips);
  printf("  baseline relay  p50 %8.1f us   p99 %8.1f us\n", base.rtt.p50, base.rtt.p99);
  // The latency ratio is inverted against the throughput ratio so that higher is better in both:
  // 20 us against 25 us gives 0.80.
  printf("  sarn-mdpd       p50 %8.1f us   p99 %8.1f us   p50 ratio %.2f, p99 ratio %.2f "
         "(baseline / sarn-mdpd)\n",
         mdpd.rtt.p50, mdpd.rtt.p99, base.rtt.p50 / mdpd.rtt.p50, base.rtt.p99 / mdpd.rtt.p99);
  return 0;
}
