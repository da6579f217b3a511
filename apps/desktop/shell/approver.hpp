// The connection approval prompt: one small always-on-top window per
// request of the host, showing the web interface's approval page, with the
// system's message dialog as the fallback when no window can be shown.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWebEngineView>

#include <cstdint>
#include <map>
#include <string>

namespace veltor_desktop::shell {

class Web;

// "approval-<id>": undecorated, always on top, 440 × 348, centred, focused.
// Its page learns the id from `__VELTORA_APPROVAL__` before its own scripts
// run. Any close denies the request.
class ApprovalWindow final : public QWebEngineView {
    Q_OBJECT
public:
    ApprovalWindow(std::uint32_t id, Web& web);
    ~ApprovalWindow() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::uint32_t id_;
};

// Lives on the main thread; installs the host's approver, which may be
// called from any thread.
class Approver final : public QObject {
    Q_OBJECT
public:
    explicit Approver(Web& web);

    // Destroys the window with this label at once; from any thread.
    void close_window(const std::string& label);

private:
    void open(std::uint32_t id, const std::string& who);
    void ask_with_dialog(std::uint32_t id, const std::string& who);

    Web& web_;
    std::map<std::string, QPointer<ApprovalWindow>> windows_;
};

}  // namespace veltor_desktop::shell
