#include "MainWindow.h"

#include <iterator>
#include <stdexcept>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>

#include "App.h"
#include "Controls.h"
#include "Endpoints.h"
#include "MenuBar1.h"
#include "Preferences.h"
#include "WindowServices.h"
#include "engine/MP3Decoder.h"

namespace app {

namespace {

QLabel* MakeLabel(QWidget* parent, const char* name, const QRect& rect, const QString& text, const QFont& font) {
    return SetUpLabel(new QLabel(parent), name, rect, text, font, Qt::AlignLeft);
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QRect& rect, const QString& caption,
                        const QString& toolTip) {
    auto* button = new QPushButton(parent);
    Place(button, name, rect);
    button->setText(caption);
    button->setFont(SystemFont());
    button->setToolTip(toolTip);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QTimer* MakeTimer(QObject* owner, const char* name, int periodMs, Qt::TimerType type = Qt::CoarseTimer) {
    auto* timer = new QTimer(owner);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setTimerType(type);
    timer->setInterval(periodMs);
    timer->setSingleShot(false);
    timer->start();
    return timer;
}

WindowServices& ApplicationServices() {
    App* app = App::Instance();
    if (!app) throw std::logic_error("the main window needs the application object");
    return app->Services();
}

}  // namespace

MainWindow::MainWindow(WindowServices& services) : MainWindow(services, BuildLater{}) {
    Build();
}

MainWindow::MainWindow() : MainWindow(ApplicationServices()) {}

MainWindow::MainWindow(WindowServices& services, BuildLater) : mServices(services) {
    setAttribute(Qt::WA_DeleteOnClose);
}

MainWindow::MainWindow(BuildLater) : MainWindow(ApplicationServices(), BuildLater{}) {}

MainWindow::~MainWindow() {
    SetPreferencesLog(nullptr);
}

MainWindow* MainWindow::Instance() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<MainWindow*>(window);
        if (main && !main->mClosed) return main;
    }
    auto* window = new MainWindow();
    window->Event_Opening();
    window->show();
    return window;
}

void MainWindow::Build() {
    Layout();
    CreateControls();
    AddMenuHandlers();
    adjustSize();
    // First shown centred on the main screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void MainWindow::Layout() {
    // The declared white background is switched off: the window keeps the
    // system's ordinary background.
    setMenuBar(MenuBar1::Instance());
    setWindowTitle(QStringLiteral("Dazorude Zovadeveruvir 2.0"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The controls' content area, 620 by 454, lies below the menu bar; the
    // window takes exactly the size of the two and can't be resized.
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("Content"));
    content->setFixedSize(620, 454);
    setCentralWidget(content);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::CreateControls() {
    QWidget* content = centralWidget();

    IDLogLabel = MakeLabel(content, "IDLogLabel", {20, 14, 417, 20}, QStringLiteral("Station ID Log:"), SystemFont());

    auto* logArea = new TextArea(content);
    LogArea = logArea;
    QPalette logColours = LogArea->palette();
    logColours.setColor(QPalette::Base, Qt::white);
    logColours.setColor(QPalette::Text, Qt::black);
    // The selection shows only while the log has the focus.
    logColours.setColor(QPalette::Inactive, QPalette::Highlight, Qt::white);
    logColours.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    LogArea->setPalette(logColours);
    Place(LogArea, "LogArea", {20, 45, 479, 237});
    LogArea->setFont(SystemFont(11));
    LogArea->setReadOnly(true);  // but enabled, so that its text can be selected and copied
    LogArea->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    LogArea->setTabChangesFocus(true);
    LogArea->setAttribute(Qt::WA_MacShowFocusRect, false);
    LogArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    LogArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    IDNowButton = MakeButton(content, "IDNowButton", {520, 43, 80, 20}, QStringLiteral("ID Now"),
                             QStringLiteral("Play the Station ID now"));
    connect(IDNowButton, &QPushButton::clicked, this, [this] { IDNowButton_Pressed(); });

    MeterCanvas = new Canvas(true, content);
    Place(MeterCanvas, "MeterCanvas", {549, 74, 22, 180});
    MeterCanvas->setToolTip(QStringLiteral("Output level"));
    MeterCanvas->setFocusPolicy(Qt::NoFocus);
    MeterCanvas->Paint = [this](QPainter& g) { MeterCanvas_Paint(g); };

    MeterCheck = new QCheckBox(content);
    Place(MeterCheck, "MeterCheck", {530, 260, 70, 20});
    MeterCheck->setText(QStringLiteral("Meter"));
    MeterCheck->setFont(SystemFont());
    MeterCheck->setChecked(true);
    connect(MeterCheck, &QCheckBox::toggled, this, [this] { MeterCheck_ValueChanged(); });

    StatusLabel = MakeLabel(content, "StatusLabel", {20, 262, 498, 20}, QString(), SystemFont(11));
    // The status line lies over the log's bottom edge and its scroll bar: the
    // log keeps its lines out of that band, and the clicks go through the label
    // to the scroll bar's down arrow.
    StatusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    logArea->KeepClearAtBottom(LogArea->geometry().bottom() - StatusLabel->geometry().top() + 1);

    ScheduleList = new QTreeWidget(content);
    Place(ScheduleList, "ScheduleList", {20, 294, 580, 108});
    ScheduleList->setFont(SystemFont(11));
    ScheduleList->setColumnCount(3);
    ScheduleList->setHeaderLabels(
        {QStringLiteral("Time (CT)"), QStringLiteral("Artist/Show"), QStringLiteral("Title")});
    ScheduleList->setRootIsDecorated(false);
    ScheduleList->setItemsExpandable(false);
    ScheduleList->setSortingEnabled(false);
    ScheduleList->setSelectionMode(QAbstractItemView::SingleSelection);
    ScheduleList->setSelectionBehavior(QAbstractItemView::SelectRows);
    ScheduleList->setDragDropMode(QAbstractItemView::NoDragDrop);
    ScheduleList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ScheduleList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ScheduleList->setAttribute(Qt::WA_MacShowFocusRect, false);
    QHeaderView* headings = ScheduleList->header();
    headings->setSectionsMovable(false);
    headings->setSectionsClickable(false);
    headings->setSectionResizeMode(QHeaderView::Fixed);
    headings->setStretchLastSection(true);  // the third column takes what the first two leave
    ScheduleList->setColumnWidth(0, 70);
    ScheduleList->setColumnWidth(1, 200);

    OutputLabel = MakeLabel(content, "OutputLabel", {20, 416, 55, 20}, QStringLiteral("Output:"), SystemFont());

    OutputMenu = new QComboBox(content);
    Place(OutputMenu, "OutputMenu", {78, 416, 300, 20});
    OutputMenu->setFont(SystemFont());
    OutputMenu->setToolTip(QStringLiteral("Sound output that feeds the transmitter"));
    // It switches the transmitter's sound card: only a deliberate choice, never
    // a wheel notch on the way to somewhere else.
    WheelOnlyWithFocus(OutputMenu);
    connect(OutputMenu, &QComboBox::currentIndexChanged, this, [this] { OutputMenu_SelectionChanged(); });

    IDFileButton = MakeButton(content, "IDFileButton", {480, 416, 120, 20}, QStringLiteral("Station ID\u2026"),
                              QStringLiteral("Choose the Station ID sound file (WAV, AIFF or MP3)"));
    connect(IDFileButton, &QPushButton::clicked, this, [this] { IDFileButton_Pressed(); });

    MeterTimer = MakeTimer(this, "MeterTimer", 50);
    connect(MeterTimer, &QTimer::timeout, this, [this] { MeterTimer_Action(); });

    // A coarse timer may be off by 5 % of its period, three seconds either way:
    // keep the clock's ticks a minute apart.
    ClockTimer = MakeTimer(this, "ClockTimer", 60000, Qt::PreciseTimer);
    connect(ClockTimer, &QTimer::timeout, this, [this] { ClockTimer_Action(); });

    QWidget* tabOrder[] = {LogArea, IDNowButton, MeterCheck, ScheduleList, OutputMenu, IDFileButton};
    for (size_t i = 0; i + 1 < std::size(tabOrder); ++i) setTabOrder(tabOrder[i], tabOrder[i + 1]);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    Event_Closing();
    mClosed = true;
    event->accept();
}

void MainWindow::AddMenuHandlers() {
    if (auto* bar = qobject_cast<MenuBar1*>(menuBar()))
        bar->AddWindowMenuHandler(this, QStringLiteral("HelpAbout"), [this] { return HelpAbout_Action(); });
}

bool MainWindow::HelpAbout_Action() {
    if (App* app = App::Instance()) app->ShowAbout();
    return true;
}

void MainWindow::Event_Opening() {
    // The settings first: loading them also makes the folder the log file goes in.
    LoadPreferences();
    SetPreferencesLog([this](const QString& message) { AddLog(message); });
    AddLog(QStringLiteral("Launched, starting stream"));

    Engine = std::make_unique<engine::Radevazavidor>(mServices.engine());
    Engine->Log = [this](const std::string& message) { EngineLog(message); };
    Engine->IDFinished = [this] { EngineIDFinished(); };

    MeterCheck->setChecked(
        GetPref(QStringLiteral("Meter"), QStringLiteral("True")).compare(QLatin1String("True"), Qt::CaseInsensitive) ==
        0);
    LoadDevices();
    LoadStationID();
    // Nothing plays yet, so waiting for the start-up load costs no audio and
    // keeps its lines before the stream's; the bound keeps a file on a stalled
    // disk from holding up the start.
    FinishStationIDLoads(std::chrono::seconds(3));
    if (!engine::MP3Decoder::IsAvailable(mServices.engine().libraries())) {
        AddLog(QStringLiteral("The MP3 decoder library (%1) wasn't found, so the stream can't play")
                   .arg(QString::fromUtf8(engine::MP3Decoder::LibraryFileName())));
    }
    // The stream's address is only ever set by editing the settings file.
    Engine->Start(GetPref(QStringLiteral("StreamURL"), QString::fromLatin1(kDefaultStreamURL)).toStdString(),
                  SelectedDeviceIndex());
    ShowOutputInUse();
    GetSchedule();
}

void MainWindow::Event_Closing() {
    // Nothing is saved: settings are written whenever they change.
    if (Engine) Engine->Stop();
}

void MainWindow::EngineLog(const std::string& message) {
    AddLog(QString::fromStdString(message));
}

void MainWindow::EngineIDFinished() {
    // The schedule has moved on by the time an ID has played.
    GetSchedule();
}

void MainWindow::ClockTimer_Action() {
    if (!Engine) return;
    // One reading for all three tests, so they agree on the minute. A tick
    // answers for the minutes since the previous one, so a late tick still
    // acts for a minute it missed, and each due minute acts only once.
    const MinuteSpan minutes = mClockMinutes.Tick(mServices.engine().clock().LocalNow());
    // Hourly: a replaced Station ID file goes on the air without a restart.
    if (mStationIDReload.Take(minutes)) LoadStationID();
    if (mDailyReset.Take(minutes)) Engine->Reconnect("Daily 4:59 AM local time stream reset");
    // Until a download has filled the list, ask every minute.
    if (ScheduleList->topLevelItemCount() == 0) GetSchedule();
}

}  // namespace app
