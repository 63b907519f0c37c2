// TLS context and version check (see jstore_tls.h).
#include "jstore_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "svc_config.h"

namespace jorvane::jstore {

using svc::Error;
using svc::Result;
using svc::Status;

namespace {

// 16 << 20 is 16777216 bytes. This is the limit handed to read_small_file, and a size within it
// fits the int that BIO_new_mem_buf takes.
constexpr size_t kMaxPemFileSize = 16 << 20;

// Reports the oldest error queued on this thread and then empties the queue, so that a later TLS
// call does not pick up leftovers from this one.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

Result<X509_STORE*> add_to_ca_cert_pool(const std::string& path) {
  Result<std::string> pem = svc::read_small_file(path, kMaxPemFileSize);
  if (!pem.ok()) return pem.error();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return Error("out of memory");
  // An empty pool when the system has no roots: the error is not ours.
  X509_STORE_set_default_paths(store.get());
  ERR_clear_error();
  // The memory BIO reads the PEM text in place without copying it. pem is declared before bio and
  // so outlives it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return Error("out of memory");
  int added = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference to the certificate, so freeing cert at the end of each
    // pass is correct.
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++added;
  }
  ERR_clear_error();  // the end of the PEM data reads as an error
  if (added == 0) return Error("failed to apppend CA certs to cert pool");
  // Every earlier return lets the unique_ptr free the store; from here on the caller must free it
  // or hand it to a context.
  return store.release();
}

Result<std::shared_ptr<svc::ssl::context>> make_tls_context(const TlsConfig& tls) {
  auto ctx = std::make_shared<svc::ssl::context>(svc::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // Errors left on this thread by earlier work would otherwise be read first and reported as the
  // reason for a failure below.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, tls.cert_file.c_str()) != 1)
    return Error(svc::format_text("open %s: %s", {tls.cert_file, openssl_error_text()}));
  if (SSL_CTX_use_PrivateKey_file(native, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error(svc::format_text("open %s: %s", {tls.key_file, openssl_error_text()}));
  if (SSL_CTX_check_private_key(native) != 1)
    return Error(svc::format_text("tls: private key does not match public key: %s", {openssl_error_text()}));
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);

  if (!tls.ca_cert_file.empty()) {
    // Trust roots for verifying peers of this context; a server that does
    // not verify clients never consults them, but a bad file still stops it.
    Result<X509_STORE*> roots = add_to_ca_cert_pool(tls.ca_cert_file);
    if (!roots.ok()) return roots.error();
    SSL_CTX_set_cert_store(native, *roots);  // the context owns it now
  }
  if (tls.mutual_tls_enabled) {
    X509_STORE* client_roots = nullptr;
    if (!tls.client_ca_cert_file.empty()) {
      // These roots go into a store separate from the one caCertFile fills, so a certificate
      // listed only in caCertFile does not vouch for a client.
      Result<X509_STORE*> pool = add_to_ca_cert_pool(tls.client_ca_cert_file);
      if (!pool.ok()) return pool.error();
      client_roots = *pool;
    } else {
      client_roots = X509_STORE_new();
      if (client_roots == nullptr) return Error("out of memory");
      X509_STORE_set_default_paths(client_roots);
      ERR_clear_error();
    }
    // The verify store is the one client chains are checked against.
    SSL_CTX_set0_verify_cert_store(native, client_roots);
    // On a server SSL_VERIFY_PEER merely requests a certificate; without the second flag a client
    // that sends none would still complete the handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

Status check_tls_version(const TlsConfig& tls, int protocol_version) {
  // TLS 1.0 is 0x0301, so 0x0303 gives x = 2 and 0x0304 gives x = 3. With min_version 3, a TLS 1.2
  // connection (2 < 3) is refused. Both bounds are inclusive.
  int x = protocol_version - 0x0301;
  if (tls.min_version > 0 && x < tls.min_version)
    return Error(svc::format_text("wrong TLS version is used, minimal supported is 1.%d, have 1.%d instead",
                                  {std::to_string(tls.min_version), std::to_string(x)}));
  if (tls.max_version > 0 && x > tls.max_version)
    return Error(svc::format_text("wrong TLS version is used, maximal supported is 1.%d, have 1.%d instead",
                                  {std::to_string(tls.max_version), std::to_string(x)}));
  return Status::success();
}

}  // namespace jorvane::jstore
