#include "app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "context.hpp"
#include "devtools.hpp"
#include "host_task_options.hpp"
#include "log_setup.hpp"
#include "settings.hpp"
#include "shell/approver.hpp"
#include "shell/icon.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"
#include "shell/web.hpp"
#include "single_instance.hpp"
#include "state.hpp"
#include "update/release.hpp"
#include "update_period.hpp"
#include "update_watch.hpp"
#include "veltor/env.hpp"
#include "veltor/fs.hpp"
#include "veltor_agent/access/auth.hpp"
#include "veltor_agent/host/host.hpp"
#include "veltor_agent/host/runtime.hpp"
#include "veltor_agent/host/state_dir.hpp"
#include "veltor_agent/host/state_lock.hpp"
#include "veltor_agent/session/pipeline.hpp"

namespace veltor_desktop {
namespace {

namespace host = veltor_agent::host;

std::shared_ptr<spdlog::logger> logger() { return veltor::log::get("veltor_desktop"); }

// A failure the program cannot go on from: said on standard error and in
// the log, then the process ends.
[[noreturn]] void fatal(const std::string& text) {
    logger()->error("{}", text);
    std::fprintf(stderr, "veltora: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The context is built on a thread of its own with an 8 MiB stack, so that
// building it never depends on the main thread's stack limit.
AppContext build_context_on_large_stack() {
    struct Job {
        std::optional<veltor::Result<AppContext>> built;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    const bool created = pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) == 0 &&
                         pthread_create(
                             &thread, &attr,
                             [](void* arg) -> void* {
                                 static_cast<Job*>(arg)->built.emplace(build_context());
                                 return nullptr;
                             },
                             &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!*job.built) {
        std::fprintf(stderr, "veltora: the generated application context failed during creation: %s\n",
                     job.built->error().full().c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.built).value();
}

// What commands reach of the windows.
class QtShell final : public commands::Shell {
public:
    void attach(shell::MainWindow* window, shell::Web* web, shell::Approver* approver) {
        window_ = window;
        web_ = web;
        approver_ = approver;
    }
    void show_main() override {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window = window_] {
                if (window) window->show_main();
            },
            Qt::AutoConnection);
    }
    void quit(int code) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
                                  Qt::QueuedConnection);
    }
    void emit_event(std::string event, commands::Value payload) override {
        if (web_) web_->emit_event(QString::fromStdString(event), QString::fromStdString(veltor::json::dump_lossy(payload)));
    }

    void close_window(const std::string& label) override {
        if (approver_) approver_->close_window(label);
    }

    void restart(std::function<void()> start) override {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [web = web_, start = std::move(start)]() mutable {
                if (web) web->when_events_delivered(std::move(start));
                else start();
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<shell::MainWindow> window_;
    shell::Web* web_ = nullptr;
    QPointer<shell::Approver> approver_;
};

// Another host owns the state directory: this start ends before it hosts
// anything. A person who started the program from a menu or at login reads
// no terminal, so the reason is also shown in a message box.
[[noreturn]] void refuse_to_start(const std::string& reason, int argc, char** argv) {
    const std::string text = "Veltora cannot start: " + reason;
    logger()->error("{}", text);
    std::fprintf(stderr, "veltora: %s\n", text.c_str());
    std::fflush(stderr);
    const auto has = [](const char* name) {
        const auto value = veltor::env::bytes(name);
        return value && !value->empty();
    };
    if (has("DISPLAY") || has("WAYLAND_DISPLAY")) {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Veltora"), QString::fromStdString(text));
        box.setWindowIcon(shell::app_icon());
        box.exec();
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

// The running program, for the start-at-login entry.
std::filesystem::path own_executable(const std::vector<std::string>& args) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe;
    return std::filesystem::absolute(args.empty() ? std::string("veltora") : args.front(), ec);
}

// The command line the web engine sees.
struct EngineArgs {
    std::vector<char*> argv;  // ends with a null pointer
    int argc = 0;
    // A DevTools port was asked for and left out.
    bool devtools_closed = false;
};

// Before anything starts the web engine, and before any other thread reads
// the environment: the engine never opens its DevTools port.
EngineArgs engine_args_without_devtools(int argc, char** argv) {
    EngineArgs engine{std::vector<char*>(argv, argv + argc)};
    engine.devtools_closed = !devtools::kept() && devtools::close_remote_debugging(engine.argv);
    engine.argc = static_cast<int>(engine.argv.size());
    engine.argv.push_back(nullptr);
    return engine;
}

// The state directory, and the log in it or on standard output. Returns the
// directory.
std::filesystem::path open_state_dir_and_log(bool devtools_closed) {
    auto dir = veltor_agent::state_dir();
    (void)veltor_agent::create_state_dir(dir);
    const auto filter = logging::choose_filter(veltor::env::text("SPDLOG_LEVEL"));
    veltor::log::set_directives(filter.directives);
    const auto no_color = veltor::env::bytes("NO_COLOR");
    const auto destination = logging::install(dir, no_color && !no_color->empty());
    if (filter.problem) logger()->warn("SPDLOG_LEVEL ignored: {}", *filter.problem);
    if (devtools_closed) {
        logger()->warn("QTWEBENGINE_REMOTE_DEBUGGING and --remote-debugging switches are ignored: this program "
                       "never opens the web engine's DevTools port");
    }
    logger()->info("starting Veltora {} (log: {})", release::version(),
                   destination == logging::Destination::File ? veltor::fs::lossy_text(dir / "desktop.log")
                                                             : std::string("standard output"));
    return dir;
}

// Who this device is to viewers, and how it hosts.
struct Identity {
    std::string device_id;
    std::string password;
    Settings settings;
};

Identity load_identity(const std::filesystem::path& dir) {
    Identity identity;
    identity.device_id = host::device_id();
    host::set_current_device_id(identity.device_id);
    identity.password = veltor_agent::auth::load_or_create_password();
    identity.settings = load_settings(dir);
    logger()->info("device {}; sharing {}, approval {}", identity.device_id,
                   identity.settings.sharing != false ? "on" : "off",
                   identity.settings.require_approval == true ? "required" : "not required");
    return identity;
}

// A running copy takes this start over and shows its window: then this
// start ends (false). Otherwise `instance` is this copy's, and a later start
// shows this copy's main window.
bool become_the_single_instance(std::optional<SingleInstance>& instance, const std::filesystem::path& dir,
                                const std::vector<std::string>& args,
                                const QPointer<shell::MainWindow>& main_window) {
    instance.emplace(instance_socket_path(dir), args, [&main_window](std::vector<std::string>, std::string) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&main_window] {
                if (main_window) main_window->show_main();
            },
            Qt::QueuedConnection);
    });
    if (instance->role() != SingleInstance::Role::HandedOver) return true;
    logger()->info("Veltora already runs; it shows its window");
    return false;
}

// Two hosts on one identity knock each other off the signalling server.
// The lock is taken only once a copy of this program that runs has had the
// chance to take this start over: that copy holds it too. What can still
// hold it is a veltora-host, or a copy whose socket lives in another runtime
// folder. The caller holds the lock until the process ends.
veltor_agent::StateDirLock lock_state_dir_or_refuse(const std::filesystem::path& dir,
                                                    std::optional<SingleInstance>& instance, int argc, char** argv) {
    auto host_lock = veltor_agent::lock_state_dir(dir);
    if (host_lock) return std::move(host_lock).value();
    instance.reset();
    refuse_to_start(host_lock.error().message(), argc, argv);
}

// The web view draws through Qt Quick. Drawn in software, the window renders
// nothing through the OpenGL driver, whose working memory was most of what
// the process kept once its page was gone, and it paints sooner. Pages of
// forms and one video stream need no GPU; QT_QUICK_BACKEND still picks
// another renderer.
void choose_renderer() {
    if (veltor::env::bytes("QT_QUICK_BACKEND").value_or("").empty()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    } else {
        // The web engine shares its GL resources with the window's.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }
}

void describe_application(const AppContext& context) {
    QApplication::setApplicationName(QString::fromStdString(context.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context.version));
    QApplication::setWindowIcon(shell::app_icon());
    // The tray keeps the program alive while the window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);
}

// The main window, shown unless the start is for the tray alone: such a
// start never builds the page it would hide at the end of setup; the window
// comes up with its page when first shown.
shell::MainWindow* open_main_window(const AppContext& context, shell::Web& web, UpdateWatch& update_watch,
                                    bool minimized) {
    auto* window = new shell::MainWindow(context.main_window, web);
    window->on_page([&update_watch](bool has_page) {
        if (has_page) update_watch.page_opened();
        else update_watch.page_gone();
    });
    if (!minimized) window->show();
    else update_watch.page_gone();
    return window;
}

// The tray's check item follows the state from now on, and its status is
// kept current by a thread of its own.
void connect_tray(AppState& state, shell::Tray& tray) {
    {
        std::lock_guard lock(state.toggle_mutex);
        state.toggle = tray.check_item();
    }
    shell::start_status_loop(tray);
}

// The approval requirement, then the host task unless sharing is off, then
// the request for screen capture (detached: it ends once the system has
// answered, whatever the answer).
void start_hosting(AppState& state) {
    bool sharing = true;
    {
        std::lock_guard lock(state.inner_mutex);
        sharing = state.inner.settings.sharing != false;
        host::set_require_approval(state.inner.settings.require_approval == true);
        state.inner.start(state.id_in_use());
    }
    if (sharing && !veltor_agent::pipeline::screen_permission_granted()) {
        std::thread([] { (void)veltor_agent::pipeline::request_screen_permission(); }).detach();
    }
}

// The host task and its session end with the process rather than before it,
// and tearing the web engine down under live pages gains nothing; the socket
// of the single instance goes first so the next start finds no stale copy.
[[noreturn]] void exit_now(int code, std::optional<SingleInstance>& instance) {
    logger()->info("Veltora exits with code {}", code);
    instance.reset();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    EngineArgs engine = engine_args_without_devtools(argc, argv);
    const std::filesystem::path dir = open_state_dir_and_log(engine.devtools_closed);
    Identity identity = load_identity(dir);
    const AppContext context = build_context_on_large_stack();

    QPointer<shell::MainWindow> main_window;
    std::optional<SingleInstance> instance;
    if (!become_the_single_instance(instance, dir, args, main_window)) return 0;
    const veltor_agent::StateDirLock host_lock = lock_state_dir_or_refuse(dir, instance, argc, argv);

    veltor_agent::HostRuntime runtime(veltor_agent::HostRuntime::Options{
        .workers = std::max(2U, std::thread::hardware_concurrency()), .task = host_task_options()});
    AppState state(identity.device_id,
                   Inner{std::move(identity.password), identity.settings, nullptr,
                         [&runtime](veltor_agent::HostSettings s) { return runtime.start(std::move(s)); }});
    commands::Dispatcher dispatcher(commands::registered_commands());
    QtShell qt_shell;
    UpdateWatch update_watch(runtime.executor(), update_check_period(), UpdateWatch::configured_check());
    commands::Context command_context{state, qt_shell, runtime, context.version, own_executable(args),
                                      &update_watch};

    shell::register_scheme();
    choose_renderer();
    QApplication app(engine.argc, engine.argv.data());
    describe_application(context);

    shell::Web web(context, dispatcher, command_context);
    const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    main_window = open_main_window(context, web, update_watch, minimized);
    shell::Approver approver(web);
    qt_shell.attach(main_window, &web, &approver);

    shell::Tray tray(state, shell::app_icon(), [&main_window] { if (main_window) main_window->show_main(); },
                     [] { QCoreApplication::exit(0); });
    connect_tray(state, tray);
    start_hosting(state);
    if (minimized) main_window->hide_to_tray();
    logger()->info("Veltora is running");

    exit_now(QApplication::exec(), instance);
}

}  // namespace veltor_desktop
