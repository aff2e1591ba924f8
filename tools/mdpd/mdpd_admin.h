#ifndef SARN_TOOLS_MDPD_MDPD_ADMIN_H_
#define SARN_TOOLS_MDPD_MDPD_ADMIN_H_

// Which connections sarn-mdpd trusts for administration.  The frames that
// read another process's counters or state or make it dump or change its
// trace level (MsgType 18, 21 and 23) are routed only from a trusted
// connection: one whose peer address lies in an admin network (by default
// 127.0.0.0/8, loopback), or a TLS connection whose client certificate is
// one of the admin certificates.  Every other connection gets such frames
// answered with MSG_DISPFAIL_RSP, ErrCode SARN_ERR_NOT_ADMIN.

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

// The --admin-net values: texts for MdpdParseNet, or the single word
// "none" (no network); empty gives 127.0.0.0/8.  False with the reason in
// err for a malformed value.
bool MdpdParseAdminNets(const std::vector<std::string>& texts, std::vector<MdpdNet>* nets,
                        std::string* err);

// True for the message types that only an admin connection may send to a
// process: counter query (18), server state query (21), dump and trace
// request (23).
bool MdpdIsAdminFrame(unsigned char msgType);

class MdpdAdminPolicy {
 public:
  // Loopback trusted, no admin certificate.
  MdpdAdminPolicy();

  // nets: the --admin-net values (MdpdParseAdminNets).  certFiles: PEM
  // files whose certificates are trusted over TLS.  False with the reason in err for a
  // malformed network or a certificate file that cannot be read.
  bool Open(const std::vector<std::string>& nets, const std::vector<std::string>& certFiles,
            std::string* err);

  // peerIp host order; certSha256 the fingerprint of the TLS client
  // certificate ("" for a plain connection or none).
  bool Trusts(unsigned int peerIp, const std::string& certSha256) const;

  // One line for the start-up log: "admin networks 127.0.0.0/8, 2 admin certificates".
  std::string Describe() const;

 private:
  std::vector<MdpdNet> m_vecNets;
  std::vector<std::string> m_vecCertSha256;
};

#endif  // SARN_TOOLS_MDPD_MDPD_ADMIN_H_
