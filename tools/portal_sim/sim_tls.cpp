// A throw-away certificate authority and server certificate, made at start.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "sim_internal.h"

namespace orvo::sim {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  throw std::runtime_error(std::string("TLS certificate generation failed at ") + what + ": " + buf);
}

Ptr<EVP_PKEY> make_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) fail("key");
  return Ptr<EVP_PKEY>(k);
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ex) fail("extension");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

Ptr<X509> make_cert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, bool ca,
                    const std::string& san) {
  Ptr<X509> x(X509_new());
  if (!x) fail("certificate");
  X509_set_version(x.get(), 2);
  Ptr<BIGNUM> serial(BN_new());
  BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvo Portal Simulator"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  add_ext(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x.get(), &ctx, NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
  add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ca) {
    add_ext(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(x.get(), &ctx, NID_subject_alt_name, san);
  }
  if (!X509_sign(x.get(), signer, EVP_sha256())) fail("signature");
  return x;
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TlsMaterial generate_tls_material(const std::string& host) {
  std::string san = "IP:127.0.0.1,DNS:localhost";
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    san += (ec ? ",DNS:" : ",IP:") + host;
  }
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), ca_key.get(), nullptr, "Orvo Portal Simulator CA " + random_hex(4), true, "");
  auto key = make_key();
  auto leaf = make_cert(key.get(), ca_key.get(), ca.get(), host.empty() ? "127.0.0.1" : host, false, san);
  TlsMaterial m;
  m.ca_pem = pem_of(ca.get());
  m.chain_pem = pem_of(leaf.get()) + m.ca_pem;
  m.key_pem = pem_of(key.get());
  return m;
}

}  // namespace orvo::sim
