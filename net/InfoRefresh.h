// The start-up refresh: once per run, a background thread fills the main panel from the configuration, asks the
// maker's info service for current texts and links, and when it answers, replaces up to six configuration values
// and fills the panel again.
//
// Threads. The thread never touches a widget or the configuration while the user-interface thread may use them:
// the fills, and the replacements with the second fill, are handed to the user-interface thread through the
// panel's PostToUi as one queued call each. A panel that has closed drops what is posted to it. The first fill's
// task also reads the application number ("APPNUM") for the request, so the configuration is read there too.
//
// No request is made when the configuration has no "APPNUM" (or an empty one) or when no service address is
// configured (InfoServiceUrl(), read at Start); the panel is then filled once. The exchange gives up after the
// client's time-outs (10 s to connect, 30 s in all), and Stop abandons it at once.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <thread>

class CJson;
class CPackageHolder;

// What the refresh needs of the main panel. The window implements it; tests use a fake.
class IInfoPanel
{
public:
    virtual ~IInfoPanel() = default;

    // True once the panel has finished its initialisation; callable from any thread.
    virtual bool IsInitDone() const = 0;
    // Runs task on the user-interface thread, after the tasks posted before it; dropped once the panel has closed.
    // Callable from any thread, also after the panel closed.
    virtual void PostToUi(std::function<void()> task) = 0;
    // Fills the panel's texts, links and icon from the host's configuration and package table. User-interface
    // thread only.
    virtual void FillFromConfig(CJson* packageTable) = 0;
};

// Owns the refresh thread of one run.
class CInfoRefresh
{
public:
    // host outlives this object; its configuration is only changed on the user-interface thread.
    explicit CInfoRefresh(CPackageHolder* host);
    // Stops the thread (see Stop).
    ~CInfoRefresh();
    CInfoRefresh(const CInfoRefresh&) = delete;
    CInfoRefresh& operator=(const CInfoRefresh&) = delete;

    // The panel the thread waits for; may be set before or after Start, from any thread.
    void SetPanel(std::shared_ptr<IInfoPanel> panel);
    // Starts the thread (once; later calls do nothing).
    void Start();
    // Ends the thread without waiting for a slow exchange to finish on its own: a running exchange is abandoned
    // at once. Returns when the thread no longer runs.
    void Stop();

    // Replaces the configured service address (scheme, host, port) with this one; the request goes to
    // InfoServiceUrl(address). Only before Start.
    void SetServiceAddress(const QString& address);
    // True once the thread has run to its end (or was stopped); callable from any thread.
    bool IsDone() const;

private:
    struct Shared;
    // The thread routine: waits for the panel, has it filled, makes one exchange and hands the replacements
    // and the second fill to the user-interface thread.
    static void InfoRefreshThread(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

// Path of the info service below its address.
extern const char kInfoServicePath[]; // "/gact/223"
// Name of the environment variable that overrides the built-in service address.
extern const char kInfoUrlVariable[]; // "CORVANE_INFO_URL"

// The URL of the info service: the environment variable CORVANE_INFO_URL when it is set (an empty value turns the
// service off), otherwise the address the program was built with (CMake cache variable CORVANE_INFO_URL, empty by
// default), followed by "/gact/223". Empty when no address is configured: then no request is made.
QString InfoServiceUrl();
// The same for a given address ("http://host:port"); trailing slashes are dropped.
QString InfoServiceUrl(const QString& address);

// Returns text with every backslash, "r", backslash, "n" replaced by CR LF.
QString UnescapeLineBreaks(const QString& text);

// Applies a reply of the info service to the configuration, if its "Code" is exactly "1" and it carries "Data":
// each of SaveDesc, BottomDesc, StrategyProvider, StrategyUrl, HelpUrl, IndexUrl found in "Data" replaces, after
// UnescapeLineBreaks, GAME.MESSAGE, GAME.CONTACT, GAME.TANHKS, GAME.URL.TANHKS, GAME.URL.MORE and GAME.URL.RAIDERS.
// A link is replaced only by an http or https address; a configuration node that is missing is skipped. Returns
// true when the panel is to be filled again (Code "1" with "Data").
bool ApplyInfoReply(CJson* config, const CJson* reply);
// True for an absolute http or https URL with a host.
bool IsWebLink(const QString& text);
