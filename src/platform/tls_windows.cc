// TLS through SChannel, the system's own TLS: certificates, protocol versions
// and fixes come with Windows and its updates.
//
// SChannel checks nothing itself here (manual validation): the chain is
// built with crypt32 after the handshake, so that a ca_file can stand in for
// the machine's trust store and every refusal can say why.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, which TLS 1.3 needs, are declared only
// with this; they take UNICODE_STRING from subauth.h.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format off
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/tls.h"

namespace pelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A CA bundle is a few hundred kilobytes at most; anything far larger is not
// one.
constexpr std::size_t kMaxCaFileBytes = 16 * 1024 * 1024;
// How long a waiting receive may go without noticing shutdown(): Wine lets a
// wait on a shut socket run to its end.
constexpr std::chrono::milliseconds kShutdownSlice{50};
// The content type of a TLS record that carries an alert (outside TLS 1.3,
// where every record shows as application data).
constexpr unsigned char kAlertRecord = 21;
// The content type of a TLS record that carries handshake messages, shown
// as such outside TLS 1.3 only.
constexpr unsigned char kHandshakeRecord = 22;
// A TLS record is at most 16 KiB of payload plus its framing.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;

constexpr unsigned long kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                          ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                          ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                          ISC_REQ_MANUAL_CRED_VALIDATION;

std::string hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

std::string systemText(unsigned long code) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    --n;
  }
  return std::string(buffer, n);
}

// SSPI's statuses by name, with what they mean for a collector connection;
// the system's own text is often missing (Wine) or vague.
std::string statusText(SECURITY_STATUS status) {
  struct Known {
    SECURITY_STATUS status;
    const char* text;
  };
  static constexpr Known known[] = {
      {SEC_E_ALGORITHM_MISMATCH,
       "SEC_E_ALGORITHM_MISMATCH (no protocol version or cipher in common with the collector)"},
      {SEC_E_UNSUPPORTED_FUNCTION,
       "SEC_E_UNSUPPORTED_FUNCTION (a protocol version this system does not offer)"},
      {SEC_E_ILLEGAL_MESSAGE,
       "SEC_E_ILLEGAL_MESSAGE (the collector sent an alert or a bad record)"},
      {SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN (not a TLS answer)"},
      {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED (a record failed its integrity check)"},
      {SEC_E_DECRYPT_FAILURE, "SEC_E_DECRYPT_FAILURE"},
      {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
      {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
      {SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
      {SEC_E_UNTRUSTED_ROOT, "SEC_E_UNTRUSTED_ROOT"},
      {SEC_E_WRONG_PRINCIPAL, "SEC_E_WRONG_PRINCIPAL"},
      {SEC_E_CERT_EXPIRED, "SEC_E_CERT_EXPIRED"},
      {SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
      {SEC_E_INVALID_PARAMETER, "SEC_E_INVALID_PARAMETER"},
      {SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
      {SEC_E_CONTEXT_EXPIRED, "SEC_E_CONTEXT_EXPIRED"},
  };
  for (const Known& k : known) {
    if (k.status == status) return k.text;
  }
  std::string text = systemText(static_cast<unsigned long>(status));
  std::string code = "SECURITY_STATUS " + hex(static_cast<unsigned long>(status));
  return text.empty() ? code : code + " (" + text + ")";
}

Error tlsError(std::string message, long systemCode = 0) {
  return Error(std::move(message), ErrorCode::kTlsFailed, static_cast<int>(systemCode));
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  }
  return wide;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

// Every certificate of a PEM bundle into a new in-memory store.
Result<HCERTSTORE> loadCaStore(const std::string& path) {
  auto content = readWholeFile(path, kMaxCaFileBytes);
  if (!content) return Error("ca_file " + content.error().message(), content.error().code());
  const std::string& pem = content.value();
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    return tlsError(
        "ca_file " + path + ": cannot open a certificate store: " + systemText(GetLastError()),
        static_cast<long>(GetLastError()));
  }
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string::npos) {
      CertCloseStore(store, 0);
      return tlsError("ca_file " + path + ": certificate " + std::to_string(count + 1) +
                      " has no END line");
    }
    end += kEnd.size();
    const char* block = pem.data() + at;
    DWORD blockLength = static_cast<DWORD>(end - at);
    DWORD derLength = 0;
    std::string der;
    bool decoded = CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER, nullptr,
                                        &derLength, nullptr, nullptr) != 0;
    if (decoded) {
      der.resize(derLength);
      decoded = CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER,
                                     reinterpret_cast<BYTE*>(der.data()), &derLength, nullptr,
                                     nullptr) != 0;
    }
    if (!decoded || CertAddEncodedCertificateToStore(
                        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                        derLength, CERT_STORE_ADD_USE_EXISTING, nullptr) == 0) {
      DWORD code = GetLastError();
      CertCloseStore(store, 0);
      return tlsError("ca_file " + path + ": certificate " + std::to_string(count + 1) +
                          " is not a valid certificate: " + systemText(code),
                      static_cast<long>(code));
    }
    ++count;
    at = end;
  }
  if (count == 0) {
    CertCloseStore(store, 0);
    return tlsError("ca_file " + path + ": no PEM certificate in it");
  }
  return store;
}

// The address `serverName` spells, 4 or 16 bytes; empty for a DNS name.
std::string ipAddressBytes(const std::string& serverName) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, serverName.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 4);
  }
  std::string bare = serverName;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (inet_pton(AF_INET6, bare.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  return {};
}

// Whether the certificate names `address` among its IP address
// alternative names. The SSL policy matches DNS names only (Wine's always,
// older Windows versions too), so addresses are matched here.
bool certificateNamesAddress(PCCERT_CONTEXT certificate, const std::string& address) {
  PCERT_EXTENSION extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                        certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// What a chain's error status means for the collector, the worst first.
Error chainRefusal(DWORD trust) {
  if (trust == CERT_TRUST_NO_ERROR) return Error();
  if (trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return tlsError(
        "the collector's certificate is not trusted: its chain does not end in a trusted root "
        "(untrusted root)",
        static_cast<long>(CERT_E_UNTRUSTEDROOT));
  }
  if (trust & CERT_TRUST_IS_NOT_SIGNATURE_VALID) {
    return tlsError("the collector's certificate chain has a signature that is not valid",
                    static_cast<long>(TRUST_E_CERT_SIGNATURE));
  }
  if (trust & CERT_TRUST_IS_REVOKED) {
    return tlsError("the collector's certificate has been revoked",
                    static_cast<long>(CERT_E_REVOKED));
  }
  if (trust & CERT_TRUST_IS_NOT_TIME_VALID) {
    return tlsError(
        "the collector's certificate or one of its chain has expired or is not valid yet "
        "(expired)",
        static_cast<long>(CERT_E_EXPIRED));
  }
  if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
    return tlsError("the collector's certificate is not meant for a TLS server",
                    static_cast<long>(CERT_E_WRONG_USAGE));
  }
  // Revocation is not asked for, so its "unknown" answers cannot come; the
  // rest (cycles, bad extensions or constraints) is a broken chain.
  return tlsError("the collector's certificate chain is not valid (trust status " + hex(trust) +
                  ")");
}

// The trust decision for the collector's certificate, the reason in words
// when it fails. `caStore` null: the machine's trust store decides.
Error verifyPeer(PCCERT_CONTEXT peer, HCERTSTORE caStore, const std::string& serverName) {
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  // Only a certificate meant for a TLS server (or one that names no usage
  // at all) may stand for the collector: a client or code-signing
  // certificate with the right name is refused.
  char serverAuthentication[] = "1.3.6.1.5.5.7.3.1";
  LPSTR usages[] = {serverAuthentication};
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The intermediates the collector sent are in its certificate's store;
  // the ca_file's certificates join them so that the chain can reach one.
  HCERTSTORE extra = peer->hCertStore;
  HCERTSTORE collection = nullptr;
  if (caStore != nullptr) {
    collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (collection != nullptr) {
      CertAddStoreToCollection(collection, peer->hCertStore, 0, 0);
      CertAddStoreToCollection(collection, caStore, 0, 0);
      extra = collection;
    }
  }
  BOOL built =
      CertGetCertificateChain(nullptr, peer, nullptr, extra, &chainPara, 0, nullptr, &chain);
  DWORD buildCode = GetLastError();
  if (collection != nullptr) CertCloseStore(collection, 0);
  if (!built) {
    return tlsError("cannot build the collector's certificate chain: " + systemText(buildCode),
                    static_cast<long>(buildCode));
  }

  DWORD policyFlags = 0;
  if (caStore != nullptr) {
    // The chain must end in a certificate of the ca_file, whatever the
    // machine trusts; the system's verdict on the root is then beside the
    // point, the rest of its checks (dates, name, usage) still stand.
    bool endsInCa = false;
    if (chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[chain->cChain - 1];
      if (simple->cElement > 0) {
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = CertFindCertificateInStore(caStore, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, root, nullptr);
        if (found != nullptr) {
          endsInCa = true;
          CertFreeCertificateContext(found);
        }
      }
    }
    if (!endsInCa) {
      CertFreeCertificateChain(chain);
      return tlsError(
          "the collector's certificate is not trusted: its chain does not end in a certificate "
          "of the ca_file (untrusted root)",
          static_cast<long>(CERT_E_UNTRUSTEDROOT));
    }
    policyFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
  }
  // The chain's own verdict first: Wine's SSL policy lets a chain that
  // reaches no root at all pass.
  DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (caStore != nullptr) trust &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (Error refused = chainRefusal(trust)) {
    CertFreeCertificateChain(chain);
    return refused;
  }

  std::string address = ipAddressBytes(serverName);
  if (!address.empty() && !certificateNamesAddress(peer, address)) {
    CertFreeCertificateChain(chain);
    return tlsError(
        "the collector's certificate does not name the address " + serverName + " (name mismatch)",
        static_cast<long>(CERT_E_CN_NO_MATCH));
  }
  std::wstring wideName = widen(serverName);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An address was matched above; the policy checks the rest.
  ssl.pwszServerName = address.empty() ? wideName.data() : nullptr;
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.dwFlags = policyFlags;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policyStatus{};
  policyStatus.cbSize = sizeof policyStatus;
  BOOL checked =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policyStatus);
  DWORD checkCode = GetLastError();
  CertFreeCertificateChain(chain);
  if (!checked) {
    return tlsError("cannot check the collector's certificate chain: " + systemText(checkCode),
                    static_cast<long>(checkCode));
  }
  long status = policyStatus.dwError;
  switch (status) {
    case 0:
      return Error();
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return tlsError(
          "the collector's certificate is not trusted: its chain does not end in a trusted root "
          "(untrusted root)",
          status);
    case CERT_E_CN_NO_MATCH:
      return tlsError(
          "the collector's certificate does not match the name " + serverName + " (name mismatch)",
          status);
    case CERT_E_EXPIRED:
      return tlsError(
          "the collector's certificate or one of its chain has expired or is not valid yet "
          "(expired)",
          status);
    case CERT_E_REVOKED:
      return tlsError("the collector's certificate has been revoked", status);
    case CERT_E_WRONG_USAGE:
      return tlsError("the collector's certificate is not meant for a TLS server", status);
    default: {
      std::string text = systemText(static_cast<unsigned long>(status));
      return tlsError(
          "the collector's certificate is refused: " + hex(static_cast<unsigned long>(status)) +
              (text.empty() ? "" : " (" + text + ")"),
          status);
    }
  }
}

// One session. The caller does not run sendAll and receive at the same time
// (the output takes turns under its own lock); waitReadable and shutdown may
// come from any thread.
class SchannelStream final : public ByteStream {
 public:
  SchannelStream(std::shared_ptr<const TlsContext> owner, TcpSocket socket, CredHandle credentials,
                 CtxtHandle context, std::wstring serverName, std::string pendingCipher)
      : owner_(std::move(owner)),
        socket_(std::move(socket)),
        credentials_(credentials),
        context_(context),
        serverName_(std::move(serverName)),
        cipher_(std::move(pendingCipher)) {}

  ~SchannelStream() override {
    if (!shutDown_.load() && !failed_ && !peerClosed_) sendCloseNotify();
    DeleteSecurityContext(&context_);
  }

  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  Error init() {
    SECURITY_STATUS status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) {
      return tlsError("cannot read the TLS record sizes: " + statusText(status), status);
    }
    return Error();
  }

  Error sendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    if (shutDown_.load()) return Error("TLS stream is shut down", ErrorCode::kConnectionClosed);
    std::string records;
    {
      std::lock_guard lock(sspi_);
      if (failed_) return tlsError("TLS stream failed earlier");
      std::size_t recordSize = sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer;
      std::size_t count = (data.size() + sizes_.cbMaximumMessage - 1) / sizes_.cbMaximumMessage;
      records.reserve(count * recordSize);
      std::string record;
      while (!data.empty()) {
        std::size_t length = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
        record.assign(recordSize, '\0');
        std::memcpy(record.data() + sizes_.cbHeader, data.data(), length);
        SecBuffer buffers[4] = {
            {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(length), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + length},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = EncryptMessage(&context_, 0, &description, 0);
        if (status != SEC_E_OK) {
          failed_ = true;
          return tlsError("cannot encrypt a TLS record: " + statusText(status), status);
        }
        records.append(record.data(),
                       buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        data.remove_prefix(length);
      }
    }
    return socket_.sendAll(records, timeout);
  }

  Result<std::size_t> receive(char* buffer, std::size_t capacity,
                              std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(sspi_);
    for (;;) {
      if (!plain_.empty()) {
        std::size_t n = std::min(capacity, plain_.size());
        std::memcpy(buffer, plain_.data(), n);
        plain_.erase(0, n);
        return n;
      }
      if (shutDown_.load()) return Error("TLS stream is shut down", ErrorCode::kConnectionClosed);
      if (peerClosed_)
        return Error("the collector ended the TLS session", ErrorCode::kConnectionClosed);
      if (failed_) return tlsError("TLS stream failed earlier");
      if (!cipher_.empty() && !cipherIncomplete_) {
        if (Error e = decryptBuffered(deadline)) return e;
        continue;
      }
      // The lock is not held while waiting, so that waitReadable from another
      // thread answers; the wait is cut in slices so that shutdown() is
      // noticed under Wine.
      lock.unlock();
      bool readable = false;
      for (;;) {
        auto left = remaining(deadline);
        readable = socket_.waitReadable(std::min(left, kShutdownSlice));
        if (readable || shutDown_.load() || left <= kShutdownSlice) break;
      }
      lock.lock();
      if (shutDown_.load()) return Error("TLS stream is shut down", ErrorCode::kConnectionClosed);
      if (!readable) return Error("no TLS data within the time-out", ErrorCode::kTimedOut);
      char chunk[kReadChunk];
      auto got = socket_.receive(chunk, sizeof chunk, std::chrono::milliseconds{0});
      if (!got) {
        if (got.error().code() == ErrorCode::kTimedOut) continue;
        return got.error();
      }
      cipher_.append(chunk, got.value());
      cipherIncomplete_ = false;
    }
  }

  bool waitReadable(std::chrono::milliseconds timeout) const override {
    {
      std::lock_guard lock(sspi_);
      if (!plain_.empty() || peerClosed_ || failed_ || shutDown_.load()) return true;
      if (!cipher_.empty() && !cipherIncomplete_) return true;
    }
    return socket_.waitReadable(timeout);
  }

  void shutdown() override {
    shutDown_.store(true);
    socket_.shutdown();
  }

 private:
  // Decrypts the records complete in cipher_ into plain_. REQUIRES: sspi_.
  Error decryptBuffered(Clock::time_point deadline) {
    while (!cipher_.empty()) {
      const bool alertRecord = static_cast<unsigned char>(cipher_[0]) == kAlertRecord;
      const bool handshakeRecord = static_cast<unsigned char>(cipher_[0]) == kHandshakeRecord;
      SecBuffer buffers[4] = {
          {static_cast<unsigned long>(cipher_.size()), SECBUFFER_DATA, cipher_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        cipherIncomplete_ = true;
        return Error();
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
        failed_ = true;
        return tlsError("cannot decrypt a TLS record: " + statusText(status), status);
      }
      std::size_t extra = 0;
      std::size_t decrypted = 0;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          decrypted += b.cbBuffer;
        } else if (b.BufferType == SECBUFFER_EXTRA) {
          extra = b.cbBuffer;
        }
      }
      cipher_.erase(0, cipher_.size() - extra);
      // Windows answers a close_notify with SEC_I_CONTEXT_EXPIRED; Wine's
      // SChannel with SEC_E_OK and no data, which only the record's type (an
      // alert that was not fatal, readable in TLS 1.2) tells apart.
      if (status == SEC_I_CONTEXT_EXPIRED ||
          (status == SEC_E_OK && alertRecord && decrypted == 0)) {
        // close_notify: what follows it, if anything, is not ours to read.
        peerClosed_ = true;
        cipher_.clear();
        return Error();
      }
      if (status == SEC_I_RENEGOTIATE) {
        // Before TLS 1.3 a handshake record after the handshake is the
        // collector starting a renegotiation: a new handshake whose
        // certificate nothing here would check again. It is refused, as the
        // other platform's TLS refuses it.
        if (handshakeRecord) {
          failed_ = true;
          return tlsError("the collector asked to renegotiate the TLS session, which is refused",
                          status);
        }
        // In TLS 1.3 every record shows as application data; a handshake
        // message there (a session ticket or key update) goes back through
        // the context.
        if (Error e = continueHandshake(deadline)) {
          failed_ = true;
          return e;
        }
      }
    }
    return Error();
  }

  // Feeds cipher_ to the context until it is back to carrying data.
  // REQUIRES: sspi_.
  Error continueHandshake(Clock::time_point deadline) {
    for (;;) {
      SecBuffer in[2] = {
          {static_cast<unsigned long>(cipher_.size()), SECBUFFER_TOKEN,
           cipher_.empty() ? nullptr : cipher_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, out};
      unsigned long attributes = 0;
      SECURITY_STATUS status = InitializeSecurityContextW(
          &credentials_, &context_, serverName_.data(), kContextRequest, 0, 0, &inDescription, 0,
          nullptr, &outDescription, &attributes, nullptr);
      std::string token;
      if (out[0].pvBuffer != nullptr) {
        token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        FreeContextBuffer(out[0].pvBuffer);
      }
      if (!token.empty()) {
        if (Error e = socket_.sendAll(token, remaining(deadline))) return e;
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (Error e = readMore(deadline)) return e;
        continue;
      }
      if (FAILED(status)) {
        return tlsError("TLS renegotiation failed: " + statusText(status), status);
      }
      if (in[1].BufferType == SECBUFFER_EXTRA) {
        cipher_.erase(0, cipher_.size() - in[1].cbBuffer);
      } else {
        cipher_.clear();
      }
      if (status == SEC_E_OK) return Error();
      if (cipher_.empty()) {
        if (Error e = readMore(deadline)) return e;
      }
    }
  }

  Error readMore(Clock::time_point deadline) {
    char chunk[kReadChunk];
    auto got = socket_.receive(chunk, sizeof chunk, remaining(deadline));
    if (!got) return got.error();
    cipher_.append(chunk, got.value());
    return Error();
  }

  // Tells the collector the session ends, so that it can tell an end from a
  // cut. Best effort: the connection is going away either way.
  void sendCloseNotify() {
    std::lock_guard lock(sspi_);
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&context_, &controlDescription) != SEC_E_OK) return;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials_, &context_, serverName_.data(), kContextRequest, 0,
                                   0, nullptr, 0, nullptr, &outDescription, &attributes, nullptr);
    if (out[0].pvBuffer != nullptr) {
      if (!FAILED(status) && out[0].cbBuffer > 0) {
        std::string_view alert(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        (void)socket_.sendAll(alert, std::chrono::milliseconds{200});
      }
      FreeContextBuffer(out[0].pvBuffer);
    }
  }

  // The context owns the credentials this session goes on using.
  std::shared_ptr<const TlsContext> owner_;
  TcpSocket socket_;
  CredHandle credentials_;
  CtxtHandle context_;
  std::wstring serverName_;
  SecPkgContext_StreamSizes sizes_{};

  mutable std::mutex sspi_;        // the context, the buffers and the flags below
  std::string cipher_;             // received, not yet decrypted
  bool cipherIncomplete_ = false;  // cipher_ holds only part of a record
  std::string plain_;              // decrypted, not yet handed out
  bool peerClosed_ = false;
  bool failed_ = false;
  std::atomic<bool> shutDown_{false};
};

class SchannelContext final : public TlsContext,
                              public std::enable_shared_from_this<SchannelContext> {
 public:
  SchannelContext(CredHandle credentials, HCERTSTORE caStore, bool verify,
                  TlsSettings::MinVersion minVersion)
      : credentials_(credentials), caStore_(caStore), verify_(verify), minVersion_(minVersion) {}

  ~SchannelContext() override {
    FreeCredentialsHandle(&credentials_);
    if (caStore_ != nullptr) CertCloseStore(caStore_, 0);
  }

  SchannelContext(const SchannelContext&) = delete;
  SchannelContext& operator=(const SchannelContext&) = delete;

  Result<std::unique_ptr<ByteStream>> connect(TcpSocket socket, const std::string& serverName,
                                              std::chrono::milliseconds timeout) override;

 private:
  CredHandle credentials_;
  HCERTSTORE caStore_;
  bool verify_;
  TlsSettings::MinVersion minVersion_;
};

Result<std::unique_ptr<ByteStream>> SchannelContext::connect(TcpSocket socket,
                                                             const std::string& serverName,
                                                             std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::wstring wideName = widen(serverName);
  CtxtHandle context{};
  bool haveContext = false;
  auto fail = [&](Error e) -> Result<std::unique_ptr<ByteStream>> {
    if (haveContext) DeleteSecurityContext(&context);
    return e;
  };

  std::string incoming;
  bool needInput = false;
  for (;;) {
    if (needInput) {
      char chunk[kReadChunk];
      auto got = socket.receive(chunk, sizeof chunk, remaining(deadline));
      if (!got) {
        Error e = got.error();
        if (e.code() == ErrorCode::kTimedOut) {
          return fail(
              Error("TLS handshake with " + serverName + " timed out", ErrorCode::kTimedOut));
        }
        if (e.code() == ErrorCode::kConnectionClosed || e.code() == ErrorCode::kConnectionReset) {
          return fail(Error("TLS handshake with " + serverName +
                                ": the collector ended the connection (" + e.message() + ")",
                            e.code(), e.systemCode()));
        }
        return fail(e);
      }
      incoming.append(chunk, got.value());
    }
    SecBuffer in[2] = {
        {static_cast<unsigned long>(incoming.size()), SECBUFFER_TOKEN,
         incoming.empty() ? nullptr : incoming.data()},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
    SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outDescription{SECBUFFER_VERSION, 2, out};
    unsigned long attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, haveContext ? &context : nullptr, wideName.data(), kContextRequest, 0, 0,
        haveContext ? &inDescription : nullptr, 0, haveContext ? nullptr : &context,
        &outDescription, &attributes, nullptr);
    if (!haveContext && !FAILED(status)) haveContext = true;
    std::string token;
    for (SecBuffer& b : out) {
      if (b.pvBuffer == nullptr) continue;
      if (b.BufferType == SECBUFFER_TOKEN) {
        token.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      }
      FreeContextBuffer(b.pvBuffer);
    }
    // A failed step may still leave an alert for the collector to read.
    if (!token.empty()) {
      Error sent = socket.sendAll(token, remaining(deadline));
      if (sent && !FAILED(status)) return fail(sent);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = true;
      continue;
    }
    if (FAILED(status)) {
      return fail(
          tlsError("TLS handshake with " + serverName + " failed: " + statusText(status), status));
    }
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      incoming.erase(0, incoming.size() - in[1].cbBuffer);
    } else {
      incoming.clear();
    }
    if (status == SEC_E_OK) break;
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The collector asked for a client certificate and there is none: go
      // on without one, and let the collector decide.
      needInput = false;
      continue;
    }
    if (status != SEC_I_CONTINUE_NEEDED) {
      return fail(
          tlsError("TLS handshake with " + serverName + " failed: " + statusText(status), status));
    }
    needInput = incoming.empty();
  }

  // The credentials already leave older versions out; Wine's SChannel takes
  // such credentials and negotiates TLS 1.2 anyway, so the outcome is
  // checked as well.
  if (minVersion_ == TlsSettings::MinVersion::k1_3) {
    SecPkgContext_ConnectionInfo info{};
    SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info);
    if (status != SEC_E_OK) {
      return fail(tlsError("TLS handshake with " + serverName +
                               ": cannot read the protocol version: " + statusText(status),
                           status));
    }
    if ((info.dwProtocol & SP_PROT_TLS1_3) == 0) {
      return fail(tlsError("TLS handshake with " + serverName +
                           ": the collector offers no TLS 1.3, the minimum version set (protocol " +
                           hex(info.dwProtocol) + ")"));
    }
  }

  if (verify_) {
    PCCERT_CONTEXT peer = nullptr;
    SECURITY_STATUS status =
        QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
    if (status != SEC_E_OK || peer == nullptr) {
      return fail(tlsError("TLS handshake with " + serverName +
                               ": no certificate from the collector: " + statusText(status),
                           status));
    }
    Error refused = verifyPeer(peer, caStore_, serverName);
    CertFreeCertificateContext(peer);
    if (refused) {
      return fail(Error("TLS handshake with " + serverName + ": " + refused.message(),
                        refused.code(), refused.systemCode()));
    }
  }

  auto stream =
      std::make_unique<SchannelStream>(shared_from_this(), std::move(socket), credentials_, context,
                                       std::move(wideName), std::move(incoming));
  haveContext = false;  // the stream owns it now
  if (Error e = stream->init()) return e;
  return std::unique_ptr<ByteStream>(std::move(stream));
}

// SCH_CREDENTIALS (Windows 10 1809 and later) is the only way to TLS 1.3;
// older systems, and Wine, take the older SCHANNEL_CRED.
SECURITY_STATUS acquireCredentials(TlsSettings::MinVersion minVersion, CredHandle* credentials) {
  const DWORD flags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  const bool only13 = minVersion == TlsSettings::MinVersion::k1_3;
  TimeStamp expiry;

  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT |
                                      SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT |
                                      (only13 ? SP_PROT_TLS1_2_CLIENT : 0);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = flags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &parameters;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &modern, nullptr, nullptr, credentials, &expiry);
  if (status == SEC_E_OK) return status;

  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  legacy.grbitEnabledProtocols =
      only13 ? SP_PROT_TLS1_3_CLIENT : (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                   SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                   credentials, &expiry);
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings& settings) {
  if (settings.certFile.empty() != settings.keyFile.empty()) {
    return tlsError("a client certificate needs both cert_file and key_file");
  }
  // SChannel takes a private key only from a key container; a PEM key would
  // have to be imported into one first.
  if (!settings.certFile.empty()) {
    return tlsError("client certificates from PEM files are not supported on Windows yet");
  }
  HCERTSTORE caStore = nullptr;
  if (!settings.caFile.empty()) {
    auto loaded = loadCaStore(settings.caFile);
    if (!loaded) return loaded.error();
    caStore = loaded.value();
  }
  CredHandle credentials{};
  SECURITY_STATUS status = acquireCredentials(settings.minVersion, &credentials);
  if (status != SEC_E_OK) {
    if (caStore != nullptr) CertCloseStore(caStore, 0);
    return tlsError("cannot set up TLS credentials: " + statusText(status), status);
  }
  return std::shared_ptr<TlsContext>(std::make_shared<SchannelContext>(
      credentials, caStore, settings.verify, settings.minVersion));
}

}  // namespace pelto::platform
