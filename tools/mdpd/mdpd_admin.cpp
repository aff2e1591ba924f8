/*
 * Decides whether a connection may administer other processes, by matching its address against
 * networks or its certificate fingerprint against a list. Text values are parsed once into address
 * and mask pairs in host order, and the parser guarantees that no address bit lies outside the
 * mask, which the later comparison depends on.
 */
#include "mdpd/mdpd_admin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sarn/frame.h"
#include "sock/sock.h"

namespace {

std::string NetText(const MdpdNet& net) {
  in_addr a;
  a.s_addr = htonl(net.m_ulAddr);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, ip, sizeof(ip));
  int len = 0;
  // Shifts the mask left until it is empty: 0xFF000000 takes 8 steps and gives "/8", while a zero
  // mask gives "/0".
  for (unsigned int m = net.m_ulMask; m != 0; m <<= 1) ++len;
  return std::string(ip) + "/" + std::to_string(len);
}

}  // namespace

bool MdpdParseNet(const std::string& text, MdpdNet* net) {
  const std::size_t slash = text.find('/');
  // Without a slash the count is npos, so this takes the whole text.
  const std::string ip = text.substr(0, slash);
  in_addr a;
  if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  unsigned long len = 32;
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    // Checked before strtoul, which would also accept signs and leading spaces.
    if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    len = std::strtoul(bits.c_str(), nullptr, 10);
    if (len > 32) return false;
  }
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 8 gives
  // 0xFF000000.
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
  // Accepted only alone; next to other values "none" reaches MdpdParseNet and is refused.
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

bool MdpdIsAdminFrame(unsigned char msgType) {
  return msgType == MSG_COUNTER_REQ || msgType == MSG_SVRSTATE_REQ || msgType == MSG_DUMP_REQ;
}

MdpdAdminPolicy::MdpdAdminPolicy() {
  std::string err;
  MdpdParseAdminNets(std::vector<std::string>(), &m_vecNets, &err);
}

bool MdpdAdminPolicy::Open(const std::vector<std::string>& nets,
                           const std::vector<std::string>& certFiles, std::string* err) {
  if (!MdpdParseAdminNets(nets, &m_vecNets, err)) return false;
  m_vecCertSha256.clear();
  for (const std::string& file : certFiles) {
    std::vector<std::string> fingerprints;
    if (SARN_SSL_CertFileSha256(file, &fingerprints) != 0) {
      *err = "cannot read a certificate from --admin-cert file '" + file + "'";
      return false;
    }
    // One file may yield several fingerprints, and each of them is added.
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

std::string MdpdAdminPolicy::Describe() const {
  std::string text = "admin networks ";
  if (m_vecNets.empty()) text += "none";
  for (std::size_t i = 0; i < m_vecNets.size(); ++i)
    text += (i > 0 ? "," : "") + NetText(m_vecNets[i]);
  text += ", " + std::to_string(m_vecCertSha256.size()) + " admin certificate";
  if (m_vecCertSha256.size() != 1) text += "s";
  return text;
}
