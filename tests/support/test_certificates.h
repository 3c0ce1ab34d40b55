#pragma once

// A throw-away certificate authority and a server certificate it signed, for
// TLS tests on 127.0.0.1. Generated in memory at every call (an EC P-256 key
// each, valid from one hour ago for two days) and written as PEM files into a
// fresh temporary folder that the object removes again.

#include <string>

namespace orvo::test {

class TestCertificates {
 public:
  // `subject_alt_names` in OpenSSL's configuration syntax.
  explicit TestCertificates(const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA's certificate: what a client must trust.
  const std::string& ca_file() const { return ca_file_; }
  // The server's certificate (by default for IP 127.0.0.1 and DNS
  // localhost) and its private key.
  const std::string& server_cert_file() const { return server_cert_file_; }
  const std::string& server_key_file() const { return server_key_file_; }
  // A file that is not a certificate bundle at all.
  const std::string& junk_file() const { return junk_file_; }

 private:
  std::string folder_;
  std::string ca_file_;
  std::string server_cert_file_;
  std::string server_key_file_;
  std::string junk_file_;
};

}  // namespace orvo::test
