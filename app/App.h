#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QApplication>
#include <QString>

namespace app {

class WindowServices;

enum class ReleaseStage { Development = 0, Alpha = 1, Beta = 2, Final = 3 };

// The build's version data, as start-up stores it in the application object.
struct VersionData {
    int major = 0;
    int minor = 0;
    int bugFix = 0;
    int nonRelease = 0;  // the build number
    ReleaseStage stage = ReleaseStage::Final;
    QString copyright;
    QString versionText;
    QString description;
};

// The one application object. It holds the version data, quits when its last
// window closes and shows the About box.
class App : public QApplication {
    Q_OBJECT
public:
    // The services go to every main window the application opens; they must
    // outlive the application object.
    App(int& argc, char** argv, WindowServices& services);

    // The running application object, or null before it exists.
    static App* Instance();

    // The application's Opening: turns auto-quit on.
    void Event_Opening();
    // The About item's application-wide handler; true: the command is handled.
    bool HelpAbout_Action();
    // Shows the About box modally over the main window; returns when it closes.
    void ShowAbout();

    void SetVersion(const VersionData& version);
    const VersionData& Version() const { return mVersion; }

    // An exception that escapes an event handler ends the event loop; start-up
    // then reports it. Returns it once (null when there was none).
    std::exception_ptr TakeEscapedException();

    WindowServices& Services() { return mServices; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    WindowServices& mServices;
    VersionData mVersion;
    std::exception_ptr mEscaped;
};

// Start-up, each step running only when every step before it succeeded.
// Creates the application object with its version data and the shared menu bar.
std::unique_ptr<App> CreateApplicationObject(int& argc, char** argv, WindowServices& services);
// Registers the application-wide About handler.
void InstallAppMenuHandlers();
// Declares high-DPI and dark-mode support, then the two steps above.
std::unique_ptr<App> InitializeApplication(int& argc, char** argv, WindowServices& services);
// Opens the main window, which runs its Opening.
void OpenDefaultWindow();
// Ends the run: closes every window (the main window's Closing stops the
// engine), then quits once all have closed. File > Exit, and SIGINT or SIGTERM
// while ProgramMain runs.
void CloseAllWindowsAndQuit();

// The whole program: start-up, the event loop until the application quits, and
// the report of any exception that escapes either. Reads no command line.
// Returns the process's exit status: non-zero after such a report. While the
// event loop runs, SIGINT and SIGTERM end it as File > Exit does. The main
// window runs on `services` (the real ones in the program, fakes in tests).
// `afterApplicationObject`, when set, runs as soon as the application object
// exists (the tests and the screenshot tool use it).
int ProgramMain(WindowServices& services, const std::function<void()>& afterApplicationObject = {});

// Reports an exception that escaped start-up or the event loop: on stderr, and
// in a message box when there is a display to show one on.
void ReportUnhandledException(const QString& what);

}  // namespace app
