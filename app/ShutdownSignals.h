#pragma once

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace app {

// Turns SIGINT and SIGTERM into an ordinary event on the event loop, so that a
// service manager (or Ctrl+C) ends the program the way File > Exit does, with
// the main window's Closing stopping the engine, instead of killing it with the
// audio device and the stream connection still open.
//
// The handler only writes the signal's number into a pipe (the one thing a
// handler may safely do); the event loop reads it and runs `onSignal`. From
// then on both signals have their default action again: should the closing
// hang, a second signal ends the process at once.
//
// A signal that was ignored when the object was made (SIGINT, for a job a
// script started in the background) stays ignored.
//
// One object at a time; while it lives it owns both signals' handlers, and its
// destructor gives back the handlers it found. Needs the application object.
// On Windows, where these signals don't come from a service manager, it does
// nothing.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(std::function<void()> onSignal);
    ~ShutdownSignals() override;
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

private:
    void SignalReceived();

    std::function<void()> mOnSignal;
    QSocketNotifier* mNotifier = nullptr;
    bool mReceived = false;
};

}  // namespace app
