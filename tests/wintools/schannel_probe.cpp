// schannel_probe: finds out whether the system's own TLS (the Schannel security package)
// can serve one TLS connection: the server side of a handshake, one request decrypted, one
// line encrypted back, and the close_notify. A probe for the Windows TLS backend, run under
// Wine by schannel_probe.sh; nothing of the server uses it.
//
// Each step prints one line on standard output, "ok" or the SECURITY_STATUS (or Win32 error)
// in hex, so that the log says exactly how far the system went:
//   1. the certificate and its private key: a PKCS#12 file imported with PFXImportCertStore
//      (--pfx), or a PEM certificate and PEM RSA key imported by hand (--pem): the key through
//      CryptImportKey into a named container of the RSA/AES provider, bound to the
//      certificate by its CERT_KEY_PROV_INFO_PROP_ID (the way a backend loading the server's
//      PEM pair would go);
//   2. the server's credentials: AcquireCredentialsHandle of UNISP_NAME with SCHANNEL_CRED
//      (or SCH_CREDENTIALS with --sch-credentials), TLS 1.2 and 1.3 enabled;
//   3. a listening socket on 127.0.0.1, port 0 (the system picks; "port N" says which);
//   4. one connection: AcceptSecurityContext rounds (bounded) over a blocking socket with
//      receive and send timeouts, "ALPN" offered as http/1.1 when --alpn is given;
//   5. the connection's protocol and cipher (SECPKG_ATTR_CONNECTION_INFO, and the suite's
//      name by SECPKG_ATTR_CIPHER_INFO when the system has it), the ALPN result;
//   6. DecryptMessage until the request's empty line, EncryptMessage of one answer;
//   7. ApplyControlToken(SCHANNEL_SHUTDOWN) and the last AcceptSecurityContext (the alert).
// The last line is "result: ok" or "result: failed at STEP"; exit status 0, 1, or 2 for a
// wrong command line.
//   schannel_probe --pfx FILE PASSWORD [--sch-credentials] [--alpn] [--tls12|--tls13]
//   schannel_probe --pem CERT KEY [--sch-credentials] [--alpn] [--tls12|--tls13]
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS are declared only with this (they need UNICODE_STRING).
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>
//
#include <winternl.h>
//
#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsage = 2;
// Bounds: the rounds of a handshake, the wait for the client, for each receive and send,
// the request's bytes.
constexpr int kMaxHandshakeRounds = 16;
constexpr int kAcceptWaitSeconds = 30;
constexpr DWORD kSocketTimeoutMs = 10000;
constexpr size_t kReceiveRoom = 64 * 1024;
constexpr size_t kMaxRequestBytes = 16 * 1024;
constexpr int kMaxDecryptRounds = 64;
constexpr const wchar_t* kContainerName = L"olbrek-schannel-probe";
constexpr const char* kAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
    "hello over schannel\r\n";

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(const char* step) {
  Say("result: failed at %s", step);
  return 1;
}

const char* StatusName(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_OK:
      return "SEC_E_OK";
    case SEC_I_CONTINUE_NEEDED:
      return "SEC_I_CONTINUE_NEEDED";
    case SEC_E_INCOMPLETE_MESSAGE:
      return "SEC_E_INCOMPLETE_MESSAGE";
    case SEC_I_CONTEXT_EXPIRED:
      return "SEC_I_CONTEXT_EXPIRED";
    case SEC_I_RENEGOTIATE:
      return "SEC_I_RENEGOTIATE";
    case SEC_E_INVALID_TOKEN:
      return "SEC_E_INVALID_TOKEN";
    case SEC_E_INTERNAL_ERROR:
      return "SEC_E_INTERNAL_ERROR";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "SEC_E_UNSUPPORTED_FUNCTION";
    case SEC_E_NO_CREDENTIALS:
      return "SEC_E_NO_CREDENTIALS";
    case SEC_E_UNKNOWN_CREDENTIALS:
      return "SEC_E_UNKNOWN_CREDENTIALS";
    case SEC_E_ALGORITHM_MISMATCH:
      return "SEC_E_ALGORITHM_MISMATCH";
    case SEC_E_INVALID_HANDLE:
      return "SEC_E_INVALID_HANDLE";
    case SEC_E_INVALID_PARAMETER:
      return "SEC_E_INVALID_PARAMETER";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "SEC_E_INSUFFICIENT_MEMORY";
    case SEC_E_SECPKG_NOT_FOUND:
      return "SEC_E_SECPKG_NOT_FOUND";
    case SEC_E_NOT_OWNER:
      return "SEC_E_NOT_OWNER";
    case SEC_E_DECRYPT_FAILURE:
      return "SEC_E_DECRYPT_FAILURE";
    case SEC_E_MESSAGE_ALTERED:
      return "SEC_E_MESSAGE_ALTERED";
    case SEC_E_BUFFER_TOO_SMALL:
      return "SEC_E_BUFFER_TOO_SMALL";
    case SEC_E_CERT_UNKNOWN:
      return "SEC_E_CERT_UNKNOWN";
    case SEC_E_ILLEGAL_MESSAGE:
      return "SEC_E_ILLEGAL_MESSAGE";
    case SEC_E_UNTRUSTED_ROOT:
      return "SEC_E_UNTRUSTED_ROOT";
    case SEC_I_INCOMPLETE_CREDENTIALS:
      return "SEC_I_INCOMPLETE_CREDENTIALS";
    default:
      return "";
  }
}

void SayStatus(const char* what, SECURITY_STATUS status) {
  Say("%s: 0x%08lx %s", what, static_cast<unsigned long>(status), StatusName(status));
}

void SayError(const char* what) {
  Say("%s: failed, error 0x%08lx", what, static_cast<unsigned long>(GetLastError()));
}

std::string ReadFile(const char* path) {
  std::string bytes;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

std::wstring Widen(const char* text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

// Decodes PEM (any one block) to DER.
std::vector<BYTE> PemToDer(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr))
    return {};
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

void SayKeyProvider(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    SayError("key provider info");
    return;
  }
  std::vector<BYTE> room(size);
  if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, room.data(),
                                         &size)) {
    SayError("key provider info");
    return;
  }
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(room.data());
  Say("key: provider \"%ls\" type %lu, spec %lu", info->pwszProvName ? info->pwszProvName : L"",
      static_cast<unsigned long>(info->dwProvType), static_cast<unsigned long>(info->dwKeySpec));
}

// The PKCS#12 way: the whole pair in one file, the key to a provider of the system's choice.
PCCERT_CONTEXT ImportPfx(const char* path, const char* password, HCERTSTORE* store) {
  std::string bytes = ReadFile(path);
  if (bytes.empty()) {
    Say("pfx: cannot read %s", path);
    return nullptr;
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  std::wstring widePassword = Widen(password);
  *store = PFXImportCertStore(&blob, widePassword.c_str(), CRYPT_EXPORTABLE | CRYPT_USER_KEYSET);
  if (*store == nullptr) {
    SayError("PFXImportCertStore");
    return nullptr;
  }
  Say("PFXImportCertStore: ok");
  PCCERT_CONTEXT certificate = nullptr;
  // The first certificate that has a key (a chain's others have none).
  while ((certificate = CertEnumCertificatesInStore(*store, certificate)) != nullptr) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
      return CertDuplicateCertificateContext(certificate);
  }
  Say("pfx: no certificate with a private key in %s", path);
  return nullptr;
}

// The PEM way: the certificate into a memory store, the RSA key (PKCS#1 or PKCS#8) imported
// into a named container and bound to the certificate.
PCCERT_CONTEXT ImportPem(const char* certificatePath, const char* keyPath, HCERTSTORE* store) {
  std::vector<BYTE> certificateDer = PemToDer(ReadFile(certificatePath));
  std::string keyPem = ReadFile(keyPath);
  std::vector<BYTE> keyDer = PemToDer(keyPem);
  if (certificateDer.empty() || keyDer.empty()) {
    Say("pem: cannot read or decode %s or %s", certificatePath, keyPath);
    return nullptr;
  }
  // PKCS#8 holds the PKCS#1 key in its PrivateKey octets.
  std::vector<BYTE> rsaDer = keyDer;
  if (keyPem.find("-----BEGIN PRIVATE KEY-----") != std::string::npos) {
    CRYPT_PRIVATE_KEY_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_PRIVATE_KEY_INFO,
                             keyDer.data(), static_cast<DWORD>(keyDer.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
      SayError("CryptDecodeObjectEx(PKCS_PRIVATE_KEY_INFO)");
      return nullptr;
    }
    Say("key: PKCS#8, algorithm %s", info->Algorithm.pszObjId);
    rsaDer.assign(info->PrivateKey.pbData, info->PrivateKey.pbData + info->PrivateKey.cbData);
    LocalFree(info);
  }
  BYTE* keyBlob = nullptr;
  DWORD keyBlobSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY,
                           rsaDer.data(), static_cast<DWORD>(rsaDer.size()),
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &keyBlob, &keyBlobSize)) {
    SayError("CryptDecodeObjectEx(PKCS_RSA_PRIVATE_KEY)");
    return nullptr;
  }
  // A fresh container: an old one of a killed run is removed first.
  HCRYPTPROV provider = 0;
  CryptAcquireContextW(&provider, kContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                       CRYPT_DELETEKEYSET);
  provider = 0;
  if (!CryptAcquireContextW(&provider, kContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                            CRYPT_NEWKEYSET)) {
    SayError("CryptAcquireContext(CRYPT_NEWKEYSET)");
    LocalFree(keyBlob);
    return nullptr;
  }
  HCRYPTKEY key = 0;
  // The blob says CALG_RSA_KEYX: the key is the container's AT_KEYEXCHANGE key.
  BOOL imported = CryptImportKey(provider, keyBlob, keyBlobSize, 0, 0, &key);
  LocalFree(keyBlob);
  if (!imported) {
    SayError("CryptImportKey");
    CryptReleaseContext(provider, 0);
    return nullptr;
  }
  Say("CryptImportKey: ok");
  CryptDestroyKey(key);
  CryptReleaseContext(provider, 0);

  *store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT certificate = nullptr;
  if (*store == nullptr ||
      !CertAddEncodedCertificateToStore(*store, X509_ASN_ENCODING, certificateDer.data(),
                                        static_cast<DWORD>(certificateDer.size()),
                                        CERT_STORE_ADD_ALWAYS, &certificate)) {
    SayError("CertAddEncodedCertificateToStore");
    return nullptr;
  }
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = const_cast<wchar_t*>(kContainerName);
  info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
  info.dwProvType = PROV_RSA_AES;
  info.dwKeySpec = AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    SayError("CertSetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)");
    CertFreeCertificateContext(certificate);
    return nullptr;
  }
  Say("certificate bound to its key: ok");
  return certificate;
}

void RemovePemContainer() {
  HCRYPTPROV provider = 0;
  CryptAcquireContextW(&provider, kContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                       CRYPT_DELETEKEYSET);
}

SECURITY_STATUS AcquireServerCredentials(PCCERT_CONTEXT certificate, bool schCredentials,
                                         DWORD protocols, CredHandle* credentials) {
  TimeStamp expiry;
  if (schCredentials) {
    // The newer form: protocols are given as those to leave out.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~protocols;
    SCH_CREDENTIALS credential{};
    credential.dwVersion = SCH_CREDENTIALS_VERSION;
    credential.cCreds = 1;
    credential.paCred = &certificate;
    credential.dwFlags = SCH_USE_STRONG_CRYPTO;
    credential.cTlsParameters = 1;
    credential.pTlsParameters = &parameters;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                     SECPKG_CRED_INBOUND, nullptr, &credential, nullptr, nullptr,
                                     credentials, &expiry);
  }
  SCHANNEL_CRED credential{};
  credential.dwVersion = SCHANNEL_CRED_VERSION;
  credential.cCreds = 1;
  credential.paCred = &certificate;
  credential.grbitEnabledProtocols = protocols;
  credential.dwFlags = SCH_USE_STRONG_CRYPTO;
  return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                   nullptr, &credential, nullptr, nullptr, credentials, &expiry);
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
SOCKET Listen(int* port) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

SOCKET AcceptOne(SOCKET listener) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener, &readable);
  timeval wait{kAcceptWaitSeconds, 0};
  if (select(0, &readable, nullptr, nullptr, &wait) != 1) return INVALID_SOCKET;
  SOCKET client = accept(listener, nullptr, nullptr);
  if (client == INVALID_SOCKET) return client;
  DWORD timeout = kSocketTimeoutMs;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof timeout);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof timeout);
  return client;
}

bool SendAll(SOCKET socket, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    int sent = send(socket, bytes, static_cast<int>(length), 0);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Appends what the socket has to `buffer` (at most its free room); false at the end or error.
bool ReceiveMore(SOCKET socket, std::vector<char>* buffer, size_t* filled) {
  if (*filled >= buffer->size()) return false;
  int got = recv(socket, buffer->data() + *filled, static_cast<int>(buffer->size() - *filled), 0);
  if (got <= 0) {
    Say("recv: %s", got == 0 ? "the peer closed" : "error or timeout");
    return false;
  }
  *filled += static_cast<size_t>(got);
  return true;
}

// Keeps the bytes past what the last call consumed (a SECBUFFER_EXTRA), at the front.
void KeepExtra(const SecBuffer& extra, std::vector<char>* buffer, size_t* filled) {
  if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= *filled) {
    std::memmove(buffer->data(), buffer->data() + (*filled - extra.cbBuffer), extra.cbBuffer);
    *filled = extra.cbBuffer;
  } else {
    *filled = 0;
  }
}

constexpr ULONG kContextRequest = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT |
                                  ASC_REQ_CONFIDENTIALITY | ASC_REQ_EXTENDED_ERROR |
                                  ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

// The ALPN list a server hands AcceptSecurityContext: the protocols it can speak.
std::vector<unsigned char> AlpnBuffer() {
  const char name[] = "http/1.1";
  const unsigned char nameLength = sizeof name - 1;
  std::vector<unsigned char> list;
  list.push_back(nameLength);
  list.insert(list.end(), name, name + nameLength);
  SEC_APPLICATION_PROTOCOL_LIST header{};
  header.ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
  header.ProtocolListSize = static_cast<unsigned short>(list.size());
  const size_t prefix = offsetof(SEC_APPLICATION_PROTOCOL_LIST, ProtocolList);
  std::vector<unsigned char> bytes(sizeof(unsigned long) + prefix + list.size());
  unsigned long total = static_cast<unsigned long>(prefix + list.size());
  std::memcpy(bytes.data(), &total, sizeof total);
  std::memcpy(bytes.data() + sizeof total, &header, prefix);
  std::memcpy(bytes.data() + sizeof total + prefix, list.data(), list.size());
  return bytes;
}

// The handshake's rounds. Leaves the bytes read past its end in `buffer`.
bool Handshake(CredHandle* credentials, SOCKET client, bool alpn, CtxtHandle* context,
               std::vector<char>* buffer, size_t* filled) {
  bool haveContext = false;
  std::vector<unsigned char> alpnList = AlpnBuffer();
  for (int round = 1; round <= kMaxHandshakeRounds; ++round) {
    if (*filled == 0 && !ReceiveMore(client, buffer, filled)) return false;
    SecBuffer in[3] = {};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = buffer->data();
    in[0].cbBuffer = static_cast<ULONG>(*filled);
    in[1].BufferType = SECBUFFER_EMPTY;
    ULONG inCount = 2;
    if (alpn) {
      in[2].BufferType = SECBUFFER_APPLICATION_PROTOCOLS;
      in[2].pvBuffer = alpnList.data();
      in[2].cbBuffer = static_cast<ULONG>(alpnList.size());
      inCount = 3;
    }
    SecBufferDesc inDesc{SECBUFFER_VERSION, inCount, in};
    SecBuffer out[2] = {};
    out[0].BufferType = SECBUFFER_TOKEN;
    out[1].BufferType = SECBUFFER_ALERT;
    SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status =
        AcceptSecurityContext(credentials, haveContext ? context : nullptr, &inDesc,
                              kContextRequest, 0, context, &outDesc, &attributes, &expiry);
    char what[96];
    std::snprintf(what, sizeof what, "AcceptSecurityContext round %d (%lu bytes in, %lu out)",
                  round, static_cast<unsigned long>(*filled),
                  static_cast<unsigned long>(out[0].cbBuffer));
    SayStatus(what, status);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) haveContext = true;
    // A token (or, failing, an alert) goes to the client whatever the status.
    for (SecBuffer& token : out) {
      if (token.pvBuffer != nullptr && token.cbBuffer > 0) {
        if (!SendAll(client, token.pvBuffer, token.cbBuffer)) Say("send of a token: failed");
      }
      if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!ReceiveMore(client, buffer, filled)) return false;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
    KeepExtra(in[1], buffer, filled);
    if (status == SEC_E_OK) return true;
  }
  Say("handshake: more than %d rounds", kMaxHandshakeRounds);
  return false;
}

const char* ProtocolName(DWORD protocol) {
  switch (protocol) {
    case SP_PROT_TLS1_3_SERVER:
      return "TLSv1.3";
    case SP_PROT_TLS1_2_SERVER:
      return "TLSv1.2";
    case SP_PROT_TLS1_1_SERVER:
      return "TLSv1.1";
    case SP_PROT_TLS1_0_SERVER:
      return "TLSv1.0";
    default:
      return "other";
  }
}

void SayConnection(CtxtHandle* context, bool alpn) {
  SecPkgContext_ConnectionInfo info{};
  SECURITY_STATUS status = QueryContextAttributesW(context, SECPKG_ATTR_CONNECTION_INFO, &info);
  if (status != SEC_E_OK) {
    SayStatus("SECPKG_ATTR_CONNECTION_INFO", status);
  } else {
    Say("connection: protocol %s (0x%lx), cipher alg 0x%x strength %lu, hash alg 0x%x, "
        "exchange alg 0x%x",
        ProtocolName(info.dwProtocol), static_cast<unsigned long>(info.dwProtocol), info.aiCipher,
        static_cast<unsigned long>(info.dwCipherStrength), info.aiHash, info.aiExch);
  }
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  status = QueryContextAttributesW(context, SECPKG_ATTR_CIPHER_INFO, &cipher);
  if (status != SEC_E_OK) {
    SayStatus("SECPKG_ATTR_CIPHER_INFO", status);
  } else {
    Say("cipher suite: %ls (0x%04lx)", cipher.szCipherSuite,
        static_cast<unsigned long>(cipher.dwCipherSuite));
  }
  if (!alpn) return;
  SecPkgContext_ApplicationProtocol chosen{};
  status = QueryContextAttributesW(context, SECPKG_ATTR_APPLICATION_PROTOCOL, &chosen);
  if (status != SEC_E_OK) {
    SayStatus("SECPKG_ATTR_APPLICATION_PROTOCOL", status);
  } else if (chosen.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success) {
    Say("alpn: \"%.*s\"", chosen.ProtocolIdSize, reinterpret_cast<const char*>(chosen.ProtocolId));
  } else {
    Say("alpn: none (status %d)", static_cast<int>(chosen.ProtoNegoStatus));
  }
}

// Decrypts records until the request's empty line has come. False when it did not.
bool ReadRequest(CtxtHandle* context, SOCKET client, std::vector<char>* buffer, size_t* filled) {
  std::string request;
  for (int round = 1; round <= kMaxDecryptRounds; ++round) {
    if (*filled == 0 && !ReceiveMore(client, buffer, filled)) return false;
    SecBuffer parts[4] = {};
    parts[0].BufferType = SECBUFFER_DATA;
    parts[0].pvBuffer = buffer->data();
    parts[0].cbBuffer = static_cast<ULONG>(*filled);
    for (int i = 1; i < 4; ++i) parts[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    SECURITY_STATUS status = DecryptMessage(context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!ReceiveMore(client, buffer, filled)) return false;
      continue;
    }
    char what[64];
    std::snprintf(what, sizeof what, "DecryptMessage (%lu bytes in)",
                  static_cast<unsigned long>(*filled));
    SayStatus(what, status);
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return false;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& part : parts) {
      if (part.BufferType == SECBUFFER_DATA && part.cbBuffer > 0)
        request.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
      if (part.BufferType == SECBUFFER_EXTRA) extra = &part;
    }
    if (status == SEC_I_RENEGOTIATE) {
      // TLS 1.3 sends handshake messages after the handshake; the system wants them back
      // through AcceptSecurityContext. The probe says so and stops there.
      Say("DecryptMessage wants a handshake message passed on (post-handshake message)");
      return false;
    }
    if (extra != nullptr) {
      SecBuffer kept = *extra;
      KeepExtra(kept, buffer, filled);
    } else {
      *filled = 0;
    }
    if (request.size() > kMaxRequestBytes) return false;
    size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) end = request.find("\n\n");
    if (end != std::string::npos) {
      size_t line = request.find_first_of("\r\n");
      Say("request: %lu bytes, first line \"%s\"", static_cast<unsigned long>(request.size()),
          request.substr(0, line).c_str());
      return true;
    }
  }
  return false;
}

bool WriteAnswer(CtxtHandle* context, SOCKET client) {
  SecPkgContext_StreamSizes sizes{};
  SECURITY_STATUS status = QueryContextAttributesW(context, SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != SEC_E_OK) {
    SayStatus("SECPKG_ATTR_STREAM_SIZES", status);
    return false;
  }
  Say("stream sizes: header %lu, trailer %lu, largest message %lu",
      static_cast<unsigned long>(sizes.cbHeader), static_cast<unsigned long>(sizes.cbTrailer),
      static_cast<unsigned long>(sizes.cbMaximumMessage));
  size_t length = std::strlen(kAnswer);
  std::vector<char> record(sizes.cbHeader + length + sizes.cbTrailer);
  std::memcpy(record.data() + sizes.cbHeader, kAnswer, length);
  SecBuffer parts[4] = {};
  parts[0].BufferType = SECBUFFER_STREAM_HEADER;
  parts[0].pvBuffer = record.data();
  parts[0].cbBuffer = sizes.cbHeader;
  parts[1].BufferType = SECBUFFER_DATA;
  parts[1].pvBuffer = record.data() + sizes.cbHeader;
  parts[1].cbBuffer = static_cast<ULONG>(length);
  parts[2].BufferType = SECBUFFER_STREAM_TRAILER;
  parts[2].pvBuffer = record.data() + sizes.cbHeader + length;
  parts[2].cbBuffer = sizes.cbTrailer;
  parts[3].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
  status = EncryptMessage(context, 0, &desc, 0);
  SayStatus("EncryptMessage", status);
  if (status != SEC_E_OK) return false;
  // The trailer may come out shorter than its room: the record is the three parts in a row.
  size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
  if (!SendAll(client, record.data(), total)) {
    Say("send of the answer: failed");
    return false;
  }
  Say("answer: %lu bytes of record sent", static_cast<unsigned long>(total));
  return true;
}

bool Shutdown(CredHandle* credentials, CtxtHandle* context, SOCKET client) {
  DWORD kind = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  SECURITY_STATUS status = ApplyControlToken(context, &controlDesc);
  SayStatus("ApplyControlToken(SCHANNEL_SHUTDOWN)", status);
  if (status != SEC_E_OK) return false;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  TimeStamp expiry;
  status = AcceptSecurityContext(credentials, context, nullptr, kContextRequest, 0, nullptr,
                                 &outDesc, &attributes, &expiry);
  char what[80];
  std::snprintf(what, sizeof what, "AcceptSecurityContext for close_notify (%lu bytes out)",
                static_cast<unsigned long>(out.cbBuffer));
  SayStatus(what, status);
  bool sent = false;
  if (out.pvBuffer != nullptr) {
    sent = out.cbBuffer > 0 && SendAll(client, out.pvBuffer, out.cbBuffer);
    FreeContextBuffer(out.pvBuffer);
  }
  return (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) && sent;
}

int Usage() {
  std::fprintf(stderr,
               "usage: schannel_probe --pfx FILE PASSWORD | --pem CERT KEY\n"
               "                      [--sch-credentials] [--alpn] [--tls12|--tls13]\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string mode = argv[1];
  if (mode != "--pfx" && mode != "--pem") return Usage();
  bool schCredentials = false;
  bool alpn = false;
  DWORD protocols = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--sch-credentials") {
      schCredentials = true;
    } else if (option == "--alpn") {
      alpn = true;
    } else if (option == "--tls12") {
      protocols = SP_PROT_TLS1_2_SERVER;
    } else if (option == "--tls13") {
      protocols = SP_PROT_TLS1_3_SERVER;
    } else {
      return Usage();
    }
  }

  HCERTSTORE store = nullptr;
  PCCERT_CONTEXT certificate =
      mode == "--pfx" ? ImportPfx(argv[2], argv[3], &store) : ImportPem(argv[2], argv[3], &store);
  if (certificate == nullptr) return Fail("certificate");
  SayKeyProvider(certificate);

  CredHandle credentials;
  SECURITY_STATUS status =
      AcquireServerCredentials(certificate, schCredentials, protocols, &credentials);
  SayStatus(schCredentials ? "AcquireCredentialsHandle(SCH_CREDENTIALS)"
                           : "AcquireCredentialsHandle(SCHANNEL_CRED)",
            status);
  if (status != SEC_E_OK) return Fail("credentials");

  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return Fail("winsock");
  int port = 0;
  SOCKET listener = Listen(&port);
  if (listener == INVALID_SOCKET) return Fail("listen");
  Say("port %d", port);
  SOCKET client = AcceptOne(listener);
  closesocket(listener);
  if (client == INVALID_SOCKET) return Fail("accept");

  std::vector<char> buffer(kReceiveRoom);
  size_t filled = 0;
  CtxtHandle context;
  const char* failedAt = nullptr;
  if (!Handshake(&credentials, client, alpn, &context, &buffer, &filled)) {
    failedAt = "handshake";
  } else {
    Say("handshake: ok");
    SayConnection(&context, alpn);
    if (!ReadRequest(&context, client, &buffer, &filled)) {
      failedAt = "decrypt";
    } else if (!WriteAnswer(&context, client)) {
      failedAt = "encrypt";
    } else if (!Shutdown(&credentials, &context, client)) {
      failedAt = "shutdown";
    }
    DeleteSecurityContext(&context);
  }
  closesocket(client);
  FreeCredentialsHandle(&credentials);
  CertFreeCertificateContext(certificate);
  CertCloseStore(store, 0);
  if (mode == "--pem") RemovePemContainer();
  WSACleanup();
  if (failedAt != nullptr) return Fail(failedAt);
  Say("result: ok");
  return 0;
}
