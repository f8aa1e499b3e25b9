/*
 * Makes a throw-away certificate, listens on loopback and answers TLS clients one after another on
 * a thread of its own. Start builds the certificate, the TLS context, the wake pipe and the
 * socket, in that order, and starts the thread last, so Serve finds them all ready. Serve shares
 * the context and descriptors with the owner without a lock; they stay unchanged while it runs,
 * and results come back through atomic counters. The destructor wakes the thread through the pipe
 * and joins it before it releases anything.
 */
#include "tests/net/TlsTestServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray pemOf(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // Copies the bytes: data points into the BIO's own buffer, which BIO_free releases.
    QByteArray pem(data, length);
    BIO_free(bio);
    return pem;
}

bool addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

} // namespace

CTlsTestServer::CTlsTestServer(const QByteArray& subjectAltName, const QByteArray& reply)
    : m_subjectAltName(subjectAltName), m_reply(reply)
{}

CTlsTestServer::~CTlsTestServer()
{
    if (m_wakeFds[1] >= 0) {
        const char stop = 's';
        (void)!::write(m_wakeFds[1], &stop, 1);
    }
    // The join must come before the closing and freeing below, since Serve uses the descriptors
    // and the context until it returns. A connection in progress is finished first.
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listenFd, m_wakeFds[0], m_wakeFds[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

bool CTlsTestServer::Start()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool made = key && certificate;
    if (made) {
        // The field counts from zero, so 2 means X.509 version 3, the version that allows
        // extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("corvane test"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed. The signature covers every
        // field, so X509_sign comes after all of them are set.
        X509_set_issuer_name(certificate, name);
        made = addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
               addExtension(certificate, NID_subject_alt_name, m_subjectAltName.constData()) &&
               X509_sign(certificate, key, EVP_sha256()) > 0;
    }
    SSL_CTX* context = made ? SSL_CTX_new(TLS_server_method()) : nullptr;
    // Stored before the checks below, so that the destructor frees it even when Start fails.
    m_context = context;
    if (context) {
        made = SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1;
        m_certificatePem = pemOf(certificate);
    }
    // The context holds its own references to both, and the PEM text has been copied, so these can
    // go on every path; both calls accept null.
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!context || !made) {
        m_error = QStringLiteral("certificate or TLS context could not be made");
        return false;
    }

    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0)
        return false;
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in address is still 0, which lets the system choose one; getsockname then reads
    // back the choice.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 8) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        m_error = QStringLiteral("socket set-up failed");
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread(&CTlsTestServer::Serve, this);
    return true;
}

void CTlsTestServer::Serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listening socket, so a stop wins over a client that is waiting.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Bounds each read at 15 seconds, so a silent client cannot hold up the loop, and with it
        // the destructor's join, for good.
        timeval timeout{15, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            ++m_handshakes;
            QByteArray request;
            char chunk[4096];
            int n = 0;
            // Reads up to the blank line that ends the headers, which may arrive in several
            // pieces; a body is not waited for.
            while (!request.contains("\r\n\r\n") && (n = SSL_read(ssl, chunk, sizeof(chunk))) > 0)
                request.append(chunk, n);
            if (request.contains("\r\n\r\n")) {
                ++m_requests;
                SSL_write(ssl, m_reply.constData(), static_cast<int>(m_reply.size()));
                SSL_shutdown(ssl);
            }
        } else {
            ++m_failed;
        }
        // OpenSSL keeps errors in a queue per thread; what a failed handshake left there must not
        // be taken for an error of the next connection.
        ERR_clear_error();
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it.
        SSL_free(ssl);
        ::close(fd);
    }
}
