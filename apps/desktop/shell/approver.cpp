#include "shell/approver.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <memory>

#include "approvals.hpp"
#include "shell/icon.hpp"
#include "shell/web.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/host/host.hpp"

namespace veltor_desktop::shell {
namespace {

namespace host = veltor_agent::host;

constexpr int kWidth = 440;
constexpr int kHeight = 348;
constexpr char kTitle[] = "Veltora connection request";

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop_lib"); }

void on_main_thread(QObject* context, std::function<void()> work) {
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

// Held by the host while it waits. Dropping it (an answer arrived, the 45 s
// passed, the host task stopped) ends the request and closes its window.
class Waiting final : public host::PendingApproval {
public:
    Waiting(Approver* approver, std::uint32_t id) : approver_(approver), id_(id) {}
    ~Waiting() override {
        (void)approvals().resolve(id_, false);
        if (approver_) approver_->close_window(approval_label(id_));
    }

private:
    QPointer<Approver> approver_;
    std::uint32_t id_;
};

}  // namespace

ApprovalWindow::ApprovalWindow(std::uint32_t id, Web& web) : id_(id) {
    const QString label = QString::fromStdString(approval_label(id));
    setObjectName(label);
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(app_icon());
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(kWidth, kHeight);
    // The label as the window's role, so that tools looking at the X
    // windows can tell the requests apart.
    winId();
    if (QWindow* native = windowHandle()) native->setProperty("_q_xcb_wm_window_role", label);

    auto* page = new AppPage(web, this);
    QWebEngineScript script;
    script.setName(QStringLiteral("veltora-approval-id"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QStringLiteral("window.__VELTORA_APPROVAL__ = %1;").arg(id));
    page->scripts().insert(script);
    setPage(page);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), QSize(kWidth, kHeight));
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    load(web.start_url());
}

ApprovalWindow::~ApprovalWindow() {
    // However the window goes, an open request is denied.
    (void)approvals().resolve(id_, false);
}

void ApprovalWindow::closeEvent(QCloseEvent* event) {
    (void)approvals().resolve(id_, false);
    event->accept();
}

Approver::Approver(Web& web) : web_(web) {
    QPointer<Approver> self(this);
    host::set_approver(std::make_shared<const host::ApproverFn>(
        [self](std::string label, host::ApprovalAnswer answer) -> std::unique_ptr<host::PendingApproval> {
            // The entry exists before the window, so its page finds it on load.
            const std::uint32_t id = approvals().open(label, std::move(answer));
            if (self) {
                on_main_thread(self, [self, id, label] {
                    if (self) self->open(id, label);
                });
            }
            return std::make_unique<Waiting>(self, id);
        }));
}

void Approver::open(std::uint32_t id, const std::string& who) {
    // The host may have stopped waiting before the main thread got here.
    if (!approvals().is_open(id)) return;
    auto* window = new ApprovalWindow(id, web_);
    if (!window->windowHandle()) {
        logger()->warn("approval window failed (no native window); using the system dialog");
        delete window;
        ask_with_dialog(id, who);
        return;
    }
    windows_[approval_label(id)] = window;
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus();
}

void Approver::ask_with_dialog(std::uint32_t id, const std::string& who) {
    // The dialog answers the request itself; the window's entry is no
    // longer needed, its answer travels with the dialog.
    auto answer = approvals().take(id);
    if (!answer) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(kTitle),
                                QString::fromStdString(approval_text(who)));
    QPushButton* allow = box->addButton(QStringLiteral("Allow"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Deny"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, allow, answer = std::move(answer)] { answer(box->clickedButton() == allow); });
    box->open();
}

void Approver::close_window(const std::string& label) {
    QPointer<Approver> self(this);
    on_main_thread(this, [self, label] {
        if (!self) return;
        const auto it = self->windows_.find(label);
        if (it == self->windows_.end()) return;
        QPointer<ApprovalWindow> window = it->second;
        self->windows_.erase(it);
        // deleteLater: a page's own command may be what asked, and a view
        // must not be destroyed inside its page's callback.
        if (window) {
            window->hide();
            window->deleteLater();
        }
    });
}

}  // namespace veltor_desktop::shell
