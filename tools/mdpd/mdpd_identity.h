#ifndef SARN_TOOLS_MDPD_MDPD_IDENTITY_H_
#define SARN_TOOLS_MDPD_MDPD_IDENTITY_H_

// Who may register as whom, and that a registered connection speaks only as
// itself.
//
// Sender binding (always on): once a connection has registered, every frame
// it sends must name its registered process id as SenderProcID, and its
// registered handle and desk id as SenderProcHandle and SenderDeskID.  A 0
// in any of the three stands for the connection's own value (a frame an
// application builds and hands to SendMSG carries what it filled in, and
// the runtime's synchronous exchange with the MDP sets only SenderProcID);
// the MDP forwards the frame with the registered values filled in.
//
// Registration policy (only with --identities or --allow-net):
// - --identities FILE: lines "NAME IDS".  NAME is a client certificate's
//   subject common name, or one of its subject alternative names written
//   "DNS:name" or "URI:uri".  IDS is a comma-separated list of process ids
//   and ranges "first-last".  '#' starts a comment; blank lines are skipped.
//   A TLS registration is accepted only for an id the file lists for one of
//   the certificate's names; a process id the file names anywhere can be
//   registered only that way, never over a plain connection.
// - --allow-net NET: plain (not TLS) registrations only from these networks.
//   Connections of the admin socket are local and checked by user id
//   instead; they are held to --identities like any plain connection.

#include <string>
#include <utility>
#include <vector>

#include "mdpd/mdpd_admin.h"
#include "sarn/frame.h"

// A process id range, both ends included.
typedef std::pair<unsigned short, unsigned short> MdpdIdRange;

// "IDS" of an identities line: "7,1000-1099,2".  False with the reason in
// err for an empty item, a number outside 1 to 65535 or a range whose first
// id is above its last.
bool MdpdParseIdList(const std::string& text, std::vector<MdpdIdRange>* ranges, std::string* err);

// True when head (a frame of a connection registered as procId, handle,
// desk; host order) claims that identity; a sender field of 0 is set to
// the registered value.  False, head unchanged,
// when it claims any other.
bool MdpdBindSender(CmdMSG* head, unsigned short procId, unsigned short handle,
                    unsigned short desk);

// What a connection shows of itself at registration.
struct MdpdRegistrant {
  unsigned short m_usProcID = 0;
  bool m_bTls = false;
  bool m_bAdminSocket = false;
  unsigned int m_ulPeerIP = 0;             // host order
  std::vector<std::string> m_vecCertNames;  // MdpdConn::PeerCertNames
};

class MdpdIdentityPolicy {
 public:
  // Lets every registration through (no --identities, no --allow-net).
  MdpdIdentityPolicy() = default;

  // identitiesFile: "" for none.  allowNets: --allow-net values
  // (a.b.c.d[/len]).  False with the reason in err ("FILE:LINE: what" for
  // a malformed line, or a file that cannot be read).
  bool Open(const std::string& identitiesFile, const std::vector<std::string>& allowNets,
            std::string* err);

  // True when r may register; otherwise false with a sentence naming the
  // certificate (or the plain connection) and the id in why.
  bool MayRegister(const MdpdRegistrant& r, std::string* why) const;

  // One line for the start-up log.
  std::string Describe() const;

 private:
  struct Line {
    std::string m_strName;
    std::vector<MdpdIdRange> m_vecIds;
  };
  static bool InRanges(const std::vector<MdpdIdRange>& ranges, unsigned short id);
  bool LoadFile(const std::string& file, std::string* err);

  std::string m_strFile;
  std::vector<Line> m_vecLines;
  std::vector<MdpdIdRange> m_vecBoundIds;  // every id the file names
  std::vector<MdpdNet> m_vecAllowNets;     // empty: plain registrations from anywhere
};

#endif  // SARN_TOOLS_MDPD_MDPD_IDENTITY_H_
