// The info service's exchange: a JSON request written as text, wrapped in Base64 behind the prefix "0" and
// posted over HTTP; the reply body, one ignored character and then Base64 of a JSON text, unwrapped and parsed.
//
// All calls block the calling thread. A CHttpAbort lets another thread end a running exchange at once.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>

class CJson;

// Ends the exchanges it is attached to, from any thread. Once aborted it stays aborted: an exchange started
// afterwards returns at once.
class CHttpAbort
{
public:
    CHttpAbort() = default;
    CHttpAbort(const CHttpAbort&) = delete;
    CHttpAbort& operator=(const CHttpAbort&) = delete;

    void Abort();
    bool IsAborted() const { return m_aborted.load(); }

private:
    friend class CHttpClient;
    // The transfer running under this object (a libcurl multi handle), woken by Abort.
    bool Attach(void* multi);
    void Detach();

    std::atomic<bool> m_aborted{false};
    std::mutex m_lock;
    void* m_pMulti = nullptr; // guarded by m_lock
};

class CHttpClient
{
public:
    // Connecting gives up after this long, the whole exchange after kTotalTimeoutMs.
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kTotalTimeoutMs = 30000;
    // A reply body longer than this counts as no reply.
    static constexpr qsizetype kMaxReplyBytes = 1024 * 1024;

    CHttpClient() = default;
    virtual ~CHttpClient();

    // Posts body to url (http or https; an https server's certificate is verified) and returns the reply body
    // as text (see ReadReplyText), whatever the reply's status. Redirects are not followed: a redirect's own
    // body is the reply. Empty when url is empty (no network activity), when the exchange fails, times out or
    // is aborted, and when the body is longer than kMaxReplyBytes. Leaves m_strPostData empty.
    QString HttpPost(QString url, QString body);

    // Attaches an abort object (may be null); it must outlive the calls made while attached.
    void SetAbort(CHttpAbort* abort) { m_pAbort = abort; }
    // Overrides the time-outs (milliseconds) for this client.
    void SetTimeouts(long connectMs, long totalMs);
    // For https: trusts these PEM certificates in place of the system's certificate bundle (a service with its
    // own authority).
    void SetTrustedCertificates(const QByteArray& pem) { m_trustedCertificates = pem; }

    // The body of the request under way; empty outside HttpPost.
    QString m_strPostData;

private:
    CHttpAbort* m_pAbort = nullptr;
    long m_connectTimeoutMs = kConnectTimeoutMs;
    long m_totalTimeoutMs = kTotalTimeoutMs;
    QByteArray m_trustedCertificates;
};

// Turns a reply body into text: CR bytes are dropped, and the rest is decoded from the ANSI code page piece by
// piece, a piece ending after a LF (which stays in the text) or after 2046 bytes, whichever comes first. A
// character split by a piece boundary decodes as two broken halves.
QString ReadReplyText(const QByteArray& body);

// Unwraps a reply text: its first character is dropped, the rest decoded with CBase64::DecodeText and parsed
// into a new document owned by the caller (whatever the parser makes of text that is not an envelope).
CJson* ParseEnvelopeReply(const QString& reply);

// One exchange with the info service: body "0" + CBase64::EncodeText(request->ToString()), posted to url by a
// client made for this call (with abort attached), reply unwrapped by ParseEnvelopeReply. Returns a document
// owned by the caller even when nothing came back; null only when request is null.
CJson* PostJsonRequest(const QString& url, const CJson* request, CHttpAbort* abort = nullptr);
