// The web side of the shell's windows: the embedded web interface served
// under the application's own scheme, the page global through which the
// web interface invokes commands and hears events, and the rule that only
// the application's own pages get either.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

#include <functional>
#include <memory>
#include <vector>

#include "commands/dispatch.hpp"
#include "context.hpp"

class QWebEngineProfile;
class QWebChannel;

namespace veltor_desktop::shell {

class Web;
class WindowMover;

// "veltora://localhost": the origin of the embedded web interface.
inline constexpr char kScheme[] = "veltora";
inline constexpr char kHost[] = "localhost";

// Registers the scheme as secure (so the page gets storage, WebCrypto and
// WebRTC); must run before the application object exists.
void register_scheme();

// Serves embedded files. Each request decompresses its own copy, so
// requests on any thread need no lock.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    explicit AssetSchemeHandler(const assets::Table& table, QObject* parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent), table_(table) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const assets::Table& table_;
};

// The object a page's script reaches over its web channel. One per page.
class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(QWebEnginePage* page, Web& web, WindowMover& mover);

public slots:
    // `args` is the argument object as JSON text. The answer comes back as
    // reply(call, ok, json): the result, or the failure text as a JSON string.
    void invoke(int call, const QString& command, const QString& args);
    // A press on one of the page's drag regions: the window follows the
    // pointer while the button stays down.
    void start_window_move();

signals:
    void reply(int call, bool ok, const QString& json);
    void event(const QString& name, const QString& payload);

public:
    QWebEnginePage* page() const { return page_; }

private:
    QWebEnginePage* page_;
    Web& web_;
    WindowMover& mover_;
};

// Every window of the application shows one of these pages: own origin
// only, no pop-up windows, a bridge on its own web channel.
class AppPage final : public QWebEnginePage {
    Q_OBJECT
public:
    AppPage(Web& web, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void allow_clipboard(const QUrl& url);

    Web& web_;
};

class Web {
public:
    Web(const AppContext& context, commands::Dispatcher& dispatcher, commands::Context& command_context);
    ~Web();

    QWebEngineProfile* profile() const { return profile_; }
    // Where every window starts: the development server in a development
    // build, else the embedded page.
    QUrl start_url() const;
    // Whether a page at `url` belongs to the application.
    bool is_own(const QUrl& url) const;

    // To every live page; from any thread.
    void emit_event(const QString& name, const QString& payload_json);
    // Runs `then` once every live page has taken the events emitted before
    // the call, or after a short bound when a page does not answer. On the
    // main thread.
    void when_events_delivered(std::function<void()> then);

    void dispatch(Bridge& bridge, int call, const QString& command, const QString& args);

private:
    friend class AppPage;
    QString bridge_script() const;
    // The bridges of the pages still open; closed pages' are forgotten here.
    const std::vector<QPointer<Bridge>>& live_bridges();

    const AppContext& context_;
    commands::Dispatcher& dispatcher_;
    commands::Context& command_context_;
    QWebEngineProfile* profile_ = nullptr;
    std::unique_ptr<AssetSchemeHandler> handler_;
    std::vector<QPointer<Bridge>> bridges_;
};

}  // namespace veltor_desktop::shell
