#pragma once

#include <memory>

#include <QString>

#include "platform/EngineServices.h"
#include "platform/HttpRequest.h"
#include "platform/SystemLibraryLoader.h"
#include "platform/qt/QtEngineServices.h"

class QWidget;

namespace app {

// Everything the main window reaches outside the program: the engine's
// services (clock, timers, audio, sockets, libraries), HTTP requests, the
// program's own folder and the operator's file chooser. The program hands the
// window the real ones; tests hand it fakes.
class WindowServices {
public:
    virtual ~WindowServices() = default;
    virtual platform::EngineServices& engine() = 0;
    // The library loader of the Station ID loads, shared with their thread: a
    // load stuck in a read may go on after the window and these services have gone.
    virtual std::shared_ptr<platform::LibraryLoader> StationIDLibraries() = 0;
    // A new request object, not yet sent.
    virtual std::unique_ptr<platform::HttpRequest> CreateHttpRequest() = 0;
    // The folder that holds the program's own file.
    virtual QString ProgramFolder() = 0;
    // Asks the operator for an existing file, modally over `parent`: its path,
    // or empty when nothing was chosen.
    virtual QString ChooseFile(QWidget* parent, const QString& title) = 0;
};

// The program's own: the system clock, Qt timers, sockets and HTTP, PortAudio,
// the system's library loader and file dialog.
class RealWindowServices final : public WindowServices {
public:
    platform::EngineServices& engine() override { return mEngine; }
    std::shared_ptr<platform::LibraryLoader> StationIDLibraries() override { return mIDLibraries; }
    std::unique_ptr<platform::HttpRequest> CreateHttpRequest() override;
    QString ProgramFolder() override;
    QString ChooseFile(QWidget* parent, const QString& title) override;

private:
    platform::QtEngineServices mEngine;
    std::shared_ptr<platform::LibraryLoader> mIDLibraries = std::make_shared<platform::SystemLibraryLoader>();
};

}  // namespace app
