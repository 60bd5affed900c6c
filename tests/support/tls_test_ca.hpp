#pragma once

#include <string>

namespace wardline::test {

// A certificate authority made for this test process and a server
// certificate it signed for "localhost" and 127.0.0.1, as PEM files in a
// temporary directory that is removed when the process ends.
struct TestCertificates {
  std::string directory;
  std::string ca_file;    // the authority's certificate: point SSL_CERT_FILE here
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Made on first use; aborts the test program when OpenSSL fails.
const TestCertificates& test_certificates();

}  // namespace wardline::test
