// The HTTP client against a real server on loopback: what goes on the wire, how replies of every kind are
// read, the reply cap, failures, time-outs, TLS for https, and aborting from another thread.
#include "net/HttpClient.h"
#include "package/TextCodec.h"
#include "tests/net/LoopbackHttpServer.h"
#include "tests/net/QtPrinters.h"
#include "tests/net/TlsTestServer.h"
#include "json/CJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Request = CLoopbackHttpServer::Request;

// The address contains the port, so the server must have been started.
QString serviceUrl(const CLoopbackHttpServer& server)
{
    return server.Address() + QStringLiteral("/gact/223");
}

// Returned by pointer because the server can be neither copied nor moved. The check is an EXPECT
// since gtest's ASSERT macros need a function returning void.
std::unique_ptr<CLoopbackHttpServer> startServer(CLoopbackHttpServer::Handler handler)
{
    auto server = std::make_unique<CLoopbackHttpServer>(std::move(handler));
    EXPECT_TRUE(server->Start()) << server->Error().toStdString();
    return server;
}

// One server takes the requests of both cases, so they pile up in its list and each case looks at
// the last one.
TEST(HttpClient, RequestOnTheWire)
{
    auto server = startServer([](const Request&) { return CLoopbackHttpServer::Reply(200, "x"); });
    struct Case
    {
        QByteArray codePage;
        QString softId;
        QByteArray requestBytes; // the JSON text as it must be encoded
    };
    // A SoftID made of digits goes out as a bare JSON number, other text as a quoted string. The
    // second case also shows the code page at work: the two characters become the four GBK bytes
    // d3 ce cf b7 before Base64.
    const Case cases[] = {
        {"", QStringLiteral("1234"), "{\"SoftID\":1234}"},
        {"GBK", QStringLiteral("游戏"), "{\"SoftID\":\"" + QByteArray::fromHex("d3cecfb7") + "\"}"},
    };
    int expectedCount = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(SetAnsiCodePage(c.codePage));
        CJson request;
        request.AddChild(QStringLiteral("SoftID"), c.softId);
        std::unique_ptr<CJson> reply(PostJsonRequest(serviceUrl(*server), &request));
        // The code page is a process-wide setting. It is reset before the checks, because a
        // failing ASSERT leaves the test at once and would carry GBK into the next one.
        SetAnsiCodePage(QByteArray());
        ASSERT_NE(reply, nullptr);
        ASSERT_TRUE(server->WaitForRequests(++expectedCount));
        const Request seen = server->Requests().back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/gact/223");
        EXPECT_EQ(seen.version, "HTTP/1.1");
        EXPECT_EQ(seen.Header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(seen.Header("Accept"), "*/*");
        EXPECT_EQ(seen.Header("User-Agent"), "net_http_tests");
        // The port belongs in Host because it is not the default one for http.
        EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + QByteArray::number(server->Port()));
        EXPECT_FALSE(seen.HasHeader("Referer"));
        EXPECT_FALSE(seen.HasHeader("Expect"));
        // The raw envelope: "0" and Base64 of the request text in the code page, no field name, no line break.
        EXPECT_EQ(seen.body, "0" + c.requestBytes.toBase64()) << c.codePage.toStdString();
    }
}

TEST(HttpClient, RepliesOfEveryStatusAreRead)
{
    // The handler refers to this array from the server's thread. Declared before the server, it is
    // destroyed after it.
    const QByteArray envelope = CLoopbackHttpServer::Envelope("{\"Code\":\"1\"}");
    auto server = startServer([&](const Request& request) {
        if (request.target == "/error")
            return CLoopbackHttpServer::Reply(500, envelope);
        if (request.target == "/moved")
            return CLoopbackHttpServer::Reply(302, "moved\r\n", "Location: /elsewhere\r\n");
        if (request.target == "/elsewhere")
            return CLoopbackHttpServer::Reply(200, "followed");
        // Mixes the three kinds of line end: the expected text "a\nbc\n" shows that each CR is
        // dropped, even the lone one, and each LF stays.
        return CLoopbackHttpServer::Reply(200, "a\r\nb\rc\n");
    });
    // The same client makes all three posts, so nothing of one exchange may leak into the next;
    // the post data has to be empty again after a call.
    CHttpClient client;
    EXPECT_EQ(client.HttpPost(server->Address() + QStringLiteral("/text"), QStringLiteral("0abc")),
              QStringLiteral("a\nbc\n"));
    EXPECT_TRUE(client.m_strPostData.isEmpty());
    // An error status is read like any other reply.
    EXPECT_EQ(client.HttpPost(server->Address() + QStringLiteral("/error"), QStringLiteral("0")),
              QString::fromLatin1(envelope));
    // A redirect is not followed: its own body is the reply, and nothing else is asked for.
    EXPECT_EQ(client.HttpPost(server->Address() + QStringLiteral("/moved"), QStringLiteral("0")),
              QStringLiteral("moved\n"));
    // Three posts, three requests: the redirect caused no fourth.
    EXPECT_EQ(server->RequestCount(), 3);
    for (const Request& seen : server->Requests())
        EXPECT_NE(seen.target, "/elsewhere");
}

TEST(HttpClient, RepliesBeyondTheCapCountAsNone)
{
    auto server = startServer([](const Request& request) {
        // Exactly kMaxReplyBytes must come through whole, one byte more must give nothing rather
        // than a shortened text. The filler holds no CR, so the length of the text equals that of
        // the body.
        const qsizetype size = CHttpClient::kMaxReplyBytes + (request.target == "/over" ? 1 : 0);
        return CLoopbackHttpServer::Reply(200, QByteArray(size, 'A'));
    });
    CHttpClient client;
    EXPECT_EQ(client.HttpPost(server->Address() + QStringLiteral("/at"), QStringLiteral("0")).size(),
              CHttpClient::kMaxReplyBytes);
    EXPECT_EQ(client.HttpPost(server->Address() + QStringLiteral("/over"), QStringLiteral("0")), QString());
}

// QString() compares equal to an empty string, so these checks do not tell a null reply from an
// empty one.
TEST(HttpClient, FailuresGiveAnEmptyReply)
{
    // A port nobody listens on: bind one, then close it.
    quint16 closedPort = 0;
    {
        CLoopbackHttpServer probe([](const Request&) { return QByteArray(); });
        ASSERT_TRUE(probe.Start());
        closedPort = probe.Port();
    }
    // In order: no URL, a refused connection, two schemes other than http and https, and text
    // without a scheme. The file URL names a file that commonly exists, so a client that read it
    // would return text and fail the check.
    const QString urls[] = {
        QString(),
        QStringLiteral("http://127.0.0.1:%1/gact/223").arg(closedPort),
        QStringLiteral("file:///etc/hostname"),
        QStringLiteral("ftp://127.0.0.1:%1/").arg(closedPort),
        QStringLiteral("not a url"),
    };
    for (const QString& url : urls) {
        CHttpClient client;
        EXPECT_EQ(client.HttpPost(url, QStringLiteral("0abc")), QString()) << url.toStdString();
        EXPECT_TRUE(client.m_strPostData.isEmpty());
    }
    // PostJsonRequest still returns a document, one without "Code".
    CJson request;
    request.AddChild(QStringLiteral("SoftID"), QStringLiteral("1"));
    // The result belongs to the caller, hence the unique_ptr.
    std::unique_ptr<CJson> reply(PostJsonRequest(QString(), &request));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->FindChild(QStringLiteral("Code")), nullptr);
}

TEST(HttpClient, HttpsSpeaksTlsAndVerifiesTheServer)
{
    // The loopback server speaks no TLS: the client's first bytes must be a TLS handshake record, and the
    // exchange must fail rather than fall back to plain text.
    auto server = startServer([](const Request&) { return CLoopbackHttpServer::Reply(200, "plain"); });
    CHttpClient client;
    const QString url = QStringLiteral("https://127.0.0.1:%1/gact/223").arg(server->Port());
    EXPECT_EQ(client.HttpPost(url, QStringLiteral("0abc")), QString());
    ASSERT_TRUE(server->WaitForRequests(1));
    // The server records a connection that is not HTTP as a request too, with isHttp false and the
    // bytes in raw.
    const Request seen = server->Requests().front();
    EXPECT_FALSE(seen.isHttp);
    // Has to be an ASSERT: the next lines index into the bytes.
    ASSERT_GE(seen.raw.size(), 3);
    EXPECT_EQ(seen.raw[0], '\x16'); // handshake
    // TLS records carry major version 3 in their second byte.
    EXPECT_EQ(seen.raw[1], '\x03');
    EXPECT_FALSE(seen.raw.contains("0abc"));
}

TEST(HttpClient, HttpsVerifiesTheCertificateAndTheName)
{
    const QByteArray reply = CLoopbackHttpServer::Reply(200, "secure");
    struct Case
    {
        const char* what;
        QByteArray subjectAltName;
        bool trusted;
        QString expected;
    };
    // The second and third cases each change one thing from the first, either the trust or the
    // name, so a wrong result points to the check that failed.
    const Case cases[] = {
        {"trusted certificate for the address", "IP:127.0.0.1", true, QStringLiteral("secure")},
        {"unknown issuer", "IP:127.0.0.1", false, QString()},
        {"trusted certificate for another name", "DNS:other.example", true, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTlsTestServer server(c.subjectAltName, reply);
        ASSERT_TRUE(server.Start()) << server.Error().toStdString();
        CHttpClient client;
        // Each server makes a new self-signed certificate, so without this call the client has
        // nothing that vouches for it.
        if (c.trusted)
            client.SetTrustedCertificates(server.CertificatePem());
        const QString url = QStringLiteral("https://127.0.0.1:%1/gact/223").arg(server.Port());
        // The server counts a request before it writes the reply, so the count read below is
        // settled once the text has arrived.
        EXPECT_EQ(client.HttpPost(url, QStringLiteral("0abc")), c.expected);
        // A refused server never receives the request.
        EXPECT_EQ(server.RequestsRead(), c.expected.isEmpty() ? 0 : 1);
    }
}

TEST(HttpClient, TimeOutWhenTheServerNeverAnswers)
{
    // An empty result keeps the connection open and silent, so it is the client's own limit that
    // has to end the call.
    auto server = startServer([](const Request&) { return QByteArray(); });
    CHttpClient client;
    client.SetTimeouts(10000, 300);
    EXPECT_EQ(client.HttpPost(serviceUrl(*server), QStringLiteral("0abc")), QString());
    // The request did arrive, and the time-out did not make the client send it again.
    EXPECT_EQ(server->RequestCount(), 1);
}

TEST(HttpClient, AbortEndsAnExchangeFromAnotherThread)
{
    auto server = startServer([](const Request&) { return QByteArray(); });
    // Declared before the future on purpose: the destructor of a future from std::async waits for
    // its thread, so the server and the abort object outlive the exchange even when an ASSERT
    // leaves the test early.
    CHttpAbort abort;
    auto exchange = std::async(std::launch::async, [&] {
        CHttpClient client;
        client.SetAbort(&abort);
        return client.HttpPost(serviceUrl(*server), QStringLiteral("0abc"));
    });
    // Makes sure the abort meets an exchange that is waiting for its reply, not one that has yet
    // to connect.
    ASSERT_TRUE(server->WaitForRequests(1));
    const auto begin = std::chrono::steady_clock::now();
    abort.Abort();
    // Well before the exchange's own 30-second time-out.
    ASSERT_EQ(exchange.wait_for(20s), std::future_status::ready);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    // For information; the check is the bounded wait above.
    std::printf("abort took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(exchange.get(), QString());

    // Once aborted, a later exchange does not start at all.
    CHttpClient client;
    client.SetAbort(&abort);
    EXPECT_EQ(client.HttpPost(serviceUrl(*server), QStringLiteral("0abc")), QString());
    // Still the one request of the aborted exchange.
    EXPECT_EQ(server->RequestCount(), 1);
}

} // namespace
