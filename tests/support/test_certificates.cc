/*
 * Generates fresh P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files.
 * makeTestCertificates makes two self-signed CAs, then a server and a client certificate signed by
 * the first CA. makeCertificate builds and signs each certificate, adding its extensions through
 * addExtension, and writePem stores either a certificate or an unencrypted private key. Any
 * failure along the way ends with an Error and no paths. The unique_ptr deleters free the keys and
 * certificates.
 */
#ifndef _WIN32

#include "support/test_certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace pelto::testsupport {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// An EC key on the P-256 curve; the pointer inside is null when generation fails, which callers
// check before use.
Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The extension is built from its configuration text with the issuer and subject set in the
// context. The key-identifier extensions need this context to read the subject's public key and
// the issuer's own identifier. The extension is freed in both outcomes because X509_add_ext stores
// a copy.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself
// when `issuer` is null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                            EVP_PKEY* issuerKey, long serial, const char* subjectAltName,
                            bool isCa) {
  Certificate cert(X509_new(), X509_free);
  if (!cert) return cert;
  // Version value 2 stands for an X.509 v3 certificate, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so small clock differences between processes do not make it not yet
  // valid, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its issuer name is its own subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The subject key identifier is added before the authority key identifier. For a self-signed CA,
  // keyid:always takes the identifier from the signer, which is this same certificate.
  bool ok = addExtension(cert.get(), signer, NID_basic_constraints,
                         isCa ? "critical,CA:TRUE" : "CA:FALSE") &&
            addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Only the CAs get key usage, limited to signing certificates and marked critical.
  if (ok && isCa) ok = addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign");
  if (ok && subjectAltName != nullptr) {
    ok = addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
  }
  // Any failed step releases the certificate and returns a null pointer, which the caller reports
  // as an error.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) cert.reset();
  return cert;
}

// Writes the certificate when one is given, otherwise the private key without a passphrase.
Error writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return Error("cannot write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(file, cert) == 1
                : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is checked too, since buffered data may fail to reach the file only when it is flushed
  // there.
  ok = std::fclose(file) == 0 && ok;
  return ok ? Error() : Error("cannot write " + path);
}

}  // namespace

Result<TestCertificates> makeTestCertificates(const std::string& directory) {
  Key caKey = newKey(), otherCaKey = newKey(), serverKey = newKey(), clientKey = newKey();
  if (!caKey || !otherCaKey || !serverKey || !clientKey) return Error("cannot make keys");
  Certificate ca =
      makeCertificate(caKey.get(), "Pelto Test CA", nullptr, caKey.get(), 1, nullptr, true);
  Certificate otherCa = makeCertificate(otherCaKey.get(), "Pelto Other CA", nullptr,
                                        otherCaKey.get(), 2, nullptr, true);
  if (!ca || !otherCa) return Error("cannot make the CA certificates");
  // Serials 1 to 4 keep the four certificates distinct. The subject alternative names let the
  // server certificate match both the name localhost and the address 127.0.0.1.
  Certificate server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 3,
                                       "DNS:localhost,IP:127.0.0.1", false);
  Certificate client =
      makeCertificate(clientKey.get(), "pelto agent", ca.get(), caKey.get(), 4, nullptr, false);
  if (!server || !client) return Error("cannot make the leaf certificates");

  TestCertificates files;
  files.caFile = directory + "/ca.pem";
  files.otherCaFile = directory + "/other-ca.pem";
  files.serverCertFile = directory + "/server.pem";
  files.serverKeyFile = directory + "/server.key";
  files.clientCertFile = directory + "/client.pem";
  files.clientKeyFile = directory + "/client.key";
  // All six writes run while the list is built, before the loop looks at any result; the loop then
  // returns the first failure in file order.
  for (Error err : {writePem(files.caFile, ca.get(), nullptr),
                    writePem(files.otherCaFile, otherCa.get(), nullptr),
                    writePem(files.serverCertFile, server.get(), nullptr),
                    writePem(files.serverKeyFile, nullptr, serverKey.get()),
                    writePem(files.clientCertFile, client.get(), nullptr),
                    writePem(files.clientKeyFile, nullptr, clientKey.get())}) {
    if (err) return err;
  }
  return files;
}

}  // namespace pelto::testsupport

#endif
