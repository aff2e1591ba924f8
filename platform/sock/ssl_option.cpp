// SARN_SSL_Option: defaults and the XML option file.

#include <tinyxml2.h>

#include <cstring>

#include "sock/sock.h"
#include "baseutil/baseutil.h"

namespace {

// Holds TLS settings that start from built-in defaults and can be overlaid by an XML option file
// or changed through setters. initialize resolves the file path, loads the document, checks the
// root element and reads the values into a copy of the current object. The copy replaces the
// object only after the attributes have passed, so a return of -1 means that no option changed.
// The attribute helpers share one convention: an absent attribute keeps the value already in the
// copy, and false is kept for one that is present but unusable.
const char kDefaultVersion[] = "TLSv1.2";
const char kDefaultCipherList[] = "HIGH:!aNULL:!eNULL:!MD5:!RC4";

// Protocol names older than TLS 1.2; they are raised to TLS 1.2.
const char* const kLegacyVersions[] = {"SSLv3", "SSLv23", "TLS", "TLSv1", "TLSv1.0", "TLSv1.1"};

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty name stays empty instead of turning into the directory itself, so an unset path is
  // still recognisable after the join. With dir "/etc/app", "ca.pem" gives "/etc/app/ca.pem",
  // while "/x/ca.pem" comes back as it is.
  if (name.empty() || name[0] == '/' || dir.empty()) return name;
  if (dir[dir.size() - 1] == '/') return dir + name;
  return dir + "/" + name;
}

// Reads a boolean attribute into value; false when present but not a boolean.
bool ReadBool(const tinyxml2::XMLElement* elem, const char* name, bool& value) {
  // Absence is tested first because tinyxml2 reports a missing attribute as a query error too, and
  // here a missing one must count as success.
  if (elem->Attribute(name) == nullptr) return true;
  return elem->QueryBoolAttribute(name, &value) == tinyxml2::XML_SUCCESS;
}

// Reads a positive integer attribute into value; false when present but not one.
bool ReadPositive(const tinyxml2::XMLElement* elem, const char* name, int& value) {
  if (elem->Attribute(name) == nullptr) return true;
  int parsed = 0;
  // Parsing goes to a local so that a rejected number never reaches value: "0" and "-5" parse
  // correctly but are refused by the range test.
  if (elem->QueryIntAttribute(name, &parsed) != tinyxml2::XML_SUCCESS || parsed <= 0) return false;
  value = parsed;
  return true;
}

// The text of child element name, made a path relative to dir; unchanged when absent.
void ReadPath(const tinyxml2::XMLElement* root, const char* name, const std::string& dir,
              std::string& value) {
  const tinyxml2::XMLElement* child = root->FirstChildElement(name);
  if (child == nullptr) return;
  const char* text = child->GetText();
  // An element that is present but has no text sets value to an empty string, which clears an
  // earlier path; leaving the element out keeps that path.
  value = JoinPath(dir, text == nullptr ? "" : text);
}

// Accepts "TLSv1.2" and "TLSv1.3"; raises legacy names to TLSv1.2.  False for
// anything else.
bool ReadVersion(const char* text, const std::string& file, std::string& value) {
  // The match is exact and case-sensitive, so "tlsv1.2" fits neither this test nor the legacy
  // table and makes the whole file invalid.
  if (std::strcmp(text, "TLSv1.2") == 0 || std::strcmp(text, "TLSv1.3") == 0) {
    value = text;
    return true;
  }
  for (const char* legacy : kLegacyVersions) {
    if (std::strcmp(text, legacy) == 0) {
      SarnOutputFrmtString(
          "SARN_SSL_Option::initialize, version %s in %s is below TLSv1.2, using TLSv1.2.",
          text, file.c_str());
      value = kDefaultVersion;
      return true;
    }
  }
  return false;
}

}  // namespace

SARN_SSL_Option::SARN_SSL_Option()
    : m_bEnableSsl(false),
      m_bAuthPeer(true),
      m_bSessionReuse(true),
      m_bPortAdapt(false),
      m_iSessionTimeout(300),
      m_iHandshakeTimeout(30),
      m_strVersion(kDefaultVersion),
      m_strCipherList(kDefaultCipherList) {}

SARN_SSL_Option::~SARN_SSL_Option() = default;

int SARN_SSL_Option::initialize(const std::string& dir, const std::string& fileName) {
  const std::string file = JoinPath(dir, fileName);
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SARN_SSL_Option::initialize, cannot load %s: %s, keeping defaults.",
                         file.c_str(), doc.ErrorStr());
    return -1;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), "sslOption") != 0) {
    SarnOutputFrmtString(
        "SARN_SSL_Option::initialize, %s has no sslOption root element, keeping defaults.",
        file.c_str());
    return -1;
  }

  // Parse into a copy so that a bad value leaves every option untouched.
  SARN_SSL_Option parsed(*this);
  // Evaluation stops at the first bad attribute. Values read before it are already in parsed,
  // which is harmless because parsed is dropped on failure.
  bool ok = ReadBool(root, "enable", parsed.m_bEnableSsl) &&
            ReadBool(root, "auth_peer", parsed.m_bAuthPeer) &&
            ReadBool(root, "session_reuse", parsed.m_bSessionReuse) &&
            ReadBool(root, "port_adapt", parsed.m_bPortAdapt) &&
            ReadPositive(root, "session_timeout", parsed.m_iSessionTimeout) &&
            ReadPositive(root, "handshake_timeout", parsed.m_iHandshakeTimeout);
  if (ok && root->Attribute("version") != nullptr)
    ok = ReadVersion(root->Attribute("version"), file, parsed.m_strVersion);
  if (ok && root->Attribute("cipherlist") != nullptr) {
    parsed.m_strCipherList = root->Attribute("cipherlist");
    // An empty cipherlist is an error, not a request for the default. Whether OpenSSL accepts the
    // text is decided later, when BuildTlsContext applies it.
    ok = !parsed.m_strCipherList.empty();
  }
  if (!ok) {
    SarnOutputLevelFrmt(SARN_LOG_WARNING, "SARN_SSL_Option::initialize, invalid attribute value in %s, keeping defaults.",
                         file.c_str());
    return -1;
  }
  // Paths are taken relative to dir, not to the folder of the option file: with dir "/etc/app" and
  // fileName "tls/opt.xml", a ca_file of "ca.pem" becomes "/etc/app/ca.pem".
  ReadPath(root, "ca_file", dir, parsed.m_strCaFile);
  ReadPath(root, "cert_file", dir, parsed.m_strCertFile);
  ReadPath(root, "key_file", dir, parsed.m_strKeyFile);
  if (const tinyxml2::XMLElement* peer = root->FirstChildElement("peer_name"))
    parsed.m_strPeerName = peer->GetText() == nullptr ? "" : peer->GetText();

  *this = parsed;
  // This tests the merged value, so the message also appears when the caller had switched
  // auth_peer off beforehand and the file does not mention it.
  if (!m_bAuthPeer)
    SarnOutputFrmtString(
        "SARN_SSL_Option::initialize, auth_peer is false in %s: peer certificates are not checked.",
        file.c_str());
  return 0;
}

void SARN_SSL_Option::enable_ssl(bool enable) { m_bEnableSsl = enable; }
bool SARN_SSL_Option::enable_ssl() const { return m_bEnableSsl; }
bool SARN_SSL_Option::enable_session_reuse() const { return m_bSessionReuse; }
bool SARN_SSL_Option::enable_port_adapt() const { return m_bPortAdapt; }
bool SARN_SSL_Option::enable_auth_peer() const { return m_bAuthPeer; }
int SARN_SSL_Option::get_session_timeout() const { return m_iSessionTimeout; }
int SARN_SSL_Option::get_handshake_timeout() const { return m_iHandshakeTimeout; }
// This and the other string getters return a pointer into the member, so a setter, initialize or
// an assignment on the same object can leave it dangling; copy the text if it must outlive such a
// call.
const char* SARN_SSL_Option::get_version() const { return m_strVersion.c_str(); }
const char* SARN_SSL_Option::get_cipherlist() const { return m_strCipherList.c_str(); }
const char* SARN_SSL_Option::get_ca_file() const { return m_strCaFile.c_str(); }
const char* SARN_SSL_Option::get_cert_file() const { return m_strCertFile.c_str(); }
const char* SARN_SSL_Option::get_key_file() const { return m_strKeyFile.c_str(); }
const char* SARN_SSL_Option::get_peer_name() const { return m_strPeerName.c_str(); }

void SARN_SSL_Option::enable_auth_peer(bool enable) { m_bAuthPeer = enable; }
void SARN_SSL_Option::set_ca_file(const std::string& path) { m_strCaFile = path; }
void SARN_SSL_Option::set_cert_file(const std::string& path) { m_strCertFile = path; }
void SARN_SSL_Option::set_key_file(const std::string& path) { m_strKeyFile = path; }
void SARN_SSL_Option::set_peer_name(const std::string& name) { m_strPeerName = name; }

// Compares member by member, so a new option must be added here or objects that differ in it will
// count as equal. File paths are compared as text: two spellings of one file differ, and changed
// file contents go unnoticed.
bool SARN_SSL_Option::operator==(const SARN_SSL_Option& other) const {
  return m_bEnableSsl == other.m_bEnableSsl && m_bAuthPeer == other.m_bAuthPeer &&
         m_bSessionReuse == other.m_bSessionReuse && m_bPortAdapt == other.m_bPortAdapt &&
         m_iSessionTimeout == other.m_iSessionTimeout &&
         m_iHandshakeTimeout == other.m_iHandshakeTimeout && m_strVersion == other.m_strVersion &&
         m_strCipherList == other.m_strCipherList && m_strCaFile == other.m_strCaFile &&
         m_strCertFile == other.m_strCertFile && m_strKeyFile == other.m_strKeyFile &&
         m_strPeerName == other.m_strPeerName;
}
