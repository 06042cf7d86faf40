#include "App.h"

#include <cstdio>
#include <utility>

#include <QIcon>
#include <QMessageBox>
#include <QPointer>

#include "AboutWindow.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "ShutdownSignals.h"
#include "Version.h"

namespace app {

namespace {

// Whether a message box can be shown to anyone.
bool HasDisplay() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    return !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Windows still open when the run ends (the main window after a failure, or one
// whose deferred deletion the ended event loop never reached) go before the
// application object.
void DeleteRemainingWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) windows << window;
    for (const QPointer<QWidget>& window : windows) delete window.data();  // null once its parent took it along
}

}  // namespace

App::App(int& argc, char** argv, WindowServices& services) : QApplication(argc, argv), mServices(services) {}

App* App::Instance() {
    return qobject_cast<App*>(QCoreApplication::instance());
}

void App::Event_Opening() {
    setQuitOnLastWindowClosed(true);
}

bool App::HelpAbout_Action() {
    ShowAbout();
    return true;
}

void App::ShowAbout() {
    AboutWindow* about = AboutWindow::Instance();
    MainWindow* main = MainWindow::Instance();
    // Parented to the main window, it stays above it; exec() makes it modal and
    // the box destroys itself when it closes.
    about->setParent(main, about->windowFlags());
    about->exec();
}

void App::SetVersion(const VersionData& version) {
    mVersion = version;
    setApplicationName(QStringLiteral(DZ_PRODUCT_NAME));
    setApplicationVersion(version.versionText);
}

std::exception_ptr App::TakeEscapedException() {
    return std::exchange(mEscaped, nullptr);
}

bool App::notify(QObject* receiver, QEvent* event) {
    // Qt can't carry an exception through its event loop: hold the first one and
    // end the loop, so that start-up reports it and the program ends.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        if (!mEscaped) mEscaped = std::current_exception();
        QCoreApplication::exit(1);
        return false;
    }
}

// The copyright line's "©" stands in the source as it is: read in another
// character set, the About box would show mojibake.
static_assert(sizeof(u8"©") == 3, "the sources must be read as UTF-8 (MSVC: /utf-8)");

std::unique_ptr<App> CreateApplicationObject(int& argc, char** argv, WindowServices& services) {
    auto app = std::make_unique<App>(argc, argv, services);

    VersionData version;
    version.major = DZ_VERSION_MAJOR;
    version.minor = DZ_VERSION_MINOR;
    version.bugFix = DZ_VERSION_BUGFIX;
    version.nonRelease = DZ_VERSION_NONRELEASE;
    version.stage = static_cast<ReleaseStage>(DZ_VERSION_STAGE);
    version.copyright = QStringLiteral(DZ_COPYRIGHT_TEXT);
    version.versionText = QStringLiteral(DZ_VERSION_TEXT);
    version.description = QStringLiteral(DZ_DESCRIPTION_TEXT);
    app->SetVersion(version);

#ifndef Q_OS_WIN
    // Windows takes the windows' icon from the executable's icon group.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/AppIcon.png")));
#endif

    // The shared menu bar: the main window shows it (on macOS a menu bar without
    // a window is the application's own).
    MenuBar1::Instance();
    return app;
}

void InstallAppMenuHandlers() {
    MenuBar1::AddAppMenuHandler(QStringLiteral("HelpAbout"), [] { return App::Instance()->HelpAbout_Action(); });
}

std::unique_ptr<App> InitializeApplication(int& argc, char** argv, WindowServices& services) {
    // High-DPI support needs no switch: Qt 6 always scales to the screen (per
    // monitor on Windows, as the manifest also declares).
    // Dark mode: Qt 6.5 and later follow the system's appearance on their own;
    // on Windows, earlier versions need the platform's option for it.
#if defined(Q_OS_WIN) && QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "windows:darkmode=2");
#endif
    auto app = CreateApplicationObject(argc, argv, services);
    InstallAppMenuHandlers();
    return app;
}

void OpenDefaultWindow() {
    MainWindow::Instance();
}

void CloseAllWindowsAndQuit() {
    QApplication::closeAllWindows();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) return;  // a window declined to close
    }
    QCoreApplication::quit();
}

int ProgramMain(WindowServices& services, const std::function<void()>& afterApplicationObject) {
    // Qt gets the program's name and nothing else: the program reads no command line.
    static char name[] = "dazorude-zovadeveruvir";
    static char* argv[] = {name, nullptr};
    static int argc = 1;

    std::unique_ptr<App> app;
    std::unique_ptr<ShutdownSignals> shutdownSignals;
    int status = 0;
    try {
        app = InitializeApplication(argc, argv, services);
        // Unattended, the program is ended by a signal: it closes as it does on File > Exit.
        shutdownSignals = std::make_unique<ShutdownSignals>(CloseAllWindowsAndQuit);
        if (afterApplicationObject) afterApplicationObject();
        app->Event_Opening();
        OpenDefaultWindow();
        status = App::exec();
        if (std::exception_ptr escaped = app->TakeEscapedException()) std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        ReportUnhandledException(QString::fromUtf8(e.what()));
        status = 1;
    } catch (...) {
        ReportUnhandledException(QStringLiteral("an exception of an unknown kind"));
        status = 1;
    }
    shutdownSignals.reset();
    if (app) DeleteRemainingWindows();
    app.reset();
    return status;
}

void ReportUnhandledException(const QString& what) {
    const QString message =
        QStringLiteral(DZ_PRODUCT_NAME " has to stop because of an unexpected error: %1").arg(what);
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    if (HasDisplay()) QMessageBox::critical(nullptr, QStringLiteral(DZ_PRODUCT_NAME), message);
}

}  // namespace app
