#pragma once

#include <cstdint>

#include <QMainWindow>
#include <QStringList>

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

// The application's one ordinary window: the log, "ID Now", the level meter and
// its switch, the status line, the schedule, the output menu and the Station ID
// file button, with the meter and clock timers. Building it applies every
// control's settings before attaching its handler, so building calls no
// handler and writes no setting. Closing it runs its Closing handler.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window: its settings, then its controls and timers.
    MainWindow();
    ~MainWindow() override;

    // The open main window, or a new one, built, opened (its Opening runs) and shown.
    static MainWindow* Instance();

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
    explicit MainWindow(BuildLater);
    void Build();

    void closeEvent(QCloseEvent* event) override;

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

private:
    void Layout();
    void CreateControls();

    QStringList LogLines;
    bool mLoadingDevices = false;
    double mMeterLevel = 0.0;
    int64_t mPeakHold = 0;
    double mPeakLevel = 0.0;
    int64_t mStatusTick = 0;

    bool mClosed = false;
};

}  // namespace app
