#ifndef SARN_TOOLS_MDPD_MDPD_ADMIN_H_
#define SARN_TOOLS_MDPD_MDPD_ADMIN_H_

// Which connections sarn-mdpd trusts for administration.  The frames that
// read another process's counters or state or make it dump or change its
// trace level (MsgType 18, 21 and 23) are routed only from a trusted
// connection: one whose peer address lies in an admin network, a TLS
// connection whose client certificate is one of the admin certificates, or
// a connection of the admin socket.  Every other connection gets such
// frames answered with MSG_DISPFAIL_RSP, ErrCode SARN_ERR_NOT_ADMIN.
//
// The admin networks are 127.0.0.0/8 (loopback) unless given, and none when
// admin certificates or an admin socket are given without networks.  An
// address trusts every user of the hosts that can use it: on one host any
// local user can connect from 127.0.0.1.  The admin socket is a
// Unix-domain socket, created owner-only (mode 0600); the peer's user id
// (SO_PEERCRED) must also be one of the admin user ids, by default the
// hub's own and root.

#include <sys/types.h>

#include <string>
#include <vector>

// An IPv4 network, host order.
struct MdpdNet {
  unsigned int m_ulAddr = 0;
  unsigned int m_ulMask = 0;
};

// "a.b.c.d" (one address) or "a.b.c.d/len" (len 0 to 32; the address bits
// outside the mask must be 0).  False for anything else.
bool MdpdParseNet(const std::string& text, MdpdNet* net);
// "a.b.c.d/len".
std::string MdpdNetText(const MdpdNet& net);

// The --admin-net values: texts for MdpdParseNet, or the single word
// "none" (no network); empty gives 127.0.0.0/8.  False with the reason in
// err for a malformed value.
bool MdpdParseAdminNets(const std::vector<std::string>& texts, std::vector<MdpdNet>* nets,
                        std::string* err);

// The --admin-uid values: each a comma-separated list of user ids or user
// names; empty gives the hub's own user id and root (0).  False with the
// reason in err for an unknown name or a malformed id.
bool MdpdParseAdminUids(const std::vector<std::string>& texts, std::vector<uid_t>* uids,
                        std::string* err);

// True for the message types that only an admin connection may send to a
// process: counter query (18), server state query (21), dump and trace
// request (23).
bool MdpdIsAdminFrame(unsigned char msgType);

class MdpdAdminPolicy {
 public:
  // Loopback trusted, no admin certificate.
  MdpdAdminPolicy();

  // nets: the --admin-net values (MdpdParseAdminNets; empty: loopback, or
  // none when certFiles or withSocket).  certFiles: PEM files whose
  // certificates are trusted over TLS.  uids: the --admin-uid values
  // (MdpdParseAdminUids).  False with the reason in err for a malformed
  // network or uid or a certificate file that cannot be read.
  bool Open(const std::vector<std::string>& nets, const std::vector<std::string>& certFiles,
            bool withSocket, const std::vector<std::string>& uids, std::string* err);

  // peerIp host order; certSha256 the fingerprint of the TLS client
  // certificate ("" for a plain connection or none).
  bool Trusts(unsigned int peerIp, const std::string& certSha256) const;
  // True when a peer of the admin socket with this user id is let in.
  bool TrustsUid(uid_t uid) const;

  // One line for the start-up log: "admin networks 127.0.0.0/8, 2 admin certificates".
  std::string Describe() const;

 private:
  std::vector<MdpdNet> m_vecNets;
  std::vector<std::string> m_vecCertSha256;
  std::vector<uid_t> m_vecUids;
  bool m_bSocket = false;
};

// The listening Unix-domain socket of --admin-socket.
class MdpdAdminSocket {
 public:
  MdpdAdminSocket() = default;
  // Closes and removes the socket file it made.
  ~MdpdAdminSocket();
  MdpdAdminSocket(const MdpdAdminSocket&) = delete;
  MdpdAdminSocket& operator=(const MdpdAdminSocket&) = delete;

  // Listens on path, mode 0600, non-blocking.  A socket file left by a hub
  // that is gone is replaced; a path where a hub answers, or that is not a
  // socket, fails.  False with the reason in err.
  bool Open(const std::string& path, int backlog, std::string* err);
  int Handle() const { return m_iFd; }
  const std::string& Path() const { return m_strPath; }

  // One waiting connection, non-blocking, with its peer's user and process
  // id: the descriptor, or -1 with errno (EAGAIN when none waits).
  int Accept(uid_t* uid, pid_t* pid);

  void Close();

 private:
  int m_iFd = -1;
  std::string m_strPath;
  dev_t m_ulDev = 0;
  ino_t m_ulIno = 0;
};

#endif  // SARN_TOOLS_MDPD_MDPD_ADMIN_H_
