#include "shell/web.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <memory>
#include <utility>

#include "shell/window_move.hpp"
#include "veltor/log.hpp"

namespace veltor_desktop::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop::web"); }

QString read_resource(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

QString origin_of(const QUrl& url) {
    QString origin = url.scheme() + "://" + url.host();
    if (url.port() != -1) origin += ":" + QString::number(url.port());
    return origin;
}

}  // namespace

void register_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: a secure context has storage, WebCrypto and WebRTC like https.
    // CORS-enabled: the page's XMLHttpRequest reaches its own files.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != kHost) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    // The raw path: the lookup rules decode percent escapes themselves.
    const auto served = table_.serve(url.path(QUrl::FullyEncoded).toStdString());
    if (!served) return job->fail(QWebEngineUrlRequestJob::RequestFailed);
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served->content_type), buffer);
}

Bridge::Bridge(QWebEnginePage* page, Web& web, WindowMover& mover)
    : QObject(page), page_(page), web_(web), mover_(mover) {}

void Bridge::invoke(int call, const QString& command, const QString& args) {
    // The navigation rules keep foreign pages out of our windows; this is the
    // last word should one get in anyway.
    if (!web_.is_own(page_->url())) {
        emit reply(call, false, QStringLiteral("\"this page may not invoke commands\""));
        return;
    }
    web_.dispatch(*this, call, command, args);
}

void Bridge::start_window_move() {
    if (web_.is_own(page_->url())) mover_.start();
}

AppPage::AppPage(Web& web, QObject* parent) : QWebEnginePage(web.profile(), parent), web_(web) {
    auto* channel = new QWebChannel(this);
    auto* bridge = new Bridge(this, web, *new WindowMover(this));
    channel->registerObject(QStringLiteral("shell"), bridge);
    setWebChannel(channel);
    web.bridges_.emplace_back(bridge);
    // The page's copy buttons and the viewer's clipboard sync write and read
    // the system clipboard; only the application's own pages may.
    allow_clipboard(url());
    connect(this, &QWebEnginePage::urlChanged, this, &AppPage::allow_clipboard);
}

void AppPage::allow_clipboard(const QUrl& url) {
    const bool own = web_.is_own(url);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, own);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, own);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    if (web_.is_own(url)) return true;
    if (url.scheme() == "blob" && web_.is_own(QUrl(url.path()))) return true;
    if (!is_main_frame && url.scheme() == "about") return true;
    logger()->info("refused to open {} inside the application", url.toString().toStdString());
    return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

Web::Web(const AppContext& context, commands::Dispatcher& dispatcher, commands::Context& command_context)
    : context_(context), dispatcher_(dispatcher), command_context_(command_context) {
    // A named profile keeps the page's storage from one run to the next.
    profile_ = new QWebEngineProfile(QStringLiteral("veltora"));
    handler_ = std::make_unique<AssetSchemeHandler>(context.assets);
    profile_->installUrlSchemeHandler(kScheme, handler_.get());

    QWebEngineScript script;
    script.setName(QStringLiteral("veltora-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridge_script());
    profile_->scripts()->insert(script);
}

Web::~Web() {
    profile_->removeUrlSchemeHandler(handler_.get());
    delete profile_;
}

QString Web::bridge_script() const {
    QString script = read_resource(QStringLiteral(":/veltora/bridge.js"));
    const QString channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (script.isEmpty() || channel.isEmpty()) logger()->error("the page bridge's scripts are missing");
    QJsonArray origins{QString(kScheme) + "://" + kHost};
    if (context_.dev_url) origins.append(origin_of(QUrl(QString::fromStdString(*context_.dev_url))));
    script.replace(QStringLiteral("/*@OWN_ORIGINS@*/"), QString::fromUtf8(QJsonDocument(origins).toJson(QJsonDocument::Compact)));
    script.replace(QStringLiteral("/*@QWEBCHANNEL@*/"), channel);
    return script;
}

QUrl Web::start_url() const {
    if (context_.dev_url) return QUrl(QString::fromStdString(*context_.dev_url));
    return QUrl(QString(kScheme) + "://" + kHost + "/");
}

bool Web::is_own(const QUrl& url) const {
    if (url.scheme() == kScheme && url.host() == kHost) return true;
    return context_.dev_url && origin_of(url) == origin_of(QUrl(QString::fromStdString(*context_.dev_url)));
}

const std::vector<QPointer<Bridge>>& Web::live_bridges() {
    std::erase_if(bridges_, [](const QPointer<Bridge>& b) { return b.isNull(); });
    return bridges_;
}

void Web::emit_event(const QString& name, const QString& payload_json) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, name, payload_json] {
            for (const auto& bridge : live_bridges()) emit bridge->event(name, payload_json);
        },
        Qt::QueuedConnection);
}

void Web::when_events_delivered(std::function<void()> then) {
    // A page runs scripts in the order it is sent messages, so a script's
    // answer means every event sent before it has reached the page. A page
    // that hangs must not keep the program from restarting.
    constexpr int kBoundMs = 2000;
    struct Waiting {
        std::size_t pages = 0;
        std::function<void()> then;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{0, std::move(then)});
    const auto finish = [waiting] {
        if (auto run = std::exchange(waiting->then, nullptr)) run();
    };
    waiting->pages = live_bridges().size();
    if (waiting->pages == 0) return finish();
    QTimer::singleShot(kBoundMs, QCoreApplication::instance(), finish);
    for (const auto& bridge : bridges_) {
        bridge->page()->runJavaScript(QStringLiteral("0"), QWebEngineScript::ApplicationWorld,
                                      [waiting, finish](const QVariant&) {
                                          if (--waiting->pages == 0) finish();
                                      });
    }
}

void Web::dispatch(Bridge& bridge, int call, const QString& command, const QString& args) {
    QPointer<Bridge> target(&bridge);
    auto reply = [target, call](commands::Outcome outcome) {
        const bool ok = outcome.ok();
        const std::string text = ok ? veltor::json::dump_lossy(outcome.value())
                                    : veltor::json::dump_lossy(veltor::json::Value(outcome.error().full()));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, call, ok, json = QString::fromStdString(text)] {
                if (target) emit target->reply(call, ok, json);
            },
            Qt::QueuedConnection);
    };
    dispatcher_.invoke(command.toStdString(), args.toStdString(), command_context_, std::move(reply));
}

}  // namespace veltor_desktop::shell
