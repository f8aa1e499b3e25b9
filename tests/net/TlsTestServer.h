// A one-certificate HTTPS server on 127.0.0.1 (port chosen by the system) for the client's TLS tests. Its
// certificate is made at start-up, self-signed, for the names given; CertificatePem() lets a client trust it.
// Every connection gets one reply after a complete handshake and request.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

class CTlsTestServer
{
public:
    // subjectAltName: e.g. "IP:127.0.0.1" or "DNS:other.example".
    CTlsTestServer(const QByteArray& subjectAltName, const QByteArray& reply);
    ~CTlsTestServer();
    CTlsTestServer(const CTlsTestServer&) = delete;
    CTlsTestServer& operator=(const CTlsTestServer&) = delete;

    bool Start();
    QString Error() const { return m_error; }
    quint16 Port() const { return m_port; }
    QByteArray CertificatePem() const { return m_certificatePem; }

    int Handshakes() const { return m_handshakes.load(); }   // completed
    int FailedHandshakes() const { return m_failed.load(); } // refused by the client (or broken)
    int RequestsRead() const { return m_requests.load(); }   // requests read after a handshake

private:
    void Serve();

    QByteArray m_subjectAltName;
    QByteArray m_reply;
    QString m_error;
    QByteArray m_certificatePem;
    void* m_context = nullptr; // SSL_CTX
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_handshakes{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_requests{0};
};
