/*
 * Makes test certificates by running openssl through the shell. The constructor writes a
 * self-signed CA and keeps in m_bOk whether that worked; Issue refuses to run without it. Each
 * leaf then gets an extension file, a key with a signing request, and a certificate signed with
 * the CA key.
 */
#include "support/pki.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sarn_test {

namespace {

const char kNewEcKey[] = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

}  // namespace

TestPki::TestPki(const std::string& dir, const std::string& name)
    : m_strDir(dir),
      m_strName(name),
      m_strCaCert(dir + "/" + name + "-ca.pem"),
      m_strCaKey(dir + "/" + name + "-ca.key"),
      m_strLog(dir + "/" + name + "-openssl.log") {
  // The error_code overload does not throw; a directory that could not be made shows up as a
  // failed openssl run.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  m_bOk = Run("openssl req -x509" + std::string(kNewEcKey) + " -keyout " + Quote(m_strCaKey) +
              " -out " + Quote(m_strCaCert) + " -days 2 -subj " + Quote("/CN=" + name + " CA") +
              " -addext 'basicConstraints=critical,CA:TRUE'" +
              " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

bool TestPki::Issue(const std::string& leaf, const std::string& san, TestCert* out) const {
  if (!m_bOk) return false;
  const std::string base = m_strDir + "/" + leaf;
  const std::string ext = base + ".ext";
  {
    // The inner scope closes the file before openssl reads it through -extfile.
    std::ofstream file(ext, std::ios::trunc);
    file << "basicConstraints=CA:FALSE\n"
         << "keyUsage=critical,digitalSignature\n"
         << "extendedKeyUsage=serverAuth,clientAuth\n";
    if (!san.empty()) file << "subjectAltName=" << san << "\n";
    if (!file) return false;
  }
  // Signing needs the request made first, so && skips it on failure. The serial file carries the
  // CA's name, so differently named CAs can share a directory.
  bool ok = Run("openssl req -new" + std::string(kNewEcKey) + " -keyout " + Quote(base + ".key") +
                " -out " + Quote(base + ".csr") + " -subj " + Quote("/CN=" + leaf)) &&
            Run("openssl x509 -req -in " + Quote(base + ".csr") + " -CA " + Quote(m_strCaCert) +
                " -CAkey " + Quote(m_strCaKey) + " -CAcreateserial -CAserial " +
                Quote(m_strDir + "/" + m_strName + "-ca.srl") + " -days 2 -extfile " + Quote(ext) +
                " -out " + Quote(base + ".pem"));
  if (ok && out != nullptr) {
    out->cert = base + ".pem";
    out->key = base + ".key";
  }
  return ok;
}

bool TestPki::Run(const std::string& command) const {
  return std::system((command + " >>" + Quote(m_strLog) + " 2>&1").c_str()) == 0;
}

}  // namespace sarn_test
