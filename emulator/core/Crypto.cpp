/*
 * Makes and reads the RSA keys, certificates and TLS contexts that pairing and sessions rest on.
 * Keys come from NewRsaKey, are signed into certificates by MakeCertificate and leave as PEM
 * strings; MakeServerContext later turns such strings back into OpenSSL objects. Making something
 * throws on failure, while reading returns null, because PEM text may come from a host and be
 * malformed. The OpenSSL error queue belongs to the thread, so it is cleared after failures to
 * keep old entries out of later calls.
 */
#include "emulator/core/Crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace emu {
namespace {

struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct X509Deleter
{
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

[[noreturn]] void Fail(const char* what)
{
    ERR_clear_error();
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// The memory belongs to the BIO, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The type-specific structure gives an RSA key its PKCS#1 form, and selection decides whether the
// private half is included. OpenSSL allocates the buffer, so it goes back through OPENSSL_free.
std::string EncodeKey(EVP_PKEY* key, int selection)
{
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
    if (ctx == nullptr) {
        Fail("no PEM encoder");
    }
    unsigned char* data = nullptr;
    size_t size = 0;
    const bool ok = OSSL_ENCODER_to_data(ctx, &data, &size) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) {
        Fail("key encoding");
    }
    std::string out(reinterpret_cast<char*>(data), size);
    OPENSSL_free(data);
    return out;
}

PkeyPtr ReadPrivateKey(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return key;
}

// Success shows in key alone: it stays null unless the decoder fills it in, so the decoder's
// return value is not looked at.
PkeyPtr ReadPublicKey(const std::string& pem)
{
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
    size_t size = pem.size();
    OSSL_DECODER_from_data(ctx, &data, &size);
    OSSL_DECODER_CTX_free(ctx);
    ERR_clear_error();
    return PkeyPtr(key);
}

X509Ptr ReadCertificate(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

std::string CertificatePem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(bio.get(), cert) != 1) {
        Fail("certificate encoding");
    }
    return BioText(bio.get());
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        Fail("certificate extension");
    }
    // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it after the extensions
    // already there.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subjectKey signed by issuerKey (self-signed when issuer is null).
X509Ptr MakeCertificate(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, X509* issuer, bool ca)
{
    X509Ptr cert(X509_new());
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The product is 315,360,000 seconds, ten years of 365 days.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 10);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
    AddExtension(
        cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (!ca) {
        AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    // The signature covers the fields and extensions set above, so signing has to come last.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
        Fail("certificate signing");
    }
    return cert;
}

// A new RSA key. With CORVANE_EMULATOR_KEY_CACHE set (tests start many emulators), the first keys a
// process needs come from that folder, and are made and kept there when missing: key generation costs
// about a second per device on a loaded machine.
PkeyPtr NewRsaKey()
{
    // Gives each call in this process its own index, so a device, its root and its host do not
    // share a key. The first three calls use rsa-0.pem, rsa-1.pem and rsa-2.pem; from index 32 on
    // the cache is passed over. Another process with the same folder gets the same keys in the
    // same order.
    static std::atomic<unsigned> counter{0};
    const char* cache = std::getenv("CORVANE_EMULATOR_KEY_CACHE");
    const unsigned index = counter++;
    if (cache == nullptr || *cache == '\0' || index >= 32) {
        return PkeyPtr(EVP_RSA_gen(2048));
    }
    const std::filesystem::path dir(cache);
    const std::filesystem::path file = dir / ("rsa-" + std::to_string(index) + ".pem");
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            if (PkeyPtr key = ReadPrivateKey(text.str())) {
                return key;
            }
        }
    }
    PkeyPtr key(EVP_RSA_gen(2048));
    if (key) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // The random part keeps apart two processes that make the same key at once, and the rename
        // puts the file in place only after it was written and closed. If the rename fails, the
        // new key is still returned, just not cached.
        const std::filesystem::path temp = dir / (file.filename().string() + "." + RandomUuid() + ".tmp");
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << EncodeKey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
        }
        std::filesystem::rename(temp, file, ec);
        if (ec) {
            std::filesystem::remove(temp, ec);
        }
    }
    return key;
}

} // namespace

KeyPair GenerateRsaKey()
{
    PkeyPtr key = NewRsaKey();
    if (!key) {
        Fail("RSA key generation");
    }
    KeyPair pair;
    pair.privatePem = EncodeKey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    pair.publicPem = EncodeKey(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
    return pair;
}

// The device's private key is not needed, since the root key signs its certificate. The root comes
// first because both other certificates take their issuer name and signature from it. Throws when
// the public key cannot be read.
PairingMaterial MakePairingMaterial(const std::string& devicePublicPem)
{
    PkeyPtr deviceKey = ReadPublicKey(devicePublicPem);
    if (!deviceKey) {
        Fail("device public key");
    }
    PkeyPtr rootKey = NewRsaKey();
    PkeyPtr hostKey = NewRsaKey();
    if (!rootKey || !hostKey) {
        Fail("RSA key generation");
    }
    X509Ptr root = MakeCertificate(rootKey.get(), rootKey.get(), nullptr, true);
    X509Ptr host = MakeCertificate(hostKey.get(), rootKey.get(), root.get(), false);
    X509Ptr device = MakeCertificate(deviceKey.get(), rootKey.get(), root.get(), false);
    PairingMaterial out;
    out.rootCertificate = CertificatePem(root.get());
    out.rootPrivateKey = EncodeKey(rootKey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    out.hostCertificate = CertificatePem(host.get());
    out.hostPrivateKey = EncodeKey(hostKey.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
    out.deviceCertificate = CertificatePem(device.get());
    return out;
}

bool IsPemCertificate(const std::string& pem)
{
    // The limit of 1048576 bytes is tested first, which also keeps the size within the int that
    // ReadCertificate casts it to.
    return pem.size() < (1u << 20) && ReadCertificate(pem) != nullptr;
}

std::string RandomBytes(size_t n)
{
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        Fail("random bytes");
    }
    return out;
}

std::string RandomUuid()
{
    const std::string raw = RandomBytes(16);
    char text[37];
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    // Sixteen bytes give 32 hex digits, and with 4 hyphens and the terminator 37 characters. Bytes
    // 6 and 8 carry the version 4 and variant bits: 0xAB becomes 0x4B and 0xFF becomes 0xBF. The
    // result passes IsSafeRecordId, so it can serve as a HostID.
    std::snprintf(text,
                  sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0],
                  b[1],
                  b[2],
                  b[3],
                  b[4],
                  b[5],
                  (b[6] & 0x0f) | 0x40,
                  b[7],
                  (b[8] & 0x3f) | 0x80,
                  b[9],
                  b[10],
                  b[11],
                  b[12],
                  b[13],
                  b[14],
                  b[15]);
    return text;
}

// The null result for a key that does not match is what Device::rememberHost uses to test a
// certificate from a host. The context holds its own references, so cert and key may be freed on
// return.
SslCtxPtr MakeServerContext(const std::string& certificatePem, const std::string& privateKeyPem)
{
    X509Ptr cert = ReadCertificate(certificatePem);
    PkeyPtr key = ReadPrivateKey(privateKeyPem);
    if (!cert || !key) {
        return nullptr;
    }
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return nullptr;
    }
    // Hosts present their own self-made certificates; a device does not verify them.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Level 0 lifts OpenSSL's minimums for key sizes and algorithms, so that hosts with older ones
    // can still complete the handshake.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // Lets a read continue past records that carry no application data, so TlsChannel can take any
    // result but 1 as the end of the stream.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

} // namespace emu
