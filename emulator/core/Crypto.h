// Keys, certificates and pair records (OpenSSL). PEM texts are kept as strings.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace emu {

struct KeyPair
{
    std::string privatePem; // PKCS#1 "RSA PRIVATE KEY"
    std::string publicPem;  // PKCS#1 "RSA PUBLIC KEY"
};

// A new 2048-bit RSA key.
KeyPair GenerateRsaKey();

// The certificates of one pairing, made the way a host makes them: a self-signed root, a host certificate
// and a device certificate for the device's public key, both signed by the root.
struct PairingMaterial
{
    std::string rootCertificate;
    std::string rootPrivateKey;
    std::string hostCertificate;
    std::string hostPrivateKey;
    std::string deviceCertificate;
};
PairingMaterial MakePairingMaterial(const std::string& devicePublicPem);

// True when the text holds a PEM certificate that OpenSSL reads.
bool IsPemCertificate(const std::string& pem);

std::string RandomUuid();          // upper-case 8-4-4-4-12
std::string RandomBytes(size_t n); // for escrow bags

struct SslCtxDeleter
{
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
// A TLS server context with the device certificate and key; null when they do not load or match.
SslCtxPtr MakeServerContext(const std::string& certificatePem, const std::string& privateKeyPem);

} // namespace emu
