#include "platform/system_certificates.h"

#include <windows.h>
// wincrypt.h needs the types windows.h declares.
#include <wincrypt.h>

namespace orvo::platform {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> certificates;
  // The logical store "ROOT" of the current user includes the machine's roots.
  const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certificates;
  PCCERT_CONTEXT certificate = nullptr;
  // Each call frees the context it was given and returns the next one.
  while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    if (certificate->dwCertEncodingType & X509_ASN_ENCODING) {
      certificates.emplace_back(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
    }
  }
  CertCloseStore(store, 0);
  return certificates;
}

}  // namespace orvo::platform
