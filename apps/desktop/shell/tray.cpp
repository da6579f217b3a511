#include "shell/tray.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <thread>

#include "platform/copy_text.hpp"
#include "veltor/log.hpp"
#include "veltor_agent/host/host.hpp"

namespace veltor_desktop::shell {
namespace {

namespace host = veltor_agent::host;

class TrayCheckItem final : public CheckItem {
public:
    explicit TrayCheckItem(QAction* action) : action_(action) {}
    void set_checked(bool checked) override {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [action = action_, checked] {
                if (action) action->setChecked(checked);
            },
            Qt::AutoConnection);
    }

private:
    QPointer<QAction> action_;
};

QAction* add_item(QMenu& menu, const char* id, const QString& label) {
    QAction* action = menu.addAction(label);
    action->setObjectName(QString::fromLatin1(id));
    return action;
}

}  // namespace

Tray::Tray(AppState& state, const QIcon& icon, std::function<void()> show_main, std::function<void()> quit)
    : state_(state), show_main_(std::move(show_main)), quit_(std::move(quit)), base_tooltip_(veltor_desktop::base_tooltip(state.id)) {
    status_ = add_item(menu_, "status", QString());
    status_->setEnabled(false);
    status_->setVisible(false);
    add_item(menu_, "id", QString::fromStdString("Device ID: " + pretty_id(state.id)))->setEnabled(false);
    add_item(menu_, "copy_id", QStringLiteral("Copy device ID"));
    add_item(menu_, "copy_pw", QStringLiteral("Copy access password"));
    menu_.addSeparator();
    toggle_ = add_item(menu_, "toggle", QStringLiteral("Allow remote access"));
    toggle_->setCheckable(true);
    {
        std::lock_guard lock(state.inner_mutex);
        toggle_->setChecked(state.inner.settings.sharing != false);
    }
    menu_.addSeparator();
    add_item(menu_, "open", QStringLiteral("Open Veltora"));
    add_item(menu_, "quit", QStringLiteral("Quit Veltora"));
    // Each click is carried out on the main thread, from the menu's own signal.
    connect(&menu_, &QMenu::triggered, this, [this](QAction* action) { on_menu(action->objectName()); });

    icon_.setIcon(icon);
    icon_.setToolTip(QString::fromStdString(base_tooltip_));
    icon_.setContextMenu(&menu_);
    // The menu opens on a left click too.
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        veltor::log::get("veltor_desktop::tray")->warn("no system tray is available; the tray icon stays hidden until one appears");
    }
    icon_.show();
}

std::shared_ptr<CheckItem> Tray::check_item() { return std::make_shared<TrayCheckItem>(toggle_); }

void Tray::on_menu(const QString& id) {
    if (id == "copy_id") {
        std::string current = host::current_device_id();
        platform::copy_to_clipboard(current.empty() ? state_.id : current);
    } else if (id == "copy_pw") {
        std::lock_guard lock(state_.inner_mutex);
        platform::copy_to_clipboard(state_.inner.password);
    } else if (id == "toggle") {
        bool sharing = true;
        {
            std::lock_guard lock(state_.inner_mutex);
            sharing = state_.inner.settings.sharing != false;
        }
        apply_sharing(state_, !sharing);
    } else if (id == "open") {
        show_main_();
    } else if (id == "quit") {
        quit_();
    }
}

void Tray::show_status(const TrayStatus& status) {
    const auto title = status_title(status);
    status_->setText(title ? QString::fromStdString(*title) : QString());
    status_->setVisible(title.has_value());
    icon_.setToolTip(QString::fromStdString(status_tooltip(base_tooltip_, status)));
}

void start_status_loop(Tray& tray) {
    QPointer<Tray> target(&tray);
    // Detached on purpose: it polls for as long as the process lives and
    // holds nothing that needs releasing.
    std::thread([target] {
        TrayStatus shown;
        for (;;) {
            TrayStatus now;
            now.in_session = host::IN_SESSION.load(std::memory_order_acquire);
            now.agent = host::agent_session();
            if (now != shown) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [target, now] {
                        if (target) target->show_status(now);
                    },
                    Qt::BlockingQueuedConnection);
                shown = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    }).detach();
}

}  // namespace veltor_desktop::shell
