// The start-up refresh against a real HTTP server on loopback, with a fake panel whose tasks run on the test's
// thread: the fills, the replacements, every reply the service may give, and the thread's end.
#include "net/InfoRefresh.h"
#include "package/SavePackage.h"
#include "tests/net/FakePanel.h"
#include "tests/net/LoopbackHttpServer.h"
#include "tests/net/QtPrinters.h"
#include "json/CJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Request = CLoopbackHttpServer::Request;

// Holds all six values the panel shows, plus APPNUM, which becomes the SoftID of the request.
// "TANHKS" is the key as the program reads it and occurs twice: under GAME for the credits text
// and under URL for their link.
const QByteArray kAreaMsg =
    "{\"GAME\":{\"NAME\":\"Game\",\"VERSION\":\"1.0\",\"ICON\":\"icon.png\",\"MESSAGE\":\"packaged description\","
    "\"TANHKS\":\"packaged credits\",\"CONTACT\":\"packaged contact\",\"URL\":{\"TANHKS\":\"http://credits.example/\","
    "\"MORE\":\"http://more.example/\",\"RAIDERS\":\"http://raiders.example/\"}},\"ZIP\":\"com.example.game\","
    "\"APPNUM\":1234}";

// The fill expected from kAreaMsg alone. The two must be changed together; tests that replace some
// members start from this and overwrite those fields.
CFakePanel::Fill packaged()
{
    CFakePanel::Fill fill;
    fill.message = QStringLiteral("packaged description");
    fill.contact = QStringLiteral("packaged contact");
    fill.thanks = QStringLiteral("packaged credits");
    fill.urlThanks = QStringLiteral("http://credits.example/");
    fill.urlMore = QStringLiteral("http://more.example/");
    fill.urlRaiders = QStringLiteral("http://raiders.example/");
    return fill;
}

// Compares the package by pointer, so the panel must be handed the host's own object and not an
// equal one. It also requires that the fill ran on the UI thread, which here is the test's.
void expectFill(const CFakePanel::Fill& got, const CFakePanel::Fill& expected, CJson* package)
{
    EXPECT_EQ(got.message, expected.message);
    EXPECT_EQ(got.contact, expected.contact);
    EXPECT_EQ(got.thanks, expected.thanks);
    EXPECT_EQ(got.urlThanks, expected.urlThanks);
    EXPECT_EQ(got.urlMore, expected.urlMore);
    EXPECT_EQ(got.urlRaiders, expected.urlRaiders);
    EXPECT_EQ(got.package, package);
    EXPECT_TRUE(got.onUiThread);
}

// One program run: host state, panel, refresh; a server answering every request with `reply`.
struct ProgramRun
{
    // Leaves the refresh set up but not started, so a test can still exchange it, change the
    // configuration or hold the panel back.
    explicit ProgramRun(CLoopbackHttpServer::Handler handler, const QByteArray& areaMsg = kAreaMsg)
        : server(std::move(handler))
    {
        EXPECT_TRUE(server.Start()) << server.Error().toStdString();
        host.m_pConfig = ParseAreaMsg(areaMsg.constData(), areaMsg.size());
        host.m_pPackage = new CJson();
        panel = std::make_shared<CFakePanel>(&host);
        refresh = std::make_unique<CInfoRefresh>(&host);
        refresh->SetPanel(panel);
        refresh->SetServiceAddress(server.Address());
    }

    // Starts with the panel ready and runs until the thread has ended.
    void RunToEnd()
    {
        panel->SetInitDone();
        refresh->Start();
        // Waits by pumping because the panel's tasks run on this thread; a plain wait would leave
        // them queued. A failing ASSERT ends this function but not the test that called it, so the
        // tests check their counts again before they index.
        ASSERT_TRUE(panel->PumpUntil([&] { return refresh->IsDone(); }));
    }

    // Follows the keys from the root, e.g. {"GAME", "MESSAGE"} to the description. A missing node
    // at any step gives "<missing>", which keeps it apart from a member with an empty value.
    QString Config(std::initializer_list<const char*> path)
    {
        CJson* node = host.m_pConfig;
        for (const char* key : path)
            node = node ? node->FindChild(QLatin1String(key)) : nullptr;
        return node ? node->GetValue() : QStringLiteral("<missing>");
    }

    // The order matters: members are destroyed from last to first, so the refresh goes first and
    // stops its thread while the panel, the host and the server still exist.
    CLoopbackHttpServer server;
    CPackageHolder host;
    std::shared_ptr<CFakePanel> panel;
    std::unique_ptr<CInfoRefresh> refresh;
};

CLoopbackHttpServer::Handler answer(const QByteArray& json, int status = 200)
{
    // Captures by value because the handler runs later, on the server's thread, when the caller's
    // json may be gone.
    return [json, status](const Request&) {
        return CLoopbackHttpServer::Reply(status, CLoopbackHttpServer::Envelope(json));
    };
}

// Pairs each member of Data with its field: SaveDesc with the message, BottomDesc with the
// contact, StrategyProvider with the credits, StrategyUrl with their link, HelpUrl with "more" and
// IndexUrl with "raiders". All values differ, so a mix-up would show.
TEST(InfoRefresh, AllSixReplacedThenFilledAgain)
{
    ProgramRun run(
        answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"新的说明\",\"BottomDesc\":\"QQ 123\",\"StrategyProvider\":"
               "\"感谢某某提供\",\"StrategyUrl\":\"https://credits.example/new\",\"HelpUrl\":\"http://more.example/"
               "new\",\"IndexUrl\":\"https://raiders.example/new?a=1\"}}"));
    run.RunToEnd();

    ASSERT_EQ(run.panel->Fills().size(), 2u);
    // The first fill shows the packaged values although the reply replaces all six: it does not
    // wait for the service.
    expectFill(run.panel->Fills()[0], packaged(), run.host.m_pPackage);
    CFakePanel::Fill replaced;
    replaced.message = QStringLiteral("新的说明");
    replaced.contact = QStringLiteral("QQ 123");
    replaced.thanks = QStringLiteral("感谢某某提供");
    replaced.urlThanks = QStringLiteral("https://credits.example/new");
    replaced.urlMore = QStringLiteral("http://more.example/new");
    replaced.urlRaiders = QStringLiteral("https://raiders.example/new?a=1");
    expectFill(run.panel->Fills()[1], replaced, run.host.m_pPackage);
    // The fills and the replacements together came as two tasks.
    EXPECT_EQ(run.panel->Posted(), 2);

    // One request: the envelope of {"SoftID":1234} at the service path.
    ASSERT_EQ(run.server.RequestCount(), 1);
    const Request seen = run.server.Requests().front();
    EXPECT_EQ(seen.target, "/gact/223");
    EXPECT_EQ(seen.body, "0" + QByteArray("{\"SoftID\":1234}").toBase64());
}

// One member is enough to cause the second fill, and the five that are absent keep their packaged
// values.
TEST(InfoRefresh, OnlyHelpUrlStillFillsTwice)
{
    ProgramRun run(answer("{\"Code\":\"1\",\"Data\":{\"HelpUrl\":\"http://more.example/only\"}}"));
    run.RunToEnd();
    ASSERT_EQ(run.panel->Fills().size(), 2u);
    CFakePanel::Fill expected = packaged();
    expected.urlMore = QStringLiteral("http://more.example/only");
    expectFill(run.panel->Fills()[1], expected, run.host.m_pPackage);
}

TEST(InfoRefresh, RepliesThatChangeNothing)
{
    struct Case
    {
        const char* what;
        QByteArray reply; // whole HTTP reply
    };
    // Code is compared as text, so "01", " 1" and "1 " do not count although each reads as the
    // number one. The later cases break the envelope instead: plain JSON is no Base64 after its
    // first character, and a single character leaves no Base64 at all.
    const Case cases[] = {
        {"Code \"01\"",
         CLoopbackHttpServer::Reply(200,
                                    CLoopbackHttpServer::Envelope("{\"Code\":\"01\",\"Data\":{\"SaveDesc\":\"n\"}}"))},
        {"Code \" 1\"",
         CLoopbackHttpServer::Reply(200,
                                    CLoopbackHttpServer::Envelope("{\"Code\":\" 1\",\"Data\":{\"SaveDesc\":\"n\"}}"))},
        {"Code \"1 \"",
         CLoopbackHttpServer::Reply(200,
                                    CLoopbackHttpServer::Envelope("{\"Code\":\"1 \",\"Data\":{\"SaveDesc\":\"n\"}}"))},
        {"no Code", CLoopbackHttpServer::Reply(200, CLoopbackHttpServer::Envelope("{\"Data\":{\"SaveDesc\":\"n\"}}"))},
        {"no Data", CLoopbackHttpServer::Reply(200, CLoopbackHttpServer::Envelope("{\"Code\":\"1\"}"))},
        {"not an envelope", CLoopbackHttpServer::Reply(404, "<html><body>Not Found</body></html>")},
        {"plain JSON", CLoopbackHttpServer::Reply(200, "{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}")},
        {"empty body", CLoopbackHttpServer::Reply(200, "")},
        {"one character", CLoopbackHttpServer::Reply(200, "x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray reply = c.reply;
        ProgramRun run([reply](const Request&) { return reply; });
        run.RunToEnd();
        // A useless reply is not asked for again.
        EXPECT_EQ(run.server.RequestCount(), 1);
        ASSERT_EQ(run.panel->Fills().size(), 1u);
        expectFill(run.panel->Fills()[0], packaged(), run.host.m_pPackage);
        // The stored configuration must be untouched too, not just what the panel shows.
        EXPECT_EQ(run.Config({"GAME", "MESSAGE"}), QStringLiteral("packaged description"));
    }
}

TEST(InfoRefresh, RepliesThatCount)
{
    // Here Code is a JSON number, whose text is "1" as well.
    const QByteArray envelope = CLoopbackHttpServer::Envelope("{\"Code\":1,\"Data\":{\"SaveDesc\":\"n\"}}");
    struct Case
    {
        const char* what;
        QByteArray reply;
    };
    const Case cases[] = {
        {"Code as the number 1", CLoopbackHttpServer::Reply(200, envelope)},
        {"error status with an envelope", CLoopbackHttpServer::Reply(500, envelope)},
        // Not followed: the redirect's own body is the reply.
        {"redirect", CLoopbackHttpServer::Reply(302, envelope, "Location: /gact/other\r\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray reply = c.reply;
        ProgramRun run([reply](const Request& request) {
            // A client that followed the redirect would get "x", which changes nothing, so it
            // would fail on the number of fills as well as on the number of requests.
            return request.target == "/gact/223" ? reply : CLoopbackHttpServer::Reply(200, "x");
        });
        run.RunToEnd();
        EXPECT_EQ(run.server.RequestCount(), 1);
        EXPECT_EQ(run.panel->Fills().size(), 2u);
        EXPECT_EQ(run.Config({"GAME", "MESSAGE"}), QStringLiteral("n"));
    }
}

TEST(InfoRefresh, LineBreaksEmptyMembersAndLinkSchemes)
{
    // "\r\n" written as four characters becomes a line break; a real CR LF in the text stays as it is.
    ProgramRun run(answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"one\\r\\ntwo\",\"BottomDesc\":\"three\r\nfour\","
                          "\"StrategyProvider\":\"\",\"StrategyUrl\":\"javascript:alert(1)\",\"HelpUrl\":\"\","
                          "\"IndexUrl\":\"file:///etc/passwd\"}}"));
    run.RunToEnd();
    ASSERT_EQ(run.panel->Fills().size(), 2u);
    CFakePanel::Fill expected = packaged();
    expected.message = QStringLiteral("one\r\ntwo");
    // This CR LF stands raw inside the JSON string, which strict JSON forbids; the expected value
    // shows that the reader accepts and keeps it. The one in SaveDesc arrives as backslash
    // escapes.
    expected.contact = QStringLiteral("three\r\nfour");
    expected.thanks = QString(); // an empty text replaces the credits
    // An empty link and links of other schemes leave the packaged links in place.
    expectFill(run.panel->Fills()[1], expected, run.host.m_pPackage);
}

TEST(InfoRefresh, NoRequestWithoutServiceOrApplicationNumber)
{
    struct Case
    {
        const char* what;
        // An empty string and null differ here: the empty one is put into the environment and
        // turns the service off, null leaves the environment alone.
        const char* environment; // value of CORVANE_INFO_URL, or null to use the server's address
        QByteArray areaMsg;
    };
    // Takes the comma before the member along, so that the rest stays valid JSON. The next line
    // keeps the member and empties its value, which must have the same effect.
    const QByteArray noAppNumber = QByteArray(kAreaMsg).replace(",\"APPNUM\":1234", "");
    const QByteArray emptyAppNumber = QByteArray(kAreaMsg).replace("\"APPNUM\":1234", "\"APPNUM\":\"\"");
    const Case cases[] = {
        {"service turned off", "", kAreaMsg},
        {"no APPNUM", nullptr, noAppNumber},
        {"empty APPNUM", nullptr, emptyAppNumber},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}"), c.areaMsg);
        // ProgramRun has already given its refresh the server's address. A new one without an
        // address replaces it, so that the environment decides.
        if (c.environment) {
            // The address comes from the environment at Start.
            run.refresh = std::make_unique<CInfoRefresh>(&run.host);
            run.refresh->SetPanel(run.panel);
            ASSERT_EQ(::setenv("CORVANE_INFO_URL", c.environment, 1), 0);
        }
        // The variable has to stay set until Start has read it and is removed right after the run,
        // since the environment is shared by all tests of the process.
        run.RunToEnd();
        ::unsetenv("CORVANE_INFO_URL");
        EXPECT_EQ(run.server.RequestCount(), 0);
        // Without a request the panel still gets its packaged values, once.
        ASSERT_EQ(run.panel->Fills().size(), 1u);
        EXPECT_EQ(run.Config({"GAME", "MESSAGE"}), QStringLiteral("packaged description"));
    }
}

TEST(InfoRefresh, ServiceAddressFromTheEnvironment)
{
    ProgramRun run(answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}"));
    // Replaces the refresh that was given an address, so the server can be found through the
    // variable alone.
    run.refresh = std::make_unique<CInfoRefresh>(&run.host);
    run.refresh->SetPanel(run.panel);
    // The variable holds scheme, host and port; the refresh adds the path /gact/223 itself, as the
    // target below shows. setenv copies the text, so the temporary array may go.
    ASSERT_EQ(::setenv("CORVANE_INFO_URL", run.server.Address().toLatin1().constData(), 1), 0);
    run.RunToEnd();
    ::unsetenv("CORVANE_INFO_URL");
    ASSERT_EQ(run.server.RequestCount(), 1);
    EXPECT_EQ(run.server.Requests().front().target, "/gact/223");
    EXPECT_EQ(run.Config({"GAME", "MESSAGE"}), QStringLiteral("n"));
}

TEST(InfoRefresh, NothingBeforeThePanelIsReady)
{
    ProgramRun run(answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}"));
    // Started before there is a panel, then given one that is not yet ready.
    run.refresh = std::make_unique<CInfoRefresh>(&run.host);
    run.refresh->SetServiceAddress(run.server.Address());
    run.refresh->Start();
    run.refresh->SetPanel(run.panel);
    // The refresh has seen the panel and asked it several times whether it is ready (it keeps asking while it is
    // not): up to now nothing was posted or requested, and it is not done.
    ASSERT_TRUE(run.panel->PumpUntil([&] { return run.panel->ReadinessAsked() >= 5; }));
    EXPECT_EQ(run.panel->Posted(), 0);
    EXPECT_EQ(run.server.RequestCount(), 0);
    EXPECT_FALSE(run.refresh->IsDone());
    // Once it is, the refresh runs its course.
    run.panel->SetInitDone();
    ASSERT_TRUE(run.panel->PumpUntil([&] { return run.refresh->IsDone(); }));
    EXPECT_EQ(run.panel->Fills().size(), 2u);
}

TEST(InfoRefresh, WithoutConfigurationTheThreadEnds)
{
    ProgramRun run(answer("{\"Code\":\"1\"}"));
    // The pointer is also set to null, because the refresh has to see that there is no
    // configuration rather than a deleted one.
    delete run.host.m_pConfig;
    run.host.m_pConfig = nullptr;
    // The thread must end by itself even with a panel that is ready; otherwise the pump in
    // RunToEnd runs out and fails.
    run.RunToEnd();
    EXPECT_EQ(run.panel->Posted(), 0);
    EXPECT_EQ(run.server.RequestCount(), 0);
}

TEST(InfoRefresh, AClosedPanelIsNotTouched)
{
    // The reply waits until the panel has closed.
    std::promise<void> gate;
    // Shared because a std::function needs a handler that can be copied, and a plain future can
    // only be moved.
    std::shared_future<void> open = gate.get_future().share();
    ProgramRun run([open](const Request&) {
        open.wait_for(60s); // bounded, so that a failed assertion cannot leave the server waiting
        return CLoopbackHttpServer::Reply(
            200, CLoopbackHttpServer::Envelope("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}"));
    });
    run.panel->SetInitDone();
    run.refresh->Start();
    // The server records a request before it calls the handler, so the count reaches 1 while the
    // reply is still held back. Pumping is needed to get there, since the request follows the
    // first fill.
    ASSERT_TRUE(run.panel->PumpUntil([&] { return run.server.RequestCount() == 1; }));
    // Closing comes before the gate opens; in the other order the reply could be applied first and
    // the test would prove nothing.
    run.panel->Close();
    gate.set_value();
    ASSERT_TRUE(run.panel->PumpUntil([&] { return run.refresh->IsDone(); }));
    // Just the packaged fill from before the closing. The reply that came afterwards changed
    // neither the panel nor the configuration.
    EXPECT_EQ(run.panel->Fills().size(), 1u);
    EXPECT_EQ(run.Config({"GAME", "MESSAGE"}), QStringLiteral("packaged description"));

    // A panel that closes before its first fill ran: no request at all.
    ProgramRun early(answer("{\"Code\":\"1\",\"Data\":{\"SaveDesc\":\"n\"}}"));
    early.panel->SetInitDone();
    early.refresh->Start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Watches the count without pumping, so the first fill is posted but stays in the queue. The
    // deadline keeps a refresh that posts nothing from hanging the test.
    while (early.panel->Posted() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    early.panel->Close();
    // The queued fill is dropped by the closed panel, and the refresh must notice this and end
    // instead of waiting for it to run.
    ASSERT_TRUE(early.panel->PumpUntil([&] { return early.refresh->IsDone(); }));
    EXPECT_TRUE(early.panel->Fills().empty());
    EXPECT_EQ(early.server.RequestCount(), 0);
}

TEST(InfoRefresh, StopIsQuickWhenTheServerNeverAnswers)
{
    ProgramRun run([](const Request&) { return QByteArray(); });
    run.panel->SetInitDone();
    run.refresh->Start();
    // Makes sure the stop meets a thread that is waiting for the reply.
    ASSERT_TRUE(run.panel->PumpUntil([&] { return run.server.RequestCount() == 1; }));
    const auto begin = std::chrono::steady_clock::now();
    run.refresh.reset(); // the owner goes away at exit: its destructor stops the thread
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("stop took %lld ms\n", static_cast<long long>(took.count()));
    // Far below the exchange's own 30-second time-out.
    EXPECT_LT(took, 10s);
    // Runs whatever is still queued, to show that the stopped refresh left no second fill behind.
    run.panel->RunPending();
    EXPECT_EQ(run.panel->Fills().size(), 1u);

    // Stopping a thread that still waits for its panel is as quick.
    ProgramRun waiting(answer("{}"));
    // SetInitDone has not been called on this panel, so the thread has nothing to do but wait.
    waiting.refresh->Start();
    waiting.refresh->Stop();
    // Checked without any pumping: by the time Stop returns, the thread has ended, and it needed
    // no task on this thread to do so.
    EXPECT_TRUE(waiting.refresh->IsDone());
    waiting.refresh->Start(); // does nothing after a stop
    EXPECT_TRUE(waiting.refresh->IsDone());
}

} // namespace
