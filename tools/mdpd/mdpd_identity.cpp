/*
 * Decides whether a connection may register under a process id and holds its later frames to that
 * identity. Open must run first when there are rules to load: it fills the allowed networks and,
 * through LoadFile and MdpdParseIdList, the certificate lines plus one flat list of all ids they
 * name. MayRegister then reads that state, testing TLS registrants against the lines and plain
 * ones against the flat list and the networks. MdpdBindSender uses none of it and works only on
 * the frame and the registered values passed in.
 */
#include "mdpd/mdpd_identity.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

std::string Trimmed(const std::string& s) {
  // Carriage return counts as blank, so files with CRLF line ends parse the same as those with LF.
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool ParseId(const std::string& text, unsigned short* id) {
  // Digits only rules out the signs and leading blanks strtoul would accept, and five characters
  // at most keep the value far from overflow. "00007" passes as 7, while "000007" is refused for
  // its length.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v == 0 || v > 65535) return false;
  *id = static_cast<unsigned short>(v);
  return true;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "DNS:" or "URI:" in any case, as the prefix of name.
std::string KindOf(const std::string& name) {
  const std::string head = Upper(name.substr(0, 4));
  return head == "DNS:" || head == "URI:" ? head : std::string();
}

// True when a NAME of the identities file denotes the certificate name
// certName (as SARN_SOCK_Stream::peer_certificate_names writes it).  DNS
// names compare without regard to case; common names and URIs exactly.
bool NameMatches(const std::string& fileName, const std::string& certName) {
  const std::string kind = KindOf(fileName);
  // A common name never matches a DNS or URI name with the same text. The prefix itself compares
  // in any case, so "dns:Host" matches "DNS:host".
  if (kind != KindOf(certName)) return false;
  if (kind.empty() || kind == "URI:")
    return fileName.substr(kind.size()) == certName.substr(kind.size());
  return Upper(fileName.substr(4)) == Upper(certName.substr(4));
}

std::string NamesText(const std::vector<std::string>& names) {
  if (names.empty()) return "without names";
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return "'" + text + "'";
}

std::string RangesText(const std::vector<MdpdIdRange>& ranges) {
  std::string text;
  for (const MdpdIdRange& r : ranges) {
    text += text.empty() ? "" : ",";
    text += std::to_string(r.first);
    if (r.second != r.first) text += "-" + std::to_string(r.second);
  }
  return text;
}

}  // namespace

bool MdpdParseIdList(const std::string& text, std::vector<MdpdIdRange>* ranges, std::string* err) {
  ranges->clear();
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = text.find(',', at);
    // Empty text, or a trailing comma as in "7,", gives an empty item here, which ParseId refuses.
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos
                                                                         : comma - at);
    // Only the first dash splits the item, so "1-2-3" fails because "2-3" is not a number.
    const std::size_t dash = item.find('-');
    MdpdIdRange r;
    if (dash == std::string::npos ? !ParseId(item, &r.first)
                                  : !ParseId(item.substr(0, dash), &r.first) ||
                                        !ParseId(item.substr(dash + 1), &r.second)) {
      *err = "'" + item + "' is not a process id (1 to 65535) or a range first-last";
      return false;
    }
    if (dash == std::string::npos) r.second = r.first;
    if (r.first > r.second) {
      *err = "range '" + item + "' ends before it begins";
      return false;
    }
    ranges->push_back(r);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

bool MdpdBindSender(CmdMSG* head, unsigned short procId, unsigned short handle,
                    unsigned short desk) {
  // All three checks come before the first write, which is what keeps head unchanged on a refusal.
  // For a connection registered as 7, 3, 1, a frame with 7, 0, 0 leaves as 7, 3, 1, and one with
  // 7, 4, 0 is refused.
  if (head->SenderProcID != 0 && head->SenderProcID != procId) return false;
  if (head->SenderProcHandle != 0 && head->SenderProcHandle != handle) return false;
  if (head->SenderDeskID != 0 && head->SenderDeskID != desk) return false;
  head->SenderProcID = procId;
  head->SenderProcHandle = handle;
  head->SenderDeskID = desk;
  return true;
}

bool MdpdIdentityPolicy::Open(const std::string& identitiesFile,
                              const std::vector<std::string>& allowNets, std::string* err) {
  // Clearing first lets a second Open replace the earlier rules. After a false return the entries
  // read so far remain, so the policy is complete only when Open returns true.
  m_vecLines.clear();
  m_vecBoundIds.clear();
  m_vecAllowNets.clear();
  // A non-empty m_strFile is also the switch that turns identity checks on in MayRegister and
  // Describe.
  m_strFile = identitiesFile;
  for (const std::string& text : allowNets) {
    MdpdNet net;
    if (!MdpdParseNet(text, &net)) {
      *err = "bad --allow-net value '" + text + "' (expected a.b.c.d[/len])";
      return false;
    }
    m_vecAllowNets.push_back(net);
  }
  return m_strFile.empty() || LoadFile(m_strFile, err);
}

bool MdpdIdentityPolicy::LoadFile(const std::string& file, std::string* err) {
  std::ifstream in(file);
  if (!in) {
    *err = "cannot read the --identities file '" + file + "'";
    return false;
  }
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string where = file + ":" + std::to_string(number) + ": ";
    // The cut at '#' applies anywhere in the line, so a NAME cannot contain that character; nor
    // can it contain a blank, since the first one ends it.
    const std::string text = Trimmed(raw.substr(0, raw.find('#')));
    if (text.empty()) continue;
    const std::size_t gap = text.find_first_of(" \t");
    if (gap == std::string::npos) {
      *err = where + "expected NAME IDS, found only '" + text + "'";
      return false;
    }
    Line line;
    line.m_strName = text.substr(0, gap);
    std::string ids;
    // Dropping blanks allows spacing within the list: "7, 10 - 12" becomes "7,10-12".
    for (char c : text.substr(gap))
      if (c != ' ' && c != '\t') ids.push_back(c);
    // Equal sizes mean the name is a bare "DNS:" or "URI:". For a common name KindOf returns an
    // empty string, and the name itself has at least one character here.
    if (line.m_strName.size() == KindOf(line.m_strName).size()) {
      *err = where + "'" + line.m_strName + "' names nothing";
      return false;
    }
    std::string why;
    if (!MdpdParseIdList(ids, &line.m_vecIds, &why)) {
      *err = where + why;
      return false;
    }
    m_vecBoundIds.insert(m_vecBoundIds.end(), line.m_vecIds.begin(), line.m_vecIds.end());
    m_vecLines.push_back(line);
  }
  // getline ends the loop on a read error as well as at end of file; only bad() tells a partly
  // read file from a complete one.
  if (in.bad()) {
    *err = "cannot read the --identities file '" + file + "'";
    return false;
  }
  return true;
}

bool MdpdIdentityPolicy::InRanges(const std::vector<MdpdIdRange>& ranges, unsigned short id) {
  for (const MdpdIdRange& r : ranges)
    if (id >= r.first && id <= r.second) return true;
  return false;
}

bool MdpdIdentityPolicy::MayRegister(const MdpdRegistrant& r, std::string* why) const {
  const std::string id = "procid=" + std::to_string(r.m_usProcID);
  // Tested before anything else, so no certificate, admin socket or network can grant this id.
  if (r.m_usProcID == SARN_MDP_PROC_ID) {
    *why = id + " is the MDP's own process id";
    return false;
  }
  if (r.m_bTls) {
    if (m_strFile.empty()) return true;
    bool named = false;
    // The search goes on after a matching line that lacks the id, so several lines for one name
    // add up: with "a 7" and "a 9", certificate a may register 9. The named flag only selects the
    // wording of the refusal.
    for (const Line& line : m_vecLines)
      for (const std::string& name : r.m_vecCertNames)
        if (NameMatches(line.m_strName, name)) {
          named = true;
          if (InRanges(line.m_vecIds, r.m_usProcID)) return true;
        }
    *why = "certificate " + NamesText(r.m_vecCertNames) +
           (named ? " may not register " + id + " (" + m_strFile + ")"
                  : " is not named in " + m_strFile + ", " + id + " refused");
    return false;
  }
  // This precedes the admin socket test below, so admin connections cannot take a bound id either.
  if (!m_strFile.empty() && InRanges(m_vecBoundIds, r.m_usProcID)) {
    *why = "plain connection without certificate may not register " + id + ": " + m_strFile +
           " binds it to a certificate";
    return false;
  }
  if (r.m_bAdminSocket || m_vecAllowNets.empty()) return true;
  for (const MdpdNet& net : m_vecAllowNets)
    if ((r.m_ulPeerIP & net.m_ulMask) == net.m_ulAddr) return true;
  *why = "plain registration of " + id + " from outside --allow-net";
  return false;
}

std::string MdpdIdentityPolicy::Describe() const {
  std::string text = "identities ";
  if (m_strFile.empty()) {
    text += "not checked";
  } else {
    text += m_strFile + " (" + std::to_string(m_vecLines.size()) + " line";
    text += m_vecLines.size() == 1 ? "" : "s";
    // "none" appears when the file holds no entries; MayRegister then refuses every TLS
    // registration, as no line can match.
    text += ", ids " + (m_vecBoundIds.empty() ? std::string("none") : RangesText(m_vecBoundIds)) +
            " only over TLS)";
  }
  text += ", plain registrations from ";
  if (m_vecAllowNets.empty()) return text + "anywhere";
  for (std::size_t i = 0; i < m_vecAllowNets.size(); ++i)
    text += (i > 0 ? "," : "") + MdpdNetText(m_vecAllowNets[i]);
  return text;
}
