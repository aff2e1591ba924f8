#ifndef SARN_TESTS_SUPPORT_PKI_H_
#define SARN_TESTS_SUPPORT_PKI_H_

#include <string>

namespace sarn_test {

// A certificate and its unencrypted private key, both PEM files.
struct TestCert {
  std::string cert;
  std::string key;
};

// A throwaway certificate authority made with the openssl command line: an
// EC P-256 CA valid for two days, written into dir as <name>-ca.pem and
// <name>-ca.key.  Nothing is shared with other instances.
class TestPki {
 public:
  TestPki(const std::string& dir, const std::string& name);

  // False when the CA could not be made (the openssl output is in
  // <dir>/<name>-openssl.log).
  bool ok() const { return m_bOk; }
  const std::string& caFile() const { return m_strCaCert; }

  // Issues a certificate for subject CN leaf, signed by this CA, usable for
  // both server and client authentication.  san is an OpenSSL subjectAltName
  // value such as "IP:127.0.0.1,DNS:localhost".  Files <dir>/<leaf>.pem and
  // <dir>/<leaf>.key.  False on failure.
  bool Issue(const std::string& leaf, const std::string& san, TestCert* out) const;

 private:
  bool Run(const std::string& command) const;

  std::string m_strDir;
  std::string m_strName;
  std::string m_strCaCert;
  std::string m_strCaKey;
  std::string m_strLog;
  bool m_bOk = false;
};

}  // namespace sarn_test

#endif  // SARN_TESTS_SUPPORT_PKI_H_
