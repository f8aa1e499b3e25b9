/*
 * Sends a form-style HTTP POST with libcurl and turns the reply into text or a JSON tree.
 * PostJsonRequest writes the request tree as compact JSON, wraps it in Base64 behind a leading
 * "0", lets CHttpClient post it and hands the reply text to ParseEnvelopeReply, which undoes the
 * wrapping. A CHttpAbort can end a running transfer from another thread: it shares the multi
 * handle with HttpPost under a lock. A failed transfer shows up only as an empty text, so callers
 * cannot tell it from an empty reply.
 */
#include "net/HttpClient.h"

#include "net/Base64.h"
#include "package/TextCodec.h"
#include "json/CJson.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// A reply body piece ends after a LF or after this many bytes.
constexpr qsizetype kReplyPieceBytes = 2046;

void initCurlOnce()
{
    static std::once_flag once;
    // Threads may post at the same time; call_once makes the others wait until the global set-up
    // is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The executable's file name without its extension, with control characters left out (it goes into a header).
// Read from /proc rather than from QCoreApplication, whose cached path is not meant for other threads.
QByteArray userAgent()
{
    QString name = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).completeBaseName();
    // A CR or LF in the file name would otherwise end the header line early.
    name.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
    return ToAnsi(name);
}

struct ReplySink
{
    QByteArray body;
    bool tooLong = false;
};

size_t writeReply(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<ReplySink*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never grows beyond the limit; a reply of exactly
    // kMaxReplyBytes still passes.
    if (static_cast<size_t>(sink->body.size()) + n > static_cast<size_t>(CHttpClient::kMaxReplyBytes)) {
        sink->tooLong = true;
        return 0; // ends the transfer with a write error
    }
    sink->body.append(data, static_cast<qsizetype>(n));
    return n;
}

struct EasyDeleter
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter
{
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct HeaderListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

// The lock is held across the wakeup, so Detach, and with it the freeing of the multi handle,
// cannot come between the test of m_pMulti and its use.
void CHttpAbort::Abort()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_aborted.store(true);
    if (m_pMulti) {
        curl_multi_wakeup(static_cast<CURLM*>(m_pMulti));
    }
}

// Under the same lock as Abort, so no abort is lost: either the flag is already set and the
// transfer must not start, or the handle is stored and Abort will wake it.
bool CHttpAbort::Attach(void* multi)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_aborted.load()) {
        return false;
    }
    m_pMulti = multi;
    return true;
}

void CHttpAbort::Detach()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_pMulti = nullptr;
}

CHttpClient::~CHttpClient() = default;

void CHttpClient::SetTimeouts(long connectMs, long totalMs)
{
    m_connectTimeoutMs = connectMs;
    m_totalTimeoutMs = totalMs;
}

// An empty body sends what m_strPostData already holds. The text is cleared after an attempt,
// successful or not, but an empty url returns before touching it. The HTTP status is not looked
// at: an error page that arrives completely is returned like any other reply.
QString CHttpClient::HttpPost(QString url, QString body)
{
    QString result;
    if (url.isEmpty()) {
        return result;
    }
    if (!body.isEmpty()) {
        m_strPostData = body;
    }
    const QByteArray postBytes = ToAnsi(m_strPostData);
    const QByteArray urlBytes = url.toUtf8();
    const QByteArray agent = userAgent();

    initCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    // The three request headers. A bare "Referer" (no colon, no value) is not a header line; libcurl leaves
    // such an entry out, as the request it would make is malformed. "Expect:" keeps libcurl from adding its
    // own header and waiting for an interim reply.
    curl_slist* list = nullptr;
    for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Accept: */*", "Referer", "Expect:"}) {
        // A failed append returns null and leaves the old list intact, so list is replaced only on
        // success and remains owned.
        if (curl_slist* grown = curl_slist_append(list, line)) {
            list = grown;
        }
    }
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(list);
    ReplySink sink;
    if (easy && multi) {
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, urlBytes.constData());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // The body of a redirect reply is itself taken as the reply.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_USERAGENT, agent.constData());
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so postBytes must outlive the transfer. The
        // explicit size lets the body contain zero bytes.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, postBytes.constData());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBytes.size()));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_trustedCertificates.isEmpty()) {
            curl_blob blob{const_cast<char*>(m_trustedCertificates.constData()),
                           static_cast<size_t>(m_trustedCertificates.size()),
                           CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);
        // Without this libcurl may use signals for timeouts, which act on the whole process and
        // not just on this thread.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
        // An abandoned name lookup is not waited for.
        curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeReply);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

        bool finished = false;
        CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_add_handle(multi.get(), e) == CURLM_OK) {
            if (!m_pAbort || m_pAbort->Attach(multi.get())) {
                while (!m_pAbort || !m_pAbort->IsAborted()) {
                    int running = 0;
                    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                        break;
                    }
                    if (running == 0) {
                        int left = 0;
                        // No running transfer means ended, not succeeded; the outcome comes from
                        // the message queue and has to be read before the easy handle is removed.
                        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                            if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
                                finished = true;
                                outcome = message->data.result;
                            }
                        }
                        break;
                    }
                    // Waits for at most a second per round. A wakeup sent just before the poll
                    // makes it return at once, so an abort between the loop's test and this call
                    // is still noticed promptly.
                    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
                        break;
                    }
                }
                if (m_pAbort) {
                    // Must come before multi goes out of scope, or Abort could wake a freed
                    // handle.
                    m_pAbort->Detach();
                }
            }
            curl_multi_remove_handle(multi.get(), e);
        }
        // An aborted, broken or oversized transfer gives the empty result, never the part received
        // so far.
        if (finished && outcome == CURLE_OK && !sink.tooLong) {
            result = ReadReplyText(sink.body);
        }
    }
    m_strPostData.clear();
    return result;
}

// CRs are removed before cutting, so they do not count towards the piece length. The cuts affect
// the result, because a multi-byte character that straddles one is not joined again.
QString ReadReplyText(const QByteArray& body)
{
    // The pieces are cut from the body itself when it holds no CR, otherwise from one copy without the CRs.
    QByteArray withoutCr;
    QByteArrayView bytes(body);
    if (body.contains('\r')) {
        withoutCr.reserve(body.size());
        const char* p = body.constData();
        const char* const end = p + body.size();
        while (p < end) {
            const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
            const char* const stop = cr ? cr : end;
            withoutCr.append(p, stop - p);
            p = cr ? cr + 1 : end;
        }
        bytes = withoutCr;
    }
    if (bytes.isEmpty()) {
        return QString();
    }
    // Calls f(start, length) for each piece in turn.
    auto forEachPiece = [&bytes](auto&& f) {
        const char* const data = bytes.data();
        qsizetype start = 0;
        while (start < bytes.size()) {
            const qsizetype limit = std::min(bytes.size() - start, kReplyPieceBytes);
            const auto* lf = static_cast<const char*>(std::memchr(data + start, '\n', static_cast<size_t>(limit)));
            // The LF belongs to the piece it ends: "ab", LF, "cd" gives lengths 3 and 2. Without
            // any LF, 5000 bytes give 2046, 2046 and 908.
            const qsizetype length = lf ? lf - (data + start) + 1 : limit;
            f(data + start, length);
            start += length;
        }
    };
    QStringDecoder decoder(AnsiCodePage().constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid()) {
        QString text;
        forEachPiece([&text](const char* piece, qsizetype length) { text += ToWide(piece, length); });
        return text;
    }
    // Every piece is decoded on its own (the decoder keeps no state from one to the next), into one text made
    // large enough for all of them.
    qsizetype space = 0;
    // requiredSpace is an upper bound, so the text may be too long at first; the truncate below
    // cuts off the tail that was never written.
    forEachPiece([&](const char*, qsizetype length) { space += decoder.requiredSpace(length); });
    QString text(space, Qt::Uninitialized);
    QChar* out = text.data();
    forEachPiece(
        [&](const char* piece, qsizetype length) { out = decoder.appendToBuffer(out, QByteArrayView(piece, length)); });
    text.truncate(out - text.constData());
    return text;
}

// Drops the first character, whatever it is, as the counterpart of the "0" put before a request.
// An empty reply still yields a document, parsed from an empty text. The caller owns the result.
CJson* ParseEnvelopeReply(const QString& reply)
{
    auto* document = new CJson();
    document->Parse(CBase64::DecodeText(QStringView(reply).mid(1)));
    return document;
}

// Returns null only for a null request; after a failed transfer the caller still gets a document
// to delete. abort may be null, and otherwise has to live until the call returns.
CJson* PostJsonRequest(const QString& url, const CJson* request, CHttpAbort* abort)
{
    if (!request) {
        return nullptr;
    }
    // A request written as {"a":1} is sent as 0eyJhIjoxfQ==.
    const QString body = QStringLiteral("0") + CBase64::EncodeText(request->ToString());
    CHttpClient client;
    client.SetAbort(abort);
    const QString reply = client.HttpPost(url, body);
    return ParseEnvelopeReply(reply);
}
