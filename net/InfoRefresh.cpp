/*
 * Drives one background thread through a fixed sequence: wait for a panel, post a first fill, wait
 * for its outcome, send one request, post the changes a good reply brings. The owner, the thread
 * and the posted tasks meet in one Shared block; its lock guards the hand-over and its condition
 * variable carries news of a stop or a finished first fill. Posted tasks hold the block and the
 * panel weakly, so they do nothing once either is gone. Stop works at every stage, as both waits
 * test the stop flag and the exchange has an abort object.
 */
#include "net/InfoRefresh.h"

#include "net/HttpClient.h"
#include "package/SavePackage.h"
#include "json/CJson.h"

#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#ifndef CORVANE_INFO_URL_DEFAULT
#define CORVANE_INFO_URL_DEFAULT ""
#endif

const char kInfoServicePath[] = "/gact/223";
const char kInfoUrlVariable[] = "CORVANE_INFO_URL";

struct CInfoRefresh::Shared
{
    explicit Shared(CPackageHolder* owner) : host(owner) {}

    // Leaves Pending once and never returns to it: Ticket::Finish ignores a second report.
    enum class FirstFill
    {
        Pending, // posted, not yet run
        Done,    // the panel was filled and the application number read
        Dropped, // never ran: the panel closed first
    };

    CPackageHolder* const host;
    // Fixed before the thread starts.
    bool hasConfig = false;
    QString url;

    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock.
    std::shared_ptr<IInfoPanel> panel;
    // Tells an address given as empty from none given: after SetServiceAddress with an empty text,
    // Start does not fall back to the configured address.
    bool urlSet = false;
    bool started = false;
    bool stop = false;
    FirstFill firstFill = FirstFill::Pending;
    bool hasSoftId = false;
    QString softId;

    CHttpAbort abort;
    std::atomic<bool> done{false};
};

namespace {

// Compares text, not a number, so "01" or a missing "Code" does not pass.
bool codeIsOne(const CJson& reply)
{
    const CJson* code = reply.FindChild(QStringLiteral("Code"));
    return code && code->GetValue() == QStringLiteral("1");
}

} // namespace

CInfoRefresh::CInfoRefresh(CPackageHolder* host) : m_shared(std::make_shared<Shared>(host)) {}

CInfoRefresh::~CInfoRefresh()
{
    Stop();
}

void CInfoRefresh::SetPanel(std::shared_ptr<IInfoPanel> panel)
{
    std::lock_guard<std::mutex> lock(m_shared->lock);
    m_shared->panel = std::move(panel);
    m_shared->wake.notify_all();
}

void CInfoRefresh::SetServiceAddress(const QString& address)
{
    std::lock_guard<std::mutex> lock(m_shared->lock);
    // The thread reads url without the lock. That works only because url no longer changes once
    // started is set.
    if (m_shared->started) {
        return;
    }
    m_shared->url = InfoServiceUrl(address);
    m_shared->urlSet = true;
}

void CInfoRefresh::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        if (m_shared->started) {
            return;
        }
        m_shared->started = true;
        m_shared->hasConfig = m_shared->host && m_shared->host->m_pConfig;
        if (!m_shared->urlSet) {
            m_shared->url = InfoServiceUrl();
        }
    }
    m_thread = std::thread(&CInfoRefresh::InfoRefreshThread, m_shared);
}

void CInfoRefresh::Stop()
{
    {
        // The flag is set and signalled under the lock, so the thread cannot miss it between
        // testing its condition and going to sleep. The lock is released before the join below,
        // because the thread needs it to see the flag.
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->started = true; // a later Start does nothing
        m_shared->stop = true;
        m_shared->wake.notify_all();
    }
    m_shared->abort.Abort();
    if (m_thread.joinable()) {
        // A thread cannot join itself. When the thread's own code leads here it is detached, and
        // its shared_ptr keeps the Shared block alive until it ends.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    m_shared->done.store(true);
}

bool CInfoRefresh::IsDone() const
{
    return m_shared->done.load();
}

void CInfoRefresh::InfoRefreshThread(std::shared_ptr<Shared> shared)
{
    // Marks the end on each way out of the routine. Being the first local, it is destroyed last.
    // Done therefore means that the second fill was posted or given up, not that it has already
    // run.
    struct DoneMark
    {
        Shared& state;
        ~DoneMark() { state.done.store(true); }
    } doneMark{*shared};
    if (!shared->hasConfig) {
        return;
    }

    // Wait for the panel to finish its initialisation.
    std::weak_ptr<IInfoPanel> weakPanel;
    for (;;) {
        std::shared_ptr<IInfoPanel> panel;
        {
            std::lock_guard<std::mutex> lock(shared->lock);
            if (shared->stop) {
                return;
            }
            // The pointer is copied under the lock and IsInitDone is called after its release, so
            // the panel's code never runs while the lock is held.
            panel = shared->panel;
        }
        if (panel && panel->IsInitDone()) {
            // Only a weak reference is kept from here on, so a slow exchange does not keep a
            // closed panel alive.
            weakPanel = panel;
            break;
        }
        std::unique_lock<std::mutex> lock(shared->lock);
        // The condition tests stop alone. A panel set meanwhile, or one that finishes its
        // initialisation, is noticed at the next pass, about 10 ms later at most.
        shared->wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return shared->stop; });
    }

    // First fill, on the user-interface thread. The same task reads the application number, so that the
    // configuration is only ever read where it is written. The ticket tells this thread whether the task ran
    // or was dropped unrun (the panel closed).
    class Ticket
    {
    public:
        explicit Ticket(std::weak_ptr<Shared> state) : m_state(std::move(state)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket()
        {
            // Runs when the last copy of the posted task goes away. After a completed Run the
            // state is no longer Pending and Finish changes nothing; otherwise the fill is
            // recorded as Dropped and the waiting thread wakes.
            if (auto state = m_state.lock()) {
                Finish(*state, false, nullptr);
            }
        }
        void Run(const std::weak_ptr<IInfoPanel>& weakTarget)
        {
            auto state = m_state.lock();
            auto target = weakTarget.lock();
            if (!state || !target) {
                return;
            }
            // The fill comes before Finish, so the thread sends its request only after the panel
            // has shown the configured values.
            target->FillFromConfig(state->host->m_pPackage);
            const CJson* config = state->host->m_pConfig;
            Finish(*state, true, config ? config->FindChild(QStringLiteral("APPNUM")) : nullptr);
        }

    private:
        static void Finish(Shared& state, bool filled, const CJson* appNumber)
        {
            std::lock_guard<std::mutex> lock(state.lock);
            if (state.firstFill != Shared::FirstFill::Pending) {
                return;
            }
            state.firstFill = filled ? Shared::FirstFill::Done : Shared::FirstFill::Dropped;
            // An empty number counts as none.
            state.hasSoftId = appNumber && !appNumber->GetValue().isEmpty();
            state.softId = appNumber ? appNumber->GetValue() : QString();
            state.wake.notify_all();
        }
        std::weak_ptr<Shared> m_state;
    };
    {
        // The block ends the thread's own hold on the ticket. Were it kept through the wait below,
        // a dropped task would not destroy the ticket, and only Stop would end the wait.
        auto ticket = std::make_shared<Ticket>(shared);
        auto panel = weakPanel.lock();
        if (!panel) {
            return;
        }
        panel->PostToUi([ticket, weakPanel] { ticket->Run(weakPanel); });
    }
    QString softId;
    {
        std::unique_lock<std::mutex> lock(shared->lock);
        shared->wake.wait(lock, [&] { return shared->stop || shared->firstFill != Shared::FirstFill::Pending; });
        // No request without an application number or without a configured service.
        if (shared->stop || shared->firstFill != Shared::FirstFill::Done || !shared->hasSoftId ||
            shared->url.isEmpty()) {
            return;
        }
        softId = shared->softId;
    }

    // The one exchange.
    CJson request;
    request.AddChild(QStringLiteral("SoftID"), softId);
    // Held by a shared_ptr because the task posted below carries the reply, and a std::function
    // accepts only copyable captures.
    std::shared_ptr<CJson> reply(PostJsonRequest(shared->url, &request, &shared->abort));
    if (!reply || shared->abort.IsAborted() || !codeIsOne(*reply)) {
        return;
    }

    // The replacements and the second fill, as one task on the user-interface thread.
    auto panel = weakPanel.lock();
    if (!panel) {
        return;
    }
    std::weak_ptr<Shared> weakShared = shared;
    panel->PostToUi([weakShared, weakPanel, reply] {
        auto state = weakShared.lock();
        auto target = weakPanel.lock();
        if (!state || !target) {
            return;
        }
        // The configuration changes here, on the user-interface thread, and the panel is filled
        // again only if the reply was accepted.
        if (ApplyInfoReply(state->host->m_pConfig, reply.get())) {
            target->FillFromConfig(state->host->m_pPackage);
        }
    });
}

QString InfoServiceUrl()
{
    const QString address = qEnvironmentVariableIsSet(kInfoUrlVariable) ? qEnvironmentVariable(kInfoUrlVariable)
                                                                        : QStringLiteral(CORVANE_INFO_URL_DEFAULT);
    return InfoServiceUrl(address);
}

QString InfoServiceUrl(const QString& address)
{
    QString base = address.trimmed();
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    if (base.isEmpty()) {
        return QString();
    }
    return base + QLatin1String(kInfoServicePath);
}

QString UnescapeLineBreaks(const QString& text)
{
    QString result = text;
    // The search text is four characters long and its replacement two. An escaped "\n" without the
    // "\r" before it stays as it is.
    return result.replace(QStringLiteral("\\r\\n"), QStringLiteral("\r\n"));
}

bool IsWebLink(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // A relative text such as "page.html" can be a valid QUrl, so the host is tested as well.
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme();
    return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

bool ApplyInfoReply(CJson* config, const CJson* reply)
{
    if (!config || !reply || !codeIsOne(*reply)) {
        return false;
    }
    const CJson* data = reply->FindChild(QStringLiteral("Data"));
    if (!data) {
        return false;
    }
    struct Replacement
    {
        const char* member; // in "Data"
        const char* group;  // below "GAME", or null
        const char* key;
        bool link;
    };
    // Each row is a path below "GAME": StrategyUrl leads to URL and then TANHKS, while SaveDesc
    // leads straight to MESSAGE. Link rows must pass IsWebLink, so an empty link keeps the old
    // value, whereas an empty text replaces it.
    static const Replacement kReplacements[] = {
        {"SaveDesc", nullptr, "MESSAGE", false},
        {"BottomDesc", nullptr, "CONTACT", false},
        {"StrategyProvider", nullptr, "TANHKS", false},
        {"StrategyUrl", "URL", "TANHKS", true},
        {"HelpUrl", "URL", "MORE", true},
        {"IndexUrl", "URL", "RAIDERS", true},
    };
    for (const Replacement& r : kReplacements) {
        const CJson* member = data->FindChild(QLatin1String(r.member));
        if (!member) {
            continue;
        }
        const QString value = UnescapeLineBreaks(member->GetValue());
        if (r.link && !IsWebLink(value)) {
            continue;
        }
        CJson* node = config->FindChild(QStringLiteral("GAME"));
        if (node && r.group) {
            node = node->FindChild(QLatin1String(r.group));
        }
        // A step that finds nothing leaves node null, and the later steps and SetValue are
        // skipped. No node is created.
        if (node) {
            node = node->FindChild(QLatin1String(r.key));
        }
        if (node) {
            node->SetValue(value);
        }
    }
    return true;
}
