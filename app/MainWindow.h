#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QFileInfo>
#include <QMainWindow>
#include <QStringList>

#include "ClockMinutes.h"
#include "engine/Radevazavidor.h"
#include "platform/HttpRequest.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPainter;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace app {

class Canvas;
class StationIDLoads;
class WindowServices;

// The application's one ordinary window: the log, "ID Now", the level meter and
// its switch, the status line, the schedule, the output menu and the Station ID
// file button, with the meter and clock timers. Building it applies every
// control's settings before attaching its handler, so building calls no
// handler and writes no setting. Closing it runs its Closing handler.
//
// It owns the one engine of the run: Opening creates it on the window's
// services and starts it, Closing stops it, and the window releases it when it
// is destroyed. Everything runs on the event-loop thread; the engine raises its
// events synchronously, from inside its own calls.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window: its settings, then its controls and timers. The
    // services must outlive the window.
    explicit MainWindow(WindowServices& services);
    // With the running application's services.
    MainWindow();
    ~MainWindow() override;

    // The open main window, or a new one, built, opened (its Opening runs) and shown.
    static MainWindow* Instance();

    // The engine: none until Opening creates it, then the same one until the
    // window is destroyed.
    std::unique_ptr<engine::Radevazavidor> Engine;

    // Stamps the message with the local date and time, shows the line among the
    // last 500 in the log area and appends it to "Station ID Log.txt" in the
    // product folder. The folder is not created here; file errors are ignored.
    void AddLog(const QString& message);
    // Sends a new request for the schedule page; the reply fills the list later.
    virtual void GetSchedule();
    // Finds the Station ID file and has it loaded away from the event loop, so
    // the stream plays on; the samples go to the engine and the outcome to the
    // log once the load is done, in the order the loads were asked for. Until
    // then the engine keeps the ID it has.
    virtual void LoadStationID();

    // Controls and timers, in creation order; the ten controls' tab order is
    // the same. Each also carries its name as its object name.
    QLabel* IDLogLabel = nullptr;
    QPlainTextEdit* LogArea = nullptr;
    QPushButton* IDNowButton = nullptr;
    Canvas* MeterCanvas = nullptr;
    QCheckBox* MeterCheck = nullptr;
    QLabel* StatusLabel = nullptr;
    QTreeWidget* ScheduleList = nullptr;
    QLabel* OutputLabel = nullptr;
    QComboBox* OutputMenu = nullptr;
    QPushButton* IDFileButton = nullptr;
    QTimer* MeterTimer = nullptr;
    QTimer* ClockTimer = nullptr;

protected:
    // For a subclass that builds the window itself, once its own overrides are live.
    struct BuildLater {};
    MainWindow(WindowServices& services, BuildLater);
    explicit MainWindow(BuildLater);
    void Build();

    void closeEvent(QCloseEvent* event) override;

    // Waits up to `bound` for every Station ID load asked for so far, then
    // lets those that are done take effect; true when none is left.
    bool FinishStationIDLoads(std::chrono::milliseconds bound);

    // The window's events and its controls' handlers.
    virtual void Event_Opening();
    virtual void Event_Closing();
    virtual void IDNowButton_Pressed();
    virtual void MeterCanvas_Paint(QPainter& g);
    virtual void MeterCheck_ValueChanged();
    virtual void OutputMenu_SelectionChanged();
    virtual void IDFileButton_Pressed();
    virtual void MeterTimer_Action();
    virtual void ClockTimer_Action();
    // The window's own handler of Help > About; true: the command is handled.
    virtual bool HelpAbout_Action();

private:
    friend struct MainWindowProbe;  // tests read the log lines, the meter's figures and the chosen device

    void Layout();
    void CreateControls();
    void AddMenuHandlers();

    void EngineLog(const std::string& message);
    void EngineIDFinished();

    // `notes` gets what the search has to say, for the log.
    std::optional<QFileInfo> FindStationIDFile(QStringList& notes);
    void RetainStationID();
    void DeliverStationIDLoads();
    // Logs, once, a load that has been under way for more than 10 s.
    void WatchStationIDLoads();

    void LoadDevices();
    int64_t SelectedDeviceIndex() const;
    void ShowOutputInUse();

    // What the meter canvas shows while switched on: the rows of the bar's top
    // and of the peak line (-1 when the line shows nothing).
    struct MeterPicture {
        int barTop = 0;
        int peakRow = -1;
        bool operator==(const MeterPicture&) const = default;
    };
    MeterPicture MeterPictureNow() const;
    bool MeterCanBeSeen() const;

    void ScheduleReceived(int64_t status, const QByteArray& content);
    void ScheduleError(const std::string& message);

    WindowServices& mServices;
    QStringList LogLines;
    bool mLoadingDevices = false;
    double mMeterLevel = 0.0;
    int64_t mPeakHold = 0;
    double mPeakLevel = 0.0;
    // The picture last asked of the canvas; none while nobody can see it or the
    // meter is off, so the next tick asks again.
    std::optional<MeterPicture> mMeterRequested;
    std::unique_ptr<platform::HttpRequest> mSchedule;
    int64_t mStatusTick = 0;
    // The clock timer's memory of the minutes it has covered and acted on.
    ClockMinutes mClockMinutes;
    DueMinute mStationIDReload{60, 40};
    DueMinute mDailyReset{24 * 60, 4 * 60 + 59};

    bool mClosed = false;
    // Made at the first load; shared with its worker thread, which may outlive the window.
    std::shared_ptr<StationIDLoads> mIDLoads;
};

}  // namespace app
