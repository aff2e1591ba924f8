/*
 * Settles who may administer the hub and runs the Unix-domain listener for local administrators.
 * The parsers turn option texts into networks and user ids, and MdpdAdminPolicy::Open stores their
 * results beside certificate fingerprints; Trusts and TrustsUid then only look these up.
 * MdpdAdminSocket decides nothing about trust: Accept reports the peer's user id, which is the
 * kind of value TrustsUid takes. Its Open records the identity of the socket file so that Close
 * removes that file and no other.
 */
#include "mdpd/mdpd_admin.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sarn/frame.h"
#include "sock/sock.h"

std::string MdpdNetText(const MdpdNet& net) {
  in_addr a;
  a.s_addr = htonl(net.m_ulAddr);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, ip, sizeof(ip));
  int len = 0;
  // Counts shifts until the mask is empty, which gives the length only for a mask of leading ones,
  // as MdpdParseNet builds: 0xFF000000 is zero after 8 shifts, so "/8".
  for (unsigned int m = net.m_ulMask; m != 0; m <<= 1) ++len;
  return std::string(ip) + "/" + std::to_string(len);
}

namespace {

bool UnixAddr(const std::string& path, sockaddr_un* addr, std::string* err) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // A path of exactly sizeof(sun_path) bytes is refused too, since the last byte must stay the
  // zero that memset wrote.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
    *err = "--admin-socket path '" + path + "' is empty or longer than " +
           std::to_string(sizeof(addr->sun_path) - 1) + " bytes";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

bool ParseUid(const std::string& text, uid_t* uid) {
  if (text.empty()) return false;
  // Text made of digits is taken as an id without a lookup, so a user whose name is all digits
  // can't be given by name.
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Ten digits hold the largest 32-bit id, 4294967295, and can't overflow strtoull.
    if (text.size() > 10) return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // The value -1 is what Accept reports for a peer it can't identify, so it must not get into
    // the admin list.
    if (v >= static_cast<uid_t>(-1)) return false;
    *uid = static_cast<uid_t>(v);
    return true;
  }
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return false;
  *uid = found->pw_uid;
  return true;
}

}  // namespace

bool MdpdParseNet(const std::string& text, MdpdNet* net) {
  const std::size_t slash = text.find('/');
  const std::string ip = text.substr(0, slash);
  in_addr a;
  if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  unsigned long len = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // strtoul would accept signs and leading spaces; checking for digits first keeps "/+8" and "/
    // 8" out.
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    len = std::strtoul(bits.c_str(), nullptr, 10);
    if (len > 32) return false;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. For /8 the shift
  // is 24 and the mask 0xFF000000.
  const unsigned int mask = len == 0 ? 0u : ~0u << (32 - len);
  const unsigned int addr = ntohl(a.s_addr);
  if ((addr & ~mask) != 0) return false;
  net->m_ulAddr = addr;
  net->m_ulMask = mask;
  return true;
}

bool MdpdParseAdminNets(const std::vector<std::string>& texts, std::vector<MdpdNet>* nets,
                        std::string* err) {
  nets->clear();
  // Beside other values "none" is not special: it goes to MdpdParseNet, which rejects it.
  if (texts.size() == 1 && texts[0] == "none") return true;
  for (const std::string& text : texts.empty() ? std::vector<std::string>{"127.0.0.0/8"} : texts) {
    MdpdNet net;
    if (!MdpdParseNet(text, &net)) {
      *err = "bad --admin-net value '" + text + "' (expected a.b.c.d[/len], or none alone)";
      return false;
    }
    nets->push_back(net);
  }
  return true;
}

bool MdpdParseAdminUids(const std::vector<std::string>& texts, std::vector<uid_t>* uids,
                        std::string* err) {
  uids->clear();
  if (texts.empty()) {
    uids->push_back(getuid());
    // Run by root, the list already holds 0.
    if (getuid() != 0) uids->push_back(0);
    return true;
  }
  for (const std::string& text : texts) {
    std::size_t at = 0;
    // Takes one item per comma. An empty item, as in "0,,5" or after a trailing comma, reaches
    // ParseUid and fails the whole option.
    for (;;) {
      const std::size_t comma = text.find(',', at);
      const std::string item =
          text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      uid_t uid = 0;
      if (!ParseUid(item, &uid)) {
        *err = "bad --admin-uid value '" + item + "' (a user id or a known user name)";
        return false;
      }
      if (std::find(uids->begin(), uids->end(), uid) == uids->end()) uids->push_back(uid);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return true;
}

bool MdpdIsAdminFrame(unsigned char msgType) {
  return msgType == MSG_COUNTER_REQ || msgType == MSG_SVRSTATE_REQ || msgType == MSG_DUMP_REQ;
}

MdpdAdminPolicy::MdpdAdminPolicy() {
  std::string err;
  MdpdParseAdminNets(std::vector<std::string>(), &m_vecNets, &err);
}

bool MdpdAdminPolicy::Open(const std::vector<std::string>& nets,
                           const std::vector<std::string>& certFiles, bool withSocket,
                           const std::vector<std::string>& uids, std::string* err) {
  // Certificates or a socket stand for admin trust a local user cannot
  // borrow: without networks given, no address is trusted beside them.
  const bool noNets = nets.empty() && (withSocket || !certFiles.empty());
  // "none" has to be passed explicitly, as an empty list would bring loopback back.
  if (!MdpdParseAdminNets(noNets ? std::vector<std::string>{"none"} : nets, &m_vecNets, err))
    return false;
  m_bSocket = withSocket;
  // Parsed even without a socket, so a bad user id is reported either way.
  if (!MdpdParseAdminUids(uids, &m_vecUids, err)) return false;
  m_vecCertSha256.clear();
  for (const std::string& file : certFiles) {
    std::vector<std::string> fingerprints;
    if (SARN_SSL_CertFileSha256(file, &fingerprints) != 0) {
      *err = "cannot read a certificate from --admin-cert file '" + file + "'";
      return false;
    }
    m_vecCertSha256.insert(m_vecCertSha256.end(), fingerprints.begin(), fingerprints.end());
  }
  return true;
}

bool MdpdAdminPolicy::Trusts(unsigned int peerIp, const std::string& certSha256) const {
  for (const MdpdNet& net : m_vecNets)
    if ((peerIp & net.m_ulMask) == net.m_ulAddr) return true;
  return !certSha256.empty() &&
         std::find(m_vecCertSha256.begin(), m_vecCertSha256.end(), certSha256) !=
             m_vecCertSha256.end();
}

bool MdpdAdminPolicy::TrustsUid(uid_t uid) const {
  return std::find(m_vecUids.begin(), m_vecUids.end(), uid) != m_vecUids.end();
}

std::string MdpdAdminPolicy::Describe() const {
  std::string text = "admin networks ";
  if (m_vecNets.empty()) text += "none";
  for (std::size_t i = 0; i < m_vecNets.size(); ++i)
    text += (i > 0 ? "," : "") + MdpdNetText(m_vecNets[i]);
  text += ", " + std::to_string(m_vecCertSha256.size()) + " admin certificate";
  if (m_vecCertSha256.size() != 1) text += "s";
  if (m_bSocket) {
    text += ", admin socket for uids ";
    for (std::size_t i = 0; i < m_vecUids.size(); ++i)
      text += (i > 0 ? "," : "") + std::to_string(m_vecUids[i]);
  }
  return text;
}

MdpdAdminSocket::~MdpdAdminSocket() { Close(); }

bool MdpdAdminSocket::Open(const std::string& path, int backlog, std::string* err) {
  Close();
  sockaddr_un addr;
  if (!UnixAddr(path, &addr, err)) return false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" even
  // when it points to one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = "--admin-socket path '" + path + "' exists and is not a socket";
      return false;
    }
    // A socket file: in use by a running hub, or left by one that is gone.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // Saved before close can overwrite errno.
    const int probeErr = errno;
    if (probe >= 0) ::close(probe);
    if (answered) {
      *err = "--admin-socket '" + path + "' is in use by a running process";
      return false;
    }
    // Only a refused connection shows that nobody listens behind the file. Other errors, such as
    // missing permission, leave it in place.
    if (probeErr != ECONNREFUSED || unlink(path.c_str()) != 0) {
      *err = "--admin-socket '" + path + "' exists and cannot be replaced: " +
             std::strerror(probeErr == ECONNREFUSED ? errno : probeErr);
      return false;
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("cannot make the admin socket: ") + std::strerror(errno);
    return false;
  }
  // Owner-only from the start: no moment in which another user may connect.
  const mode_t oldMask = umask(0177);
  // Bind creates the file with the umask applied: 0777 without 0177 is 0600. The umask belongs to
  // the whole process, so the old one is restored right after.
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  const int bindErr = errno;
  umask(oldMask);
  if (bound != 0 || listen(fd, backlog) != 0 || stat(path.c_str(), &st) != 0) {
    *err = "cannot listen on the admin socket '" + path + "': " +
           std::strerror(bound != 0 ? bindErr : errno);
    ::close(fd);
    // If bind failed, the file at this path is not ours to remove.
    if (bound == 0) unlink(path.c_str());
    return false;
  }
  // Members are set only on success; after a failed Open, m_iFd stays -1 and Close does nothing.
  m_iFd = fd;
  m_strPath = path;
  m_ulDev = st.st_dev;
  m_ulIno = st.st_ino;
  return true;
}

// The caller owns the returned descriptor and still has to judge the user id.
int MdpdAdminSocket::Accept(uid_t* uid, pid_t* pid) {
  int fd;
  do {
    fd = accept4(m_iFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Gives callers a single value to test for "none waiting".
    if (errno == EWOULDBLOCK) errno = EAGAIN;
    return -1;
  }
  ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
    *uid = cred.uid;
    *pid = cred.pid;
  } else {
    *uid = static_cast<uid_t>(-1);  // never an admin user id
    *pid = 0;
  }
  return fd;
}

void MdpdAdminSocket::Close() {
  if (m_iFd < 0) return;
  ::close(m_iFd);
  m_iFd = -1;
  // Only the file this hub made: another may have replaced it meanwhile.
  struct stat st;
  // Device and inode together identify the file, so a socket that another process has since bound
  // at the same path survives.
  if (stat(m_strPath.c_str(), &st) == 0 && st.st_dev == m_ulDev && st.st_ino == m_ulIno)
    unlink(m_strPath.c_str());
}
