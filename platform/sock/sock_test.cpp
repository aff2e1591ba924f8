// Streams, connector and acceptor over real sockets on 127.0.0.1, with real
// TLS and certificates made for the test run.

#include <gtest/gtest.h>

#include <ace/Flag_Manip.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Select_Reactor.h>
#include <poll.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sock/sock.h"
#include "support/pki.h"
#include "baseutil/baseutil.h"
#include "support/testutil.h"
#include "support/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using sarn_test::TestCert;
using sarn_test::TestPki;

// Runs streams, connector and acceptor against each other over loopback TCP and checks results,
// errno values, byte counts and timing. TlsFiles supplies certificate paths, ServerOption and
// ClientOption turn them into TLS options, and Connect joins two streams by connecting on the
// calling thread while a helper thread accepts; StreamPair wraps that for tests that only need a
// working connection. StreamModeTest cases run once plain and once over TLS, while SockTest cases
// cover verification, session reuse, time-outs and the XML option file. Certificates are shared
// through a cache directory, so they must exist before a test body starts, which SetUp checks.
// Many waits take kBound, ten seconds, so that a stall fails instead of hanging.
const ACE_Time_Value kBound(10);

// A listening socket on 127.0.0.1 with a port chosen by the kernel.
class Listener {
 public:
  // Port 0 lets the kernel pick a free port, so parallel test processes do not collide. The real
  // port is known only after open, hence get_local_addr second; if either call fails, ok() stays
  // false and addr() must not be used.
  Listener() {
    ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
    m_bOk = m_acceptor.open(local, 1) == 0 && m_acceptor.get_local_addr(m_addr) == 0;
  }
  ~Listener() { m_acceptor.close(); }
  bool ok() const { return m_bOk; }
  const ACE_INET_Addr& addr() const { return m_addr; }
  // One accepted connection within 10 s, or ACE_INVALID_HANDLE.
  ACE_HANDLE Accept() {
    // ACE_SOCK_Stream does not close its handle when destroyed, so the returned handle stays open
    // and belongs to the caller, who hands it to a stream or closes it.
    ACE_SOCK_Stream sock;
    // accept takes a pointer to a modifiable time value, so the constant bound is copied first.
    ACE_Time_Value bound(kBound);
    if (m_acceptor.accept(sock, nullptr, &bound) != 0) return ACE_INVALID_HANDLE;
    return sock.get_handle();
  }

 private:
  ACE_SOCK_Acceptor m_acceptor;
  ACE_INET_Addr m_addr;
  bool m_bOk = false;
};

// Certificates shared by all tests of the run (read-only files): a trusted
// CA and a foreign CA, each with the leaves the tests need.  Every test runs
// in its own process, so the first one makes them in the build tree's test
// cache and the others reuse them (a lock file orders the processes; a set
// older than a day, or an incomplete one, is made again: the CAs are valid
// for two days).
struct TlsFiles {
  std::string dir;
  std::string trustedCa;
  std::string foreignCa;
  TestCert server;           // trusted, IP:127.0.0.1
  TestCert serverLocalhost;  // trusted, DNS:localhost only
  TestCert serverWrongName;  // trusted, DNS:other.example only
  TestCert foreignServer;    // foreign CA, IP:127.0.0.1
  TestCert client;           // trusted
  TestCert foreignClient;    // foreign CA
  // True when a fresh set was found or all six leaves were issued. It stays false when the lock
  // cannot be taken, and then the paths above stay empty too.
  bool ok = false;

  // Finds or makes the certificate set under an exclusive lock, then fills in the paths from fixed
  // file names. Both branches end in the same paths, so a process that reuses the set sees what
  // the maker saw.
  TlsFiles() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The lock file lives in this directory, so the directory must exist before the lock can be
    // opened.
    fs::create_directories(SARN_TEST_CACHE_DIR, ec);
    dir = std::string(SARN_TEST_CACHE_DIR) + "/sock-pki";
    // The lock file sits beside the set's directory, not inside it: remove_all below would
    // otherwise delete the lock while other processes wait on it.
    int lockFd = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) return;
    const std::string marker = dir + "/complete";
    // The marker is written last, so its presence means a complete set. Its age is read only when
    // it exists. The 24 hour limit leaves at least a day of the CAs' two-day validity for the run.
    bool fresh = fs::exists(marker, ec) &&
                 fs::file_time_type::clock::now() - fs::last_write_time(marker, ec) < std::chrono::hours(24);
    if (fresh) {
      ok = true;
    } else {
      // Clears whatever an interrupted or expired run left behind, so that old and new keys are
      // not mixed.
      fs::remove_all(dir, ec);
      fs::create_directories(dir, ec);
      TestPki trusted(dir, "trusted");
      TestPki foreign(dir, "foreign");
      // Only receives each Issue result and is then dropped; the paths are rebuilt by Leaf, which
      // also works when nothing was issued in this process.
      TestCert made;
      // The chain stops at the first failure and leaves ok false. No marker is then written, so
      // the next process starts over instead of using half a set.
      ok = trusted.ok() && foreign.ok() && trusted.Issue("server", "IP:127.0.0.1", &made) &&
           trusted.Issue("server-localhost", "DNS:localhost", &made) &&
           trusted.Issue("server-wrongname", "DNS:other.example", &made) &&
           foreign.Issue("foreign-server", "IP:127.0.0.1", &made) &&
           trusted.Issue("client", "DNS:client.example", &made) &&
           foreign.Issue("foreign-client", "DNS:client.example", &made);
      if (ok) std::ofstream(marker) << "ok\n";
    }
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    trustedCa = dir + "/trusted-ca.pem";
    foreignCa = dir + "/foreign-ca.pem";
    // These names must equal the ones passed to Issue above, since nothing else links a field to
    // its files.
    server = Leaf("server");
    serverLocalhost = Leaf("server-localhost");
    serverWrongName = Leaf("server-wrongname");
    foreignServer = Leaf("foreign-server");
    client = Leaf("client");
    foreignClient = Leaf("foreign-client");
  }
  // Relies on each leaf being stored as name.pem and name.key in the set's directory; it does not
  // check that the files exist.
  TestCert Leaf(const std::string& name) const { return TestCert{dir + "/" + name + ".pem", dir + "/" + name + ".key"}; }
  static const TlsFiles& Get() {
    // Built on the first call and once per process, so the lock and any certificate generation are
    // paid for only then.
    static TlsFiles files;
    return files;
  }
};

// The trusted CA is set even when no client certificate is demanded; requireClientCert alone
// decides whether the client is verified, because the option's auth_peer defaults to true and has
// to be set either way.
SARN_SSL_Option ServerOption(const TestCert& cert, bool requireClientCert) {
  SARN_SSL_Option option;
  option.enable_ssl(true);
  option.set_cert_file(cert.cert);
  option.set_key_file(cert.key);
  option.set_ca_file(TlsFiles::Get().trustedCa);
  option.enable_auth_peer(requireClientCert);
  return option;
}

// Leaves auth_peer at its default of true and peer_name unset, so the server must chain to the
// trusted CA and carry the address connected to. That is why the ordinary server leaf is issued
// for IP:127.0.0.1. A null cert means the client has none to present.
SARN_SSL_Option ClientOption(const TestCert* cert = nullptr) {
  SARN_SSL_Option option;
  option.enable_ssl(true);
  option.set_ca_file(TlsFiles::Get().trustedCa);
  if (cert != nullptr) {
    option.set_cert_file(cert->cert);
    option.set_key_file(cert->key);
  }
  return option;
}

// The value -2 marks a side that never ran, which neither 0 (success) nor -1 (failure) can be
// confused with.
struct Outcome {
  int connect = -2;
  int connectErrno = 0;
  int accept = -2;
};

// Connects client through connector to a fresh listener whose single
// connection server takes: plainly when acceptor is null, else through the
// acceptor's blocking TLS handshake.  connect gets no time-out, as the
// connection handler calls it.
Outcome Connect(Listener& listener, SARN_SOCK_Connector& connector, SARN_SSL_Acceptor* acceptor,
                SARN_SOCK_Stream& client, SARN_SOCK_Stream& server) {
  Outcome outcome;
  if (!listener.ok()) return outcome;
  // A TLS connect returns only after the server has answered, so both sides must run at once;
  // accepting on the calling thread would deadlock. The two threads write different fields of
  // outcome, and the join below makes accept readable here.
  std::thread serverSide([&] {
    ACE_HANDLE handle = listener.Accept();
    if (handle == ACE_INVALID_HANDLE)
      outcome.accept = -1;
    else if (acceptor == nullptr)
      outcome.accept = server.set_handle(handle);
    else
      outcome.accept = acceptor->accept(server, handle, &kBound);
  });
  outcome.connect = connector.connect(client, listener.addr(), nullptr);
  // Saved at once, before join can overwrite it. It means something only when connect is -1.
  outcome.connectErrno = errno;
  serverSide.join();
  return outcome;
}

// As above through a listener of its own.
Outcome Connect(SARN_SOCK_Connector& connector, SARN_SSL_Acceptor* acceptor,
                SARN_SOCK_Stream& client, SARN_SOCK_Stream& server) {
  // The listener closes when this returns; the accepted connection has its own socket and carries
  // on. Tests that reconnect to the same address pass in a longer-lived listener instead.
  Listener listener;
  return Connect(listener, connector, acceptor, client, server);
}

// A connected pair, plain or TLS (trusted server certificate, peer checked).
class StreamPair {
 public:
  // Sets up both ends before the test body starts; a test must check ok() first, since a failure
  // here is not reported in any other way.
  explicit StreamPair(bool tls) {
    SARN_SSL_Option option;
    if (tls) {
      option = ClientOption();
      m_bOk = m_acceptor.open(ServerOption(TlsFiles::Get().server, false)) == 0;
    }
    // In plain mode this is a default option, which has TLS off.
    m_connector.set_ssl_option(option);
    Outcome outcome = Connect(m_connector, tls ? &m_acceptor : nullptr, client, server);
    // For TLS, m_bOk already holds whether the acceptor opened. For a plain pair it is still
    // false, so the !tls term lets the two connection results decide alone.
    m_bOk = (m_bOk || !tls) && outcome.connect == 0 && outcome.accept == 0;
  }
  bool ok() const { return m_bOk; }
  SARN_SOCK_Stream client;
  SARN_SOCK_Stream server;

 private:
  SARN_SOCK_Connector m_connector;
  SARN_SSL_Acceptor m_acceptor;
  bool m_bOk = false;
};

// Uses a steady clock, so clock changes do not disturb it, and truncates to whole milliseconds.
// Tests place their lower limits slightly under the time-out, for example 190 for 200 ms.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

class SockTest : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running. It applies to every test of the fixture,
  // including those that only parse option files.
  void SetUp() override {
    if (!TlsFiles::Get().ok) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  // Gives each test its own root directory; tests write etc/ssl/option.xml below it and find it
  // again through etc().
  sarn_test::TempSarnRoot m_root;
};

// Cases that run over a plain and over a TLS stream.
class StreamModeTest : public SockTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StreamModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Makes the mode readable in the test name, which then ends in /Tls or
                           // /Plain instead of /1 or /0.
                           return info.param ? "Tls" : "Plain";
                         });

TEST_P(StreamModeTest, RoundTripBothWaysAndClose) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(GetParam(), pair.client.is_ssl());
  EXPECT_NE(ACE_INVALID_HANDLE, pair.client.get_handle());

  const char request[] = "request-bytes";
  size_t sent = 0;
  // The array holds 14 bytes with its terminator; 13 leaves the terminator off the wire.
  ASSERT_EQ(13, pair.client.send_n(request, 13, nullptr, &sent));
  EXPECT_EQ(13u, sent);
  char got[32] = {0};
  size_t received = 0;
  ASSERT_EQ(13, pair.server.recv_n(got, 13, 0, &kBound, &received));
  EXPECT_EQ(13u, received);
  EXPECT_EQ(std::string(request), std::string(got, 13));

  // A TLS record carries at most 16384 bytes, so 100000 bytes need at least seven and recv_n has
  // to join them. One thread writes everything before reading, so the kernel must buffer the
  // reply; kBound ends the send if it cannot.
  const std::string reply(100000, 'r');  // several TLS records
  ASSERT_EQ(100000, pair.server.send_n(reply.data(), reply.size(), 0, &kBound, nullptr));
  std::string back(reply.size(), '\0');
  ASSERT_EQ(100000, pair.client.recv_n(&back[0], back.size(), 0, nullptr, nullptr));
  EXPECT_EQ(reply, back);

  ACE_INET_Addr serverAddr, clientAddr;
  ASSERT_EQ(0, pair.client.get_remote_addr(serverAddr));
  ASSERT_EQ(0, pair.server.get_remote_addr(clientAddr));
  EXPECT_EQ(std::string("127.0.0.1"), serverAddr.get_host_addr());
  EXPECT_NE(0, serverAddr.get_port_number());

  if (!GetParam()) {
    // The bad-address error of the socket layer reaches the caller.
    errno = 0;
    // Address 8 is not mapped. On a plain stream the kernel touches the buffer and reports EFAULT;
    // a TLS stream would read it in user space to encrypt it and crash, so this runs in plain mode
    // only.
    EXPECT_EQ(-1, pair.client.send_n(reinterpret_cast<const void*>(8), 16, &kBound, nullptr));
    EXPECT_EQ(EFAULT, errno);
  }

  EXPECT_EQ(0, pair.client.close());
  EXPECT_EQ(ACE_INVALID_HANDLE, pair.client.get_handle());
  EXPECT_EQ(0, pair.client.close());  // already closed
  errno = 0;
  EXPECT_EQ(-1, pair.client.send_n("x", 1, nullptr, nullptr));
  EXPECT_EQ(ENOTCONN, errno);
  EXPECT_EQ(-1, pair.client.get_remote_addr(serverAddr));
}

TEST_P(StreamModeTest, RecvReturnsZeroWhenPeerCloses) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(3, pair.server.send_n("abc", 3, &kBound, nullptr));
  // Closing after the send still delivers the three bytes, because queued data goes ahead of the
  // end of the stream.
  pair.server.close();
  char buf[10];
  // Starts at a value neither call can produce, which proves that recv_n writes the count even
  // when it returns 0.
  size_t received = 99;
  // The peer closed after 3 of the 10 bytes asked for.
  EXPECT_EQ(0, pair.client.recv_n(buf, sizeof(buf), 0, &kBound, &received));
  EXPECT_EQ(3u, received);
  // With the three bytes consumed, the end of the stream is reported again, now with a count of 0.
  EXPECT_EQ(0, pair.client.recv_n(buf, 1, 0, &kBound, &received));
  EXPECT_EQ(0u, received);
}

// A gathered write arrives as one stream in buffer order, also when it is far
// larger than the socket buffers (partial writes resume mid-buffer); recv
// reads what is there without waiting, and says when nothing is or when the
// peer closed.
TEST_P(StreamModeTest, GatheredWriteAndOneReadAtATime) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  char buf[64];
  errno = 0;
  EXPECT_EQ(-1, pair.server.recv(buf, sizeof(buf)));
  EXPECT_EQ(EWOULDBLOCK, errno);

  // The parts cover a small buffer, one too large for a single write, an empty one that must be
  // skipped, and one that must still follow. Together they hold 4 + 300000 + 0 + 4 = 300008 bytes.
  std::vector<std::string> parts = {"head", std::string(300000, 'b'), "", "tail"};
  // The letters repeat every 26 bytes (index 27 holds 'b'), so a write resumed at a wrong offset
  // shows up unless it is off by a multiple of 26.
  for (size_t i = 0; i < parts[1].size(); ++i) parts[1][i] = static_cast<char>('a' + i % 26);
  std::vector<iovec> iov;
  std::string whole;
  for (std::string& part : parts) {
    // The entries point into the strings of parts, so parts must not be changed until the writer
    // has been joined.
    iov.push_back(iovec{&part[0], part.size()});
    whole += part;
  }
  int sent = -1;
  size_t transferred = 0;
  // Writing needs its own thread: sendv_n may only finish once this thread has drained part of the
  // data.
  std::thread writer([&] {
    sent = pair.client.sendv_n(iov.data(), static_cast<int>(iov.size()), &kBound, &transferred);
  });
  std::string got;
  const Clock::time_point start = Clock::now();
  while (got.size() < whole.size() && ElapsedMs(start) < 10000) {
    char chunk[8192];
    const int n = pair.server.recv(chunk, sizeof(chunk));
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
    } else {
      ASSERT_EQ(-1, n);
      ASSERT_EQ(EWOULDBLOCK, errno);
      // recv never waits, so the wait happens here. The 100 ms cap returns control to the loop,
      // which checks its own ten second limit.
      pollfd ready{pair.server.get_handle(), POLLIN, 0};
      poll(&ready, 1, 100);
    }
  }
  // sent and transferred are plain variables written by the writer, so they may be read only after
  // the join.
  writer.join();
  EXPECT_EQ(static_cast<int>(whole.size()), sent);
  EXPECT_EQ(whole.size(), transferred);
  EXPECT_TRUE(got == whole) << "the stream differs from the buffers in order";

  pair.client.close();
  int last = -1;
  // The close may not have arrived yet, in which case recv gives -1 first. A hundred rounds of up
  // to 100 ms allow about ten seconds for it.
  for (int i = 0; i < 100 && last != 0; ++i) {
    last = pair.server.recv(buf, sizeof(buf));
    if (last != 0) {
      pollfd ready{pair.server.get_handle(), POLLIN, 0};
      poll(&ready, 1, 100);
    }
  }
  EXPECT_EQ(0, last);
}

TEST_P(StreamModeTest, RecvTimesOutWithEtime) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(2, pair.server.send_n("ab", 2, &kBound, nullptr));
  char buf[8];
  size_t received = 0;
  // 200000 microseconds, that is 200 ms for the whole call and not per read: the two bytes that
  // arrive early do not extend it.
  const ACE_Time_Value bound(0, 200000);
  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, pair.client.recv_n(buf, sizeof(buf), 0, &bound, &received));
  EXPECT_EQ(ETIME, errno);
  // The two bytes were consumed and are reported through the count. The next read therefore starts
  // at "cdefgh", so a caller that retries after ETIME must continue behind what it already has.
  EXPECT_EQ(2u, received);
  EXPECT_GE(ElapsedMs(start), 190);
  EXPECT_LT(ElapsedMs(start), 5000);
  // The stream still works after a time-out.
  ASSERT_EQ(6, pair.server.send_n("cdefgh", 6, &kBound, nullptr));
  EXPECT_EQ(6, pair.client.recv_n(buf, 6, 0, &kBound, nullptr));
  EXPECT_EQ("cdefgh", std::string(buf, 6));
}

TEST_P(StreamModeTest, SendTimesOutWhenPeerDoesNotRead) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  // 64u << 20 is 67108864 bytes. The server never reads, so the send fills the socket buffers,
  // makes some progress and then waits until the time-out.
  const std::vector<char> big(64u << 20, 'x');  // more than the socket buffers hold
  const ACE_Time_Value bound(0, 300000);
  size_t sent = 0;
  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, pair.client.send_n(big.data(), big.size(), &bound, &sent));
  EXPECT_EQ(ETIME, errno);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  EXPECT_GE(ElapsedMs(start), 290);
}

TEST_P(StreamModeTest, CloseWakesBlockedReader) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  // Starts at 1, which a four-byte recv_n cannot return (it gives 4, 0 or -1), so a reader that
  // never finished is told apart.
  std::atomic<int> result{1};
  std::atomic<int> err{0};
  // This thread type can be joined with a time limit, so a close that fails to wake the reader
  // fails the test instead of hanging it.
  sarn_test::BoundedThread reader([&] {
    char buf[4];
    result = pair.client.recv_n(buf, sizeof(buf), 0, nullptr, nullptr);
    err = errno;
  });
  // Close only once the reader sleeps in the kernel: closing before it
  // blocks would prove nothing.
  ASSERT_TRUE(sarn_test::WaitUntil([&] { return sarn_test::ThreadBlockedInKernel(reader.tid()); }))
      << "the reader never blocked";
  EXPECT_FALSE(reader.ended());
  auto start = Clock::now();
  EXPECT_EQ(0, pair.client.close());
  ASSERT_TRUE(reader.JoinWithin(std::chrono::seconds(5))) << "close did not wake the blocked reader";
  EXPECT_LT(ElapsedMs(start), 5000);
  // A close from this side gives -1 with ENOTCONN, while a close by the peer gives 0; callers rely
  // on the difference.
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(ENOTCONN, err.load());
  EXPECT_EQ(ACE_INVALID_HANDLE, pair.client.get_handle());
}

// One thread writes while another reads the echo, on a non-blocking handle
// with no time-out: the stream waits for readiness itself.
TEST_P(StreamModeTest, ConcurrentSendAndRecvOnNonBlockingHandle) {
  StreamPair pair(GetParam());
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(0, ACE::set_flags(pair.client.get_handle(), ACE_NONBLOCK));
  const int kCount = 2000;
  const size_t kSize = 1024;
  std::thread echo([&] {
    std::vector<char> buf(kSize);
    // The echo ends on any result other than a full message, in practice the 0 that arrives once
    // the client closes.
    while (pair.server.recv_n(buf.data(), kSize, 0, nullptr, nullptr) == static_cast<int>(kSize))
      if (pair.server.send_n(buf.data(), kSize, nullptr, nullptr) != static_cast<int>(kSize)) break;
  });
  std::atomic<bool> writeOk{true};
  std::thread writer([&] {
    std::vector<char> msg(kSize);
    for (int i = 0; i < kCount && writeOk; ++i) {
      // Fills the message with its number cut to one byte, so values repeat every 256 messages:
      // message 257 is filled with 1. The reader derives the same value from its own counter.
      std::fill(msg.begin(), msg.end(), static_cast<char>(i));
      writeOk = pair.client.send_n(msg.data(), kSize, nullptr, nullptr) == static_cast<int>(kSize);
    }
  });
  int good = 0;
  std::vector<char> buf(kSize);
  for (int i = 0; i < kCount; ++i) {
    if (pair.client.recv_n(buf.data(), kSize, 0, &kBound, nullptr) != static_cast<int>(kSize)) break;
    // Checking both ends of the buffer catches messages that were mixed, shifted or reordered.
    if (buf.front() == static_cast<char>(i) && buf.back() == static_cast<char>(i)) ++good;
  }
  // The order matters: the writer must be done before the client closes, and only that close lets
  // the echo thread's untimed recv_n return so that it can be joined.
  writer.join();
  pair.client.close();
  echo.join();
  EXPECT_TRUE(writeOk.load());
  EXPECT_EQ(kCount, good);
}

// Server side driven by a reactor on a non-blocking handle: the TLS
// handshake advances step by step, and messages that arrive in one TLS record
// are all read by draining pending().
class ReactorServer : public ACE_Event_Handler {
 public:
  explicit ReactorServer(SARN_SOCK_Stream& stream) : m_stream(stream) {}
  ACE_HANDLE get_handle() const override { return m_stream.get_handle(); }
  int handle_input(ACE_HANDLE) override { return Step(); }
  // Both events run the same step, because a TLS handshake may need the socket readable or
  // writable regardless of which way the application data flows.
  int handle_output(ACE_HANDLE) override { return Step(); }

  std::vector<std::string> messages;
  bool failed = false;
  bool sawPending = false;

 private:
  // First drives the handshake, then reads messages. Returning -1 makes the reactor remove the
  // handler; 0 waits for the next event. On a plain stream the first call gets DONE with nothing
  // pending and returns, and the reactor calls again because the socket is still readable.
  int Step() {
    if (!m_bHandshakeDone) {
      SARN_SSL_Handshake_Result step = m_stream.handshake();
      if (step == SARN_SSL_HANDSHAKE_FAILED) {
        failed = true;
        return -1;
      }
      bool wantWrite = step == SARN_SSL_HANDSHAKE_WANT_WRITE;
      // Write interest is kept only while the handshake asks for it. An idle socket is nearly
      // always writable, so leaving the mask on would call handle_output over and over.
      reactor()->mask_ops(this, ACE_Event_Handler::WRITE_MASK,
                          wantWrite ? ACE_Reactor::ADD_MASK : ACE_Reactor::CLR_MASK);
      m_bHandshakeDone = step == SARN_SSL_HANDSHAKE_DONE;
      // Messages may have been decrypted along with the end of the handshake. The socket would not
      // announce them again, so with bytes pending the step goes straight on to reading.
      if (!m_bHandshakeDone || m_stream.pending() == 0) return 0;
    }
    do {
      char msg[8];
      // Messages are exactly eight bytes. With no time-out, the call waits inside the callback
      // until a whole message is there, even on a non-blocking handle.
      if (m_stream.recv_n(msg, sizeof(msg), 0, nullptr, nullptr) != 8) {
        failed = true;
        return -1;
      }
      messages.emplace_back(msg, sizeof(msg));
      // Bytes left after a message show that several shared one record. On a plain stream
      // pending() is 0, so the loop reads one message per event.
      if (m_stream.pending() > 0) sawPending = true;
    } while (m_stream.pending() > 0);
    return 0;
  }

  SARN_SOCK_Stream& m_stream;
  bool m_bHandshakeDone = false;
};

TEST_P(StreamModeTest, ReactorDrivenServerReadsEveryMessageOfABurst) {
  const bool tls = GetParam();
  SARN_SSL_Acceptor acceptor;
  SARN_SOCK_Connector connector;
  if (tls) {
    ASSERT_EQ(0, acceptor.open(ServerOption(TlsFiles::Get().server, false)));
    connector.set_ssl_option(ClientOption());
  }
  Listener listener;
  ASSERT_TRUE(listener.ok());
  const int kCount = 50;
  std::string burst;
  for (int i = 0; i < kCount; ++i) {
    char msg[9];
    // Three letters and five digits make eight characters plus the terminator, so number 49
    // becomes msg00049. Fifty messages come to 400 bytes, which fit into one TLS record when sent
    // together.
    snprintf(msg, sizeof(msg), "msg%05d", i);
    burst += msg;
  }
  SARN_SOCK_Stream client;
  std::atomic<int> sendResult{-2};
  // The client blocks in its handshake until the reactor loop below answers, so it needs a thread
  // of its own.
  std::thread clientSide([&] {
    if (connector.connect(client, listener.addr(), nullptr) == 0)
      sendResult = client.send_n(burst.data(), burst.size(), &kBound, nullptr);
    else
      sendResult = -1;
  });

  ACE_HANDLE handle = listener.Accept();
  ASSERT_NE(ACE_INVALID_HANDLE, handle);
  ASSERT_EQ(0, ACE::set_flags(handle, ACE_NONBLOCK));
  SARN_SOCK_Stream server;
  ASSERT_EQ(0, tls ? acceptor.start(server, handle) : server.set_handle(handle));
  ACE_Select_Reactor impl;
  ACE_Reactor reactor(&impl);
  ReactorServer handler(server);
  // Read interest is enough at the start, since in TLS the client speaks first; Step adds write
  // interest when needed.
  ASSERT_EQ(0, reactor.register_handler(&handler, ACE_Event_Handler::READ_MASK));
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (handler.messages.size() < static_cast<size_t>(kCount) && !handler.failed &&
         Clock::now() < deadline) {
    // handle_events reduces the value it is given by the time spent, so every round needs a fresh
    // slice. Short slices also let the loop notice its deadline.
    ACE_Time_Value slice(0, 100000);
    reactor.handle_events(slice);
  }
  // The handler is destroyed before the reactor, so it must be unregistered here. DONT_CALL
  // suppresses the handle_close callback.
  reactor.remove_handler(&handler, ACE_Event_Handler::ALL_EVENTS_MASK |
                                       ACE_Event_Handler::DONT_CALL);
  clientSide.join();

  EXPECT_EQ(static_cast<int>(burst.size()), sendResult.load());
  EXPECT_FALSE(handler.failed);
  ASSERT_EQ(static_cast<size_t>(kCount), handler.messages.size());
  EXPECT_EQ("msg00000", handler.messages.front());
  EXPECT_EQ("msg00049", handler.messages.back());
  // A TLS record carried several messages; a plain stream never buffers.
  EXPECT_EQ(tls, handler.sawPending);
  EXPECT_EQ(tls, server.is_ssl());
}

TEST_F(SockTest, ConnectToClosedPortFails) {
  const int port = sarn_test::ClosedLoopbackPort();
  ASSERT_GT(port, 0);
  SARN_SOCK_Connector connector;
  SARN_SOCK_Stream stream;
  errno = 0;
  EXPECT_EQ(-1, connector.connect(stream, ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1"),
                                  nullptr));
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
  errno = 0;
  char buf[1];
  EXPECT_EQ(-1, stream.recv_n(buf, 1, 0, nullptr, nullptr));
  EXPECT_EQ(ENOTCONN, errno);
}

// The client checks the server: chain against the CA and name against the
// address (or peer_name).
TEST_F(SockTest, ClientVerifiesServerCertificate) {
  const TlsFiles& files = TlsFiles::Get();
  struct Case {
    const char* what;
    const TestCert* serverCert;
    const char* peerName;
    bool authPeer;
    bool withCa;
    bool accepted;
  };
  // Each refused row breaks a single condition. In "peer_name differs" the certificate does match
  // the address, but a given peer_name replaces the address check. The last row has the wrong CA
  // too and passes only because verification is off.
  const Case cases[] = {
      {"trusted, IP matches", &files.server, "", true, true, true},
      {"signed by another CA", &files.foreignServer, "", true, true, false},
      {"trusted, wrong name", &files.serverWrongName, "", true, true, false},
      {"trusted, peer_name matches", &files.serverLocalhost, "localhost", true, true, true},
      {"peer_name differs", &files.server, "mdp.example", true, true, false},
      {"no ca_file: system trust store only", &files.server, "", true, false, false},
      {"another CA, auth_peer off", &files.foreignServer, "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SARN_SSL_Acceptor acceptor;
    ASSERT_EQ(0, acceptor.open(ServerOption(*c.serverCert, false)));
    SARN_SSL_Option option = ClientOption();
    option.set_peer_name(c.peerName);
    option.enable_auth_peer(c.authPeer);
    if (!c.withCa) option.set_ca_file("");
    SARN_SOCK_Connector connector;
    connector.set_ssl_option(option);
    SARN_SOCK_Stream client, server;
    Outcome outcome = Connect(connector, &acceptor, client, server);
    if (c.accepted) {
      EXPECT_EQ(0, outcome.connect);
      EXPECT_EQ(0, outcome.accept);
      EXPECT_EQ(4, client.send_n("ping", 4, &kBound, nullptr));
      char buf[4];
      EXPECT_EQ(4, server.recv_n(buf, 4, 0, &kBound, nullptr));
    } else {
      EXPECT_EQ(-1, outcome.connect);
      EXPECT_EQ(EPROTO, outcome.connectErrno);
      EXPECT_EQ(ACE_INVALID_HANDLE, client.get_handle());
      // The server waits for the client's final handshake message, so a client that refuses the
      // certificate makes accept fail as well.
      EXPECT_EQ(-1, outcome.accept);
    }
  }
}

// A server with auth_peer requires a client certificate from its CA.
TEST_F(SockTest, ServerRequiresTrustedClientCertificate) {
  const TlsFiles& files = TlsFiles::Get();
  struct Case {
    const char* what;
    const TestCert* clientCert;
    bool accepted;
  };
  const Case cases[] = {
      {"trusted client", &files.client, true},
      {"no client certificate", nullptr, false},
      {"client from another CA", &files.foreignClient, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SARN_SSL_Acceptor acceptor;
    ASSERT_EQ(0, acceptor.open(ServerOption(files.server, true)));
    SARN_SOCK_Connector connector;
    connector.set_ssl_option(ClientOption(c.clientCert));
    SARN_SOCK_Stream client, server;
    Outcome outcome = Connect(connector, &acceptor, client, server);
    EXPECT_EQ(c.accepted ? 0 : -1, outcome.accept);
    if (c.accepted) {
      ASSERT_EQ(0, outcome.connect);
      // The names each side presented: common name, then DNS (and URI)
      // alternative names; an IP address is no name.
      EXPECT_EQ(server.peer_certificate_names(),
                (std::vector<std::string>{"client", "DNS:client.example"}));
      EXPECT_EQ(client.peer_certificate_names(), std::vector<std::string>{"server"});
      ASSERT_EQ(2, server.send_n("ok", 2, &kBound, nullptr));
      char buf[2];
      EXPECT_EQ(2, client.recv_n(buf, 2, 0, &kBound, nullptr));
    } else if (outcome.connect == 0) {
      // With TLS 1.3 the client finishes first and learns of the refusal on
      // its first read.
      char buf[1];
      // Accepts 0 or -1, as the refusal may show up as a closed connection or as an error; only
      // received data would be wrong.
      EXPECT_GE(0, client.recv_n(buf, 1, 0, &kBound, nullptr));
    }
  }
}

TEST_F(SockTest, AcceptorNeedsCertificateAndCaForClientAuth) {
  const TlsFiles& files = TlsFiles::Get();
  SARN_SSL_Acceptor acceptor;
  EXPECT_FALSE(acceptor.is_open());
  SARN_SSL_Option noCert;
  noCert.enable_ssl(true);
  EXPECT_EQ(-1, acceptor.open(noCert));
  SARN_SSL_Option noCa = ServerOption(files.server, true);
  noCa.set_ca_file("");
  EXPECT_EQ(-1, acceptor.open(noCa));
  SARN_SSL_Option mismatchedKey = ServerOption(files.server, false);
  // Pairs the server's certificate with the client's private key. Both files are valid, so only a
  // check that they belong together can reject them.
  mismatchedKey.set_key_file(files.client.key);
  EXPECT_EQ(-1, acceptor.open(mismatchedKey));
  // Three failed opens must leave the acceptor closed, and the valid open that follows shows that
  // they do not spoil later use.
  EXPECT_FALSE(acceptor.is_open());
  EXPECT_EQ(0, acceptor.open(ServerOption(files.server, true)));
  EXPECT_TRUE(acceptor.is_open());
}

TEST_F(SockTest, SessionsAreResumedOnlyWhenReuseIsOn) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "session_reuse on" : "session_reuse off");
    m_root.WriteFile("etc/ssl/option.xml",
                     std::string("<sslOption enable=\"true\" session_reuse=\"") +
                         (reuse ? "true" : "false") + "\"><ca_file>" +
                         TlsFiles::Get().trustedCa + "</ca_file></sslOption>");
    SARN_SSL_Acceptor acceptor;
    ASSERT_EQ(0, acceptor.open(ServerOption(TlsFiles::Get().server, false)));
    // Lives across both rounds, because saved sessions belong to the connector's TLS context; a
    // new connector in each round would have nothing to resume.
    SARN_SOCK_Connector connector;
    Listener listener;  // sessions belong to one server address
    for (int round = 0; round < 2; ++round) {
      // As the connection handler does: a fresh option before every connect.
      SARN_SSL_Option option;
      ASSERT_EQ(0, option.initialize(m_root.etc() + "/ssl", "option.xml"));
      // The option was parsed anew but equals the previous one, so the connector keeps its context
      // and sessions. A difference in any compared field would discard them.
      connector.set_ssl_option(option);
      SARN_SOCK_Stream client, server;
      Outcome outcome = Connect(listener, connector, &acceptor, client, server);
      ASSERT_EQ(0, outcome.connect);
      ASSERT_EQ(0, outcome.accept);
      // A round trip lets the client take the server's session ticket.
      char buf[2];
      ASSERT_EQ(2, server.send_n("hi", 2, &kBound, nullptr));
      ASSERT_EQ(2, client.recv_n(buf, 2, 0, &kBound, nullptr));
      // The first round has no session to resume, so it expects false in both settings; the second
      // expects true only with reuse on.
      EXPECT_EQ(round == 1 && reuse, client.session_reused());
    }
  }
}

TEST_F(SockTest, HandshakeWithSilentPeerIsBounded) {
  m_root.WriteFile("etc/ssl/option.xml",
                   "<sslOption enable=\"true\" handshake_timeout=\"1\" auth_peer=\"false\"/>");
  SARN_SSL_Option option;
  ASSERT_EQ(0, option.initialize(m_root.etc() + "/ssl", "option.xml"));
  ASSERT_EQ(1, option.get_handshake_timeout());
  SARN_SOCK_Connector connector;
  connector.set_ssl_option(option);
  Listener listener;
  ASSERT_TRUE(listener.ok());
  // A peer that accepts TCP connections but never speaks TLS.
  ACE_HANDLE silent = ACE_INVALID_HANDLE;
  // The handle is kept open and silent while connect runs. If it were closed early, the client
  // would see the end of the connection instead of a time-out.
  std::thread accepter([&] { silent = listener.Accept(); });

  SARN_SOCK_Stream stream;
  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, connector.connect(stream, listener.addr(), nullptr));  // option's bound
  EXPECT_EQ(ETIME, errno);
  EXPECT_GE(ElapsedMs(start), 950);
  EXPECT_LT(ElapsedMs(start), 5000);
  accepter.join();
  EXPECT_EQ(ACE_INVALID_HANDLE, stream.get_handle());
  if (silent != ACE_INVALID_HANDLE) ACE_OS::closesocket(silent);

  // The caller's time-out bounds connect and handshake together: with the
  // option's bound far away, the connect still ends at the caller's.
  m_root.WriteFile("etc/ssl/option.xml",
                   "<sslOption enable=\"true\" handshake_timeout=\"60\" auth_peer=\"false\"/>");
  SARN_SSL_Option slow;
  ASSERT_EQ(0, slow.initialize(m_root.etc() + "/ssl", "option.xml"));
  ASSERT_EQ(60, slow.get_handshake_timeout());
  connector.set_ssl_option(slow);
  accepter = std::thread([&] { silent = listener.Accept(); });
  const ACE_Time_Value bound(0, 300000);
  start = Clock::now();
  errno = 0;
  EXPECT_EQ(-1, connector.connect(stream, listener.addr(), &bound));
  EXPECT_EQ(ETIME, errno);
  EXPECT_GE(ElapsedMs(start), 290);
  // The limit of 30 s is well below the option's 60 s, so passing shows that the caller's 300 ms
  // ended the handshake.
  EXPECT_LT(ElapsedMs(start), 30000);
  accepter.join();
  if (silent != ACE_INVALID_HANDLE) ACE_OS::closesocket(silent);
}

// The option file in its default place, with relative names, as the
// connection handler reads it.
TEST_F(SockTest, OptionFileFromDefaultSslDirectoryConnects) {
  const TlsFiles& files = TlsFiles::Get();
  const std::string sslDir = SarnGetDefaultSslPath();
  ASSERT_EQ(m_root.etc() + "/ssl", sslDir);
  // Copied next to the option file, since the relative name ca.pem resolves against the directory
  // given to initialize().
  m_root.WriteFile("etc/ssl/ca.pem", sarn_test::ReadFile(files.trustedCa));
  m_root.WriteFile("etc/ssl/option.xml",
                   "<?xml version=\"1.0\"?>\n"
                   "<sslOption enable=\"false\" version=\"TLSv1.3\" auth_peer=\"true\">\n"
                   "  <ca_file>ca.pem</ca_file>\n"
                   "</sslOption>\n");
  SARN_SSL_Option option;
  ASSERT_EQ(0, option.initialize(sslDir, "option.xml"));
  EXPECT_FALSE(option.enable_ssl());
  // The file turns TLS off but its other settings still load, so code can switch TLS on afterwards
  // and use them.
  option.enable_ssl(true);
  EXPECT_EQ(sslDir + "/ca.pem", std::string(option.get_ca_file()));

  SARN_SSL_Acceptor acceptor;
  ASSERT_EQ(0, acceptor.open(ServerOption(files.server, false)));
  SARN_SOCK_Connector connector;
  connector.set_ssl_option(option);
  SARN_SOCK_Stream client, server;
  Outcome outcome = Connect(connector, &acceptor, client, server);
  EXPECT_EQ(0, outcome.connect);
  EXPECT_EQ(0, outcome.accept);
  EXPECT_TRUE(client.is_ssl());

  // Back to plain: the same connector now opens plain streams.
  connector.set_ssl_option(SARN_SSL_Option());
  // Both streams still hold the TLS connection; connect and set_handle each close it before taking
  // the new socket, and is_ssl() must then change to false.
  outcome = Connect(connector, nullptr, client, server);
  EXPECT_EQ(0, outcome.connect);
  EXPECT_FALSE(client.is_ssl());
}

// ---- Option file ----------------------------------------------------------

TEST_F(SockTest, OptionDefaults) {
  SARN_SSL_Option option;
  EXPECT_FALSE(option.enable_ssl());
  EXPECT_TRUE(option.enable_auth_peer());
  EXPECT_TRUE(option.enable_session_reuse());
  EXPECT_FALSE(option.enable_port_adapt());
  EXPECT_EQ(300, option.get_session_timeout());
  EXPECT_EQ(30, option.get_handshake_timeout());
  EXPECT_STREQ("TLSv1.2", option.get_version());
  EXPECT_STREQ("HIGH:!aNULL:!eNULL:!MD5:!RC4", option.get_cipherlist());
  EXPECT_STREQ("", option.get_ca_file());
  EXPECT_STREQ("", option.get_peer_name());
}

TEST_F(SockTest, OptionFileFullyParsed) {
  m_root.WriteFile("etc/ssl/option.xml",
                   "<?xml version=\"1.0\"?>\n"
                   "<sslOption enable=\"true\" version=\"TLSv1.3\" cipherlist=\"ECDHE+AESGCM\"\n"
                   "           session_reuse=\"false\" port_adapt=\"1\" session_timeout=\"600\"\n"
                   "           auth_peer=\"false\" handshake_timeout=\"7\">\n"
                   "  <ca_file>certs/ca.pem</ca_file>\n"
                   "  <cert_file>/abs/own.pem</cert_file>\n"
                   "  <key_file>own.key</key_file>\n"
                   "  <peer_name>mdp.example</peer_name>\n"
                   "</sslOption>\n");
  const std::string dir = m_root.etc() + "/ssl";
  SARN_SSL_Option option;
  ASSERT_EQ(0, option.initialize(dir, "option.xml"));
  EXPECT_TRUE(option.enable_ssl());
  EXPECT_STREQ("TLSv1.3", option.get_version());
  EXPECT_STREQ("ECDHE+AESGCM", option.get_cipherlist());
  EXPECT_FALSE(option.enable_session_reuse());
  EXPECT_TRUE(option.enable_port_adapt());
  EXPECT_EQ(600, option.get_session_timeout());
  EXPECT_FALSE(option.enable_auth_peer());
  EXPECT_EQ(7, option.get_handshake_timeout());
  // The relative path gains the directory, while the absolute cert_file path above is expected
  // back unchanged.
  EXPECT_EQ(dir + "/certs/ca.pem", option.get_ca_file());
  EXPECT_STREQ("/abs/own.pem", option.get_cert_file());
  EXPECT_EQ(dir + "/own.key", option.get_key_file());
  EXPECT_STREQ("mdp.example", option.get_peer_name());
}

TEST_F(SockTest, BadOptionFilesKeepEveryOption) {
  struct Case {
    const char* what;
    const char* text;  // null: no file at all
  };
  // Apart from the missing and the empty file, every row also says enable="true", so an option set
  // before the error was noticed would show up as TLS being on.
  const Case cases[] = {
      {"missing file", nullptr},
      {"malformed XML", "<sslOption enable=\"true\" version=\"TLSv1.3\"><ca_file>x</sslOption>"},
      {"empty file", ""},
      {"wrong root element", "<options enable=\"true\"/>"},
      {"boolean not a boolean", "<sslOption enable=\"true\" auth_peer=\"maybe\"/>"},
      {"timeout not a number", "<sslOption enable=\"true\" session_timeout=\"abc\"/>"},
      {"timeout not positive", "<sslOption enable=\"true\" handshake_timeout=\"0\"/>"},
      {"unknown version", "<sslOption enable=\"true\" version=\"TLSv9\"/>"},
      {"empty cipher list", "<sslOption enable=\"true\" cipherlist=\"\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = m_root.etc() + "/ssl";
    std::error_code ec;
    // Removes the previous row's file so that the missing-file row really has none; the error code
    // absorbs the case where there is nothing to remove.
    std::filesystem::remove(dir + "/option.xml", ec);
    if (c.text != nullptr) m_root.WriteFile("etc/ssl/option.xml", c.text);
    SARN_SSL_Option option;
    option.set_ca_file("/kept/ca.pem");  // a value set before must survive
    const SARN_SSL_Option before = option;
    EXPECT_EQ(-1, option.initialize(dir, "option.xml"));
    EXPECT_TRUE(option == before);
    EXPECT_FALSE(option.enable_ssl());
    EXPECT_STREQ("/kept/ca.pem", option.get_ca_file());
  }
}

TEST_F(SockTest, LegacyProtocolNamesAreRaisedToTls12) {
  for (const char* legacy : {"SSLv3", "SSLv23", "TLSv1", "TLSv1.1"}) {
    SCOPED_TRACE(legacy);
    m_root.WriteFile("etc/ssl/option.xml",
                     std::string("<sslOption version=\"") + legacy + "\"/>");
    SARN_SSL_Option option;
    // Raising an old protocol name counts as success, unlike the unknown name TLSv9, which makes
    // the whole file fail.
    EXPECT_EQ(0, option.initialize(m_root.etc() + "/ssl", "option.xml"));
    EXPECT_STREQ("TLSv1.2", option.get_version());
  }
}

}  // namespace
