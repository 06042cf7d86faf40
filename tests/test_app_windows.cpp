// The main window's layout, the menu bar and the About box, under Qt's
// offscreen platform with the program's own application object.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWheelEvent>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/AppIcon.h"
#include "app/Controls.h"
#include "app/Endpoints.h"
#include "app/MainWindow.h"
#include "app/MenuBar1.h"
#include "fakes/FakeWindowServices.h"
#include "support/AppTestMain.h"

using app::AboutWindow;
using app::MainWindow;
using app::MenuBar1;

namespace {

// Checks, under Qt's offscreen platform, the main window's controls (place, class, text, font,
// tool tip, settings, focus order, timers), the wiring of its overridable handlers, the menu bar's
// items and how they enable, and the About box's layout, version line, colours, link and icon.
// RecordingWindow subclasses the main window so every handler only logs its name; tests then check
// which handlers a click, wheel notch, timer or menu item reached, and in what order. Table rows
// (ControlCase, ItemCase, LabelCase) pair each named control with its expected values. main hands
// gConfigHome's address to RunWithApplication, and the build test looks under it for a settings
// folder.
QString gConfigHome;

// A main window that records every handler call. It builds itself in its own
// constructor, so its overrides are live while the controls are made.
class RecordingWindow : public MainWindow {
public:
    // The BuildLater tag makes the base constructor skip building. Build() runs here, once this
    // object's dynamic type is RecordingWindow, so any virtual handler reached while the controls
    // are made dispatches to the overrides below. Built inside MainWindow's own constructor, it
    // would reach MainWindow's versions.
    RecordingWindow() : MainWindow(BuildLater{}) { Build(); }
    // Handler names in call order. Tests clear it after showing, so calls made while opening do
    // not count.
    std::vector<std::string> calls;

protected:
    // No override calls the base handler, so only the name is logged and the window's own reaction
    // never runs.
    void Event_Opening() override { calls.push_back("Event_Opening"); }
    void Event_Closing() override { calls.push_back("Event_Closing"); }
    void IDNowButton_Pressed() override { calls.push_back("IDNowButton_Pressed"); }
    void MeterCanvas_Paint(QPainter&) override { calls.push_back("MeterCanvas_Paint"); }
    void MeterCheck_ValueChanged() override { calls.push_back("MeterCheck_ValueChanged"); }
    void OutputMenu_SelectionChanged() override { calls.push_back("OutputMenu_SelectionChanged"); }
    void IDFileButton_Pressed() override { calls.push_back("IDFileButton_Pressed"); }
    void MeterTimer_Action() override { calls.push_back("MeterTimer_Action"); }
    void ClockTimer_Action() override { calls.push_back("ClockTimer_Action"); }
};

// Matches the name anywhere in the list. The timer waits need this because a timer handler may
// fire several times, and after other calls, before the condition is checked.
bool Recorded(const std::vector<std::string>& calls, const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

// Runs the event loop until the condition holds, for at most ten seconds.
bool WaitFor(const std::function<bool()>& condition) {
    // qWaitFor keeps processing events while it polls. It returns false if the condition is still
    // false after 10000 ms, and callers wrap the result in EXPECT or ASSERT.
    return QTest::qWaitFor(condition, 10000);
}

// Covers the kinds of control the layout uses. Canvases and the tree widget fall through to an
// empty string, which is what their table rows hold. A combo box with no items gives an empty
// currentText.
std::string Text(QWidget* control) {
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text().toStdString();
    if (auto* area = qobject_cast<QPlainTextEdit*>(control)) return area->toPlainText().toStdString();
    if (auto* menu = qobject_cast<QComboBox*>(control)) return menu->currentText().toStdString();
    return {};
}

// The default size, or a size in points of the layout's unit.
bool HasFont(QWidget* control, int points) {
    // Only family, pixel size, point size, weight and the lack of italic and underline are
    // compared, so other font attributes may differ. points 0 also goes through SystemFont, and
    // the table uses 0 for the default size.
    const QFont expected = app::SystemFont(points);
    const QFont actual = control->font();
    return actual.family() == expected.family() && actual.pixelSize() == expected.pixelSize() &&
           actual.pointSizeF() == expected.pointSizeF() && !actual.italic() && !actual.underline() &&
           actual.weight() == expected.weight();
}

// One row per direct child of the central widget. kind is the class name as the meta-object
// reports it, and rect is in the central widget's coordinates.
struct ControlCase {
    const char* name;
    const char* kind;
    QRect rect;
    const char* text;
    int points;  // 0: the default size
    const char* toolTip;
};

// Rows follow the order of the member list in the layout test, which matches them by index. Moving
// a row without moving its member breaks the identity check. LogArea spans y 45 to 281 and
// StatusLabel spans 262 to 281, so they overlap, which the status-line test relies on.
const ControlCase kMainControls[] = {
    {"IDLogLabel", "QLabel", {20, 14, 417, 20}, "Station ID Log:", 0, ""},
    {"LogArea", "app::TextArea", {20, 45, 479, 237}, "", 11, ""},
    {"IDNowButton", "QPushButton", {520, 43, 80, 20}, "ID Now", 0, "Play the Station ID now"},
    {"MeterCanvas", "app::Canvas", {549, 74, 22, 180}, "", 0, "Output level"},
    {"MeterCheck", "QCheckBox", {530, 260, 70, 20}, "Meter", 0, ""},
    {"StatusLabel", "QLabel", {20, 262, 498, 20}, "", 11, ""},
    {"ScheduleList", "QTreeWidget", {20, 294, 580, 108}, "", 11, ""},
    {"OutputLabel", "QLabel", {20, 416, 55, 20}, "Output:", 0, ""},
    {"OutputMenu", "QComboBox", {78, 416, 300, 20}, "", 0, "Sound output that feeds the transmitter"},
    {"IDFileButton", "QPushButton", {480, 416, 120, 20}, "Station ID\u2026", 0,
     "Choose the Station ID sound file (WAV, AIFF or MP3)"},
};

// Names are searched among the central widget's direct children only, so a control nested one
// level deeper fails the lookup.
TEST(MainWindowLayout, ControlsStandWhereTheLayoutPutsThem) {
    MainWindow window;
    QWidget* content = window.centralWidget();
    const QList<QWidget*> members = {window.IDLogLabel,   window.LogArea,      window.IDNowButton, window.MeterCanvas,
                                     window.MeterCheck,   window.StatusLabel,  window.ScheduleList, window.OutputLabel,
                                     window.OutputMenu,   window.IDFileButton};
    // Guards the indexing of members inside the loop.
    ASSERT_EQ(members.size(), static_cast<qsizetype>(std::size(kMainControls)));
    for (size_t i = 0; i < std::size(kMainControls); ++i) {
        const ControlCase& c = kMainControls[i];
        SCOPED_TRACE(c.name);
        auto* control = content->findChild<QWidget*>(QString::fromLatin1(c.name), Qt::FindDirectChildrenOnly);
        ASSERT_NE(control, nullptr);
        // The widget found by name must be the very pointer that the public member holds.
        EXPECT_EQ(control, members[static_cast<qsizetype>(i)]) << "the member of that name";
        EXPECT_STREQ(control->metaObject()->className(), c.kind);
        // geometry() is relative to the parent, so it compares directly with the table's
        // central-widget coordinates.
        EXPECT_EQ(control->geometry(), c.rect);
        EXPECT_EQ(Text(control), c.text);
        EXPECT_TRUE(HasFont(control, c.points)) << control->font().toString().toStdString();
        EXPECT_EQ(control->toolTip().toStdString(), c.toolTip);
        EXPECT_TRUE(control->isEnabled());
        EXPECT_FALSE(control->isHidden());
    }
}

TEST(MainWindowLayout, WindowSettings) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(window.windowTitle(), QStringLiteral("Dazorude Zovadeveruvir 2.0"));
    EXPECT_EQ(window.menuBar(), MenuBar1::Instance());
    // The 620 by 454 content area lies below the menu bar, which takes none of it.
    QWidget* content = window.centralWidget();
    // The size is exact: the content area is 620 by 454 whatever the menu bar's height.
    EXPECT_EQ(content->size(), QSize(620, 454));
    // QRect::bottom() is top + height - 1, so the first row below the bar is bottom() + 1.
    // Example: a bar covering rows 0 to 23 puts the content at y 24.
    EXPECT_EQ(content->y(), window.menuBar()->geometry().bottom() + 1);
    // With that 24-pixel bar the window measures 620 by 478.
    EXPECT_EQ(window.size(), QSize(620, 454 + content->y()));
    // Minimised and closed, but never resized or maximised.
    EXPECT_EQ(window.minimumSize(), window.size());
    EXPECT_EQ(window.maximumSize(), window.size());
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowFullscreenButtonHint);
    // First placed in the middle of the main screen (give or take the frame,
    // which is not known before the window is shown).
    const QPoint middle = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The frame centre may sit a few pixels off the screen centre. A Manhattan distance of up to 8
    // pixels accepts that, for example 3 across plus 5 down.
    EXPECT_LE((window.frameGeometry().center() - middle).manhattanLength(), 8);
}

TEST(MainWindowLayout, ControlSettings) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    for (QLabel* label : {window.IDLogLabel, window.StatusLabel, window.OutputLabel}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::black));
        EXPECT_FALSE(label->wordWrap());
        // The mask must be zero, so labels cannot be selected with the mouse.
        EXPECT_EQ(label->textInteractionFlags() & Qt::TextSelectableByMouse, 0);
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
    }

    QPlainTextEdit* log = window.LogArea;
    EXPECT_EQ(log->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(log->palette().color(QPalette::Text), QColor(Qt::black));
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_TRUE(log->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    EXPECT_TRUE(log->tabChangesFocus());
    // The vertical bar is always shown, so its down arrow always lies under the overlapping status
    // line.
    EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // In Qt, a maximumBlockCount of 0 means the document keeps every line.
    EXPECT_EQ(log->maximumBlockCount(), 0) << "no limit on its length";

    QTreeWidget* schedule = window.ScheduleList;
    ASSERT_EQ(schedule->columnCount(), 3);
    QTreeWidgetItem* headings = schedule->headerItem();
    EXPECT_EQ(headings->text(0), QStringLiteral("Time (CT)"));
    EXPECT_EQ(headings->text(1), QStringLiteral("Artist/Show"));
    EXPECT_EQ(headings->text(2), QStringLiteral("Title"));
    EXPECT_EQ(schedule->topLevelItemCount(), 0) << "the headings are no row";
    EXPECT_EQ(schedule->columnWidth(0), 70);
    EXPECT_EQ(schedule->columnWidth(1), 200);
    // The third column takes whatever the viewport leaves after 70 + 200 = 270 pixels. For
    // example, a 560-pixel viewport gives it 290.
    EXPECT_EQ(schedule->columnWidth(2), schedule->viewport()->width() - 270);
    EXPECT_EQ(schedule->header()->sectionResizeMode(0), QHeaderView::Fixed);
    EXPECT_FALSE(schedule->header()->sectionsMovable());
    EXPECT_FALSE(schedule->rootIsDecorated());
    EXPECT_FALSE(schedule->isSortingEnabled());
    EXPECT_EQ(schedule->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(schedule->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(schedule->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    EXPECT_EQ(window.MeterCanvas->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(window.MeterCanvas->autoFillBackground()) << "opaque";
    EXPECT_TRUE(window.MeterCheck->isChecked());
    EXPECT_EQ(window.OutputMenu->count(), 0);
    // -1 is QComboBox's index when it has no items.
    EXPECT_EQ(window.OutputMenu->currentIndex(), -1);
    for (QPushButton* button : {window.IDNowButton, window.IDFileButton}) {
        // Neither button is a default or auto-default button, so Return in the main window presses
        // neither.
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
}

// Starts at LogArea and follows nextInFocusChain until it comes back round. Only widgets with the
// TabFocus bit that belong to this window are kept, so labels, the canvas and widgets of other
// windows drop out. The expected list is therefore the cycle as read from LogArea.
TEST(MainWindowLayout, TabbingVisitsTheFocusableControlsInCreationOrder) {
    MainWindow window;
    std::vector<std::string> order;
    QWidget* w = window.LogArea;
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && window.isAncestorOf(w)) order.push_back(w->objectName().toStdString());
        w = w->nextInFocusChain();
    } while (w != window.LogArea);
    const std::vector<std::string> expected = {"LogArea",      "IDNowButton", "MeterCheck",
                                               "ScheduleList", "OutputMenu",  "IDFileButton"};
    EXPECT_EQ(order, expected);
}

// The status line lies over the log's bottom 20 pixels and its scroll bar.
TEST(MainWindowLayout, StatusLineNeitherHidesTheLogNorCatchesItsClicks) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* content = window.centralWidget();
    QPlainTextEdit* log = window.LogArea;
    QLabel* status = window.StatusLabel;
    ASSERT_TRUE(log->geometry().intersects(status->geometry())) << "the layout's overlap is kept";

    QStringList lines;
    // Sixty lines are more than the log shows at once, so it must scroll. i % 60 gives minutes 01
    // to 59, then 00 for the sixtieth line.
    for (int i = 1; i <= 60; ++i) lines << QStringLiteral("2026-12-12 14:%1:00: line %2").arg(i % 60, 2, 10, QLatin1Char('0')).arg(i);
    log->setPlainText(lines.join(QLatin1Char('\n')));
    status->setText(QStringLiteral("Connected \u00b7 look-ahead 2.5 s \u00b7 output delay 0.30 s"));
    QScrollBar* scroll = log->verticalScrollBar();

    // No line of text is ever drawn under the label, wherever the log is scrolled.
    const QRect textArea(log->viewport()->mapTo(content, QPoint(0, 0)), log->viewport()->size());
    EXPECT_FALSE(textArea.intersects(status->geometry()))
        << "text area ends at " << textArea.bottom() << ", the label starts at " << status->geometry().top();
    // Scrolling to the end checks the bottom of the document, the case where text would most
    // likely fall under the label.
    scroll->setValue(scroll->maximum());
    QTextCursor last(log->document());
    last.movePosition(QTextCursor::End);
    EXPECT_TRUE(log->viewport()->rect().contains(log->cursorRect(last))) << "the last line shows whole";

    // The scroll bar's down arrow, under the label: a click there scrolls the log.
    const QPoint arrow = scroll->mapTo(&window, QPoint(scroll->width() / 2, scroll->height() - 4));
    ASSERT_TRUE(status->geometry().contains(content->mapFrom(&window, arrow))) << "the test clicks under the label";
    // Because of this attribute, the click below reaches the scroll bar under the label rather
    // than stopping at the label.
    EXPECT_TRUE(status->testAttribute(Qt::WA_TransparentForMouseEvents));
    scroll->setValue(0);
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, arrow);
    // Starting from 0, one click on the down arrow moves the value by exactly one singleStep.
    EXPECT_EQ(scroll->value(), scroll->singleStep());
}

// Both timers are checked right after construction, without show(): the meter repeats every 50 ms
// and the clock every 60000 ms.
TEST(MainWindowLayout, BothTimersRunFromCreation) {
    MainWindow window;
    EXPECT_EQ(window.MeterTimer->objectName(), QStringLiteral("MeterTimer"));
    EXPECT_EQ(window.MeterTimer->interval(), 50);
    EXPECT_TRUE(window.MeterTimer->isActive());
    EXPECT_FALSE(window.MeterTimer->isSingleShot());
    EXPECT_EQ(window.ClockTimer->objectName(), QStringLiteral("ClockTimer"));
    EXPECT_EQ(window.ClockTimer->interval(), 60000);
    EXPECT_TRUE(window.ClockTimer->isActive());
    EXPECT_FALSE(window.ClockTimer->isSingleShot());
}

TEST(MainWindowBuild, CallsNoHandlerAndWritesNoSetting) {
    RecordingWindow window;
    // gtest evaluates the streamed message only when the check fails, and then calls is not empty,
    // so front() has an element.
    EXPECT_TRUE(window.calls.empty()) << window.calls.front();
    // No settings folder may exist under the configuration home after a window has been built.
    EXPECT_FALSE(QDir(gConfigHome + QStringLiteral("/Dazorude Zovadeveruvir")).exists());
}

// Order matters. addItem on the empty combo makes row 0 current at once, which fires the selection
// handler. repaint() paints synchronously, so the paint handler is logged before the check. The
// timer handlers are waited for separately because they fire on their own schedule.
TEST(MainWindowBuild, EveryHandlerIsAttachedToItsControl) {
    RecordingWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Drops the calls made while showing the window, such as the opening handler and any paints.
    window.calls.clear();

    window.IDNowButton->click();
    window.MeterCheck->click();
    window.OutputMenu->addItem(QStringLiteral("System Default"));  // the first row is selected at once
    window.IDFileButton->click();
    window.MeterCanvas->repaint();
    const std::vector<std::string> expected = {"IDNowButton_Pressed", "MeterCheck_ValueChanged",
                                               "OutputMenu_SelectionChanged", "IDFileButton_Pressed",
                                               "MeterCanvas_Paint"};
    EXPECT_EQ(window.calls, expected);

    EXPECT_TRUE(WaitFor([&] { return Recorded(window.calls, "MeterTimer_Action"); }));
    window.ClockTimer->setInterval(10);  // rather than waiting a minute
    EXPECT_TRUE(WaitFor([&] { return Recorded(window.calls, "ClockTimer_Action"); }));

    window.close();
    // Closing runs the closing handler last.
    EXPECT_EQ(window.calls.back(), "Event_Closing");
}

// Instance() gives an open, visible window and returns that same window while it stays open. Once
// it is closed, Instance() builds a new one. The closed window's destruction may come after
// close() returns, hence the wait on the QPointer.
TEST(MainWindowBuild, InstanceOpensOneWindowAndRunsItsOpening) {
    MainWindow* first = MainWindow::Instance();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(MainWindow::Instance(), first) << "the open window, not a second one";
    QPointer<MainWindow> closed = first;
    first->close();
    MainWindow* second = MainWindow::Instance();
    EXPECT_NE(second, closed.data()) << "a closed window is not reused";
    second->close();
    EXPECT_TRUE(WaitFor([&] { return closed.isNull(); })) << "closing destroys the window";
}

// ---- Menu bar ----

struct ItemCase {
    // For separator rows caption is empty and is not compared. An empty shortcut means the item
    // has none.
    const char* name;
    const char* caption;
    const char* shortcut;
    QAction::MenuRole role;
    bool separator;
};

TEST(MenuBar, ThreeMenusWithTheirItems) {
    MenuBar1* bar = MenuBar1::Instance();
    // The bar's actions are the three menu titles, in order.
    const QList<QAction*> menus = bar->actions();
    ASSERT_EQ(menus.size(), 3);
    const char* names[] = {"FileMenu", "EditMenu", "HelpMenu"};
    const char* captions[] = {"&File", "&Edit", "&Help"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(menus[i]->objectName().toStdString(), names[i]);
        EXPECT_EQ(menus[i]->text().toStdString(), captions[i]);
        EXPECT_TRUE(menus[i]->shortcut().isEmpty());
        EXPECT_TRUE(menus[i]->isVisible());
        // The bar's name lookup must return the same QMenu that the title action opens.
        EXPECT_EQ(bar->Menu(QString::fromLatin1(names[i])), menus[i]->menu());
    }

    // QuitRole and AboutRole let Qt move those two items into the application menu on macOS.
    // Shortcuts are compared in PortableText form, such as "Ctrl+Z".
    const std::vector<std::vector<ItemCase>> items = {
        {{"FileQuit", "E&xit", "", QAction::QuitRole, false}},
        {{"EditUndo", "&Undo", "Ctrl+Z", QAction::NoRole, false},
         {"EditSeparator1", "", "", QAction::NoRole, true},
         {"EditCut", "Cu&t", "Ctrl+X", QAction::NoRole, false},
         {"EditCopy", "&Copy", "Ctrl+C", QAction::NoRole, false},
         {"EditPaste", "&Paste", "Ctrl+V", QAction::NoRole, false},
         {"EditClear", "&Delete", "", QAction::NoRole, false},
         {"EditSeparator2", "", "", QAction::NoRole, true},
         {"EditSelectAll", "Select &All", "Ctrl+A", QAction::NoRole, false}},
        {{"HelpAbout", "About Dazorude Zovadeveruvir\u2026", "", QAction::AboutRole, false}},
    };
    for (int m = 0; m < 3; ++m) {
        const QList<QAction*> actual = menus[m]->menu()->actions();
        ASSERT_EQ(actual.size(), static_cast<qsizetype>(items[m].size())) << names[m];
        for (size_t i = 0; i < items[m].size(); ++i) {
            const ItemCase& c = items[m][i];
            QAction* item = actual[static_cast<qsizetype>(i)];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(item->objectName().toStdString(), c.name);
            EXPECT_EQ(item->isSeparator(), c.separator);
            if (!c.separator) {
                EXPECT_EQ(item->text().toStdString(), c.caption);
            }
            EXPECT_EQ(item->shortcut().toString(QKeySequence::PortableText).toStdString(), c.shortcut);
            EXPECT_EQ(item->menuRole(), c.role);
            EXPECT_TRUE(item->isVisible());
            EXPECT_EQ(bar->Item(QString::fromLatin1(c.name)), item);
        }
    }
}

// Each test gets a fresh RecordingWindow, shown and active, because the focus and key tests need
// an active window. The QPointer goes null once the window is destroyed. TearDown closes it if it
// still exists and waits for its destruction, so no window carries over into the next test.
class MenuWithWindow : public ::testing::Test {
protected:
    void SetUp() override {
        window = new RecordingWindow();
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    void TearDown() override {
        if (window) window->close();
        WaitFor([&] { return window.isNull(); });
    }
    // Looks an item up on the shared menu bar by its object name.
    QAction* Item(const char* name) { return MenuBar1::Instance()->Item(QString::fromLatin1(name)); }

    QPointer<RecordingWindow> window;
};

// The Edit items follow the focused widget. With the read-only log focused, only the items that do
// not change text can enable.
TEST_F(MenuWithWindow, EditItemsServeTheFocusedTextArea) {
    ASSERT_EQ(window->menuBar(), MenuBar1::Instance());
    window->LogArea->setPlainText(QStringLiteral("2026-12-12 14:00:00: Launched, starting stream"));
    window->LogArea->setFocus();
    ASSERT_TRUE(WaitFor([&] { return window->LogArea->hasFocus(); }));

    // Builds one '1' or '0' per item in the order Undo, Cut, Copy, Paste, Delete, Select All. For
    // example, "001001" means only Copy and Select All are enabled.
    const auto enabled = [&] {
        std::string flags;
        for (const char* name : {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll"})
            flags += Item(name)->isEnabled() ? '1' : '0';
        return flags;
    };
    // Read-only log, nothing selected: only Select All applies.
    EXPECT_EQ(enabled(), "000001");
    Item("EditSelectAll")->trigger();
    EXPECT_EQ(window->LogArea->textCursor().selectedText(), window->LogArea->toPlainText());
    EXPECT_EQ(enabled(), "001001") << "Copy once something is selected";

    QGuiApplication::clipboard()->clear();
    Item("EditCopy")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), window->LogArea->toPlainText());
    Item("EditClear")->trigger();  // disabled on a read-only log: nothing is deleted
    EXPECT_FALSE(window->LogArea->toPlainText().isEmpty());

    window->IDNowButton->setFocus();
    ASSERT_TRUE(WaitFor([&] { return window->IDNowButton->hasFocus(); }));
    // With a button focused, every Edit item is disabled.
    EXPECT_EQ(enabled(), "000000") << "nothing to edit in a button";
}

// Alt+E gives the menu bar the focus while the Edit menu is open: the items
// still serve the log the operator was working in.
TEST_F(MenuWithWindow, EditMenuOpenedFromTheKeyboardServesTheControlThatHadTheFocus) {
    QPlainTextEdit* log = window->LogArea;
    log->setPlainText(QStringLiteral("2026-12-12 14:00:00: Launched, starting stream\n2026-12-12 14:00:01: Connected"));
    log->setFocus();
    ASSERT_TRUE(WaitFor([&] { return log->hasFocus(); }));
    QTextCursor selection(log->document());
    // Selects from the start to the next word boundary, so the selection is the first word of the
    // first line.
    selection.movePosition(QTextCursor::NextWord, QTextCursor::KeepAnchor);
    log->setTextCursor(selection);
    const QString selected = log->textCursor().selectedText();
    ASSERT_FALSE(selected.isEmpty());

    QMenu* edit = MenuBar1::Instance()->Menu(QStringLiteral("EditMenu"));
    // Alt+E opens the menu through the mnemonic in its "&Edit" caption.
    QTest::keyClick(window, Qt::Key_E, Qt::AltModifier);
    ASSERT_TRUE(WaitFor([&] { return edit->isVisible(); })) << "Alt+E opens the Edit menu";
    // The focus has left the log, yet Copy stays enabled below. This shows the items serve the
    // control that had the focus before the menu opened.
    EXPECT_NE(QApplication::focusWidget(), log) << "the menu bar holds the focus meanwhile";
    EXPECT_TRUE(Item("EditCopy")->isEnabled());
    EXPECT_TRUE(Item("EditSelectAll")->isEnabled());
    EXPECT_FALSE(Item("EditCut")->isEnabled()) << "the log is read-only";

    QGuiApplication::clipboard()->clear();
    // C is the mnemonic of "&Copy".
    QTest::keyClick(edit, Qt::Key_C);  // Alt+E, C
    EXPECT_TRUE(WaitFor([&] { return !edit->isVisible(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), selected);
    EXPECT_TRUE(WaitFor([&] { return log->hasFocus(); })) << "the focus goes back to the log";
}

// The output menu switches the transmitter's sound card: a wheel notch over it
// on the way to something else changes nothing; once it has the focus, the
// wheel and the keys choose as usual.
TEST_F(MenuWithWindow, WheelOverTheUnfocusedOutputMenuChangesNothing) {
    QComboBox* menu = window->OutputMenu;
    menu->addItems({QStringLiteral("System Default"), QStringLiteral("Speakers (ALSA)"), QStringLiteral("HDMI (ALSA)")});
    menu->setCurrentIndex(0);
    window->LogArea->setFocus();
    ASSERT_TRUE(WaitFor([&] { return window->LogArea->hasFocus(); }));
    window->calls.clear();

    // Sends a wheel event straight to the centre of the combo. The angle is the vertical
    // angleDelta, and -120 is one notch down.
    const auto notch = [&](int angle) {
        const QPointF middle(menu->width() / 2.0, menu->height() / 2.0);
        QWheelEvent wheel(middle, menu->mapToGlobal(middle), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(menu, &wheel);
    };
    notch(-120);
    notch(-120);
    EXPECT_EQ(menu->currentIndex(), 0);
    EXPECT_TRUE(window->calls.empty()) << window->calls.front();
    // This compares the policy with WheelFocus exactly, not as a bit.
    EXPECT_NE(menu->focusPolicy(), Qt::WheelFocus) << "a notch doesn't give it the focus either";
    EXPECT_TRUE(menu->focusPolicy() & Qt::ClickFocus);

    // TabFocusReason gives the combo the focus as Tab would, with no click or wheel event
    // involved.
    menu->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(WaitFor([&] { return menu->hasFocus(); }));
    notch(-120);
    EXPECT_EQ(menu->currentIndex(), 1);
    QTest::keyClick(menu, Qt::Key_Down);
    EXPECT_EQ(menu->currentIndex(), 2);
    // Both the focused wheel notch (index 0 to 1) and the Down key (1 to 2) reach the selection
    // handler, once each.
    EXPECT_EQ(window->calls, (std::vector<std::string>{"OutputMenu_SelectionChanged", "OutputMenu_SelectionChanged"}));
}

TEST_F(MenuWithWindow, AboutOpensOneModalBoxOverTheMainWindowAndANewOneNextTime) {
    QPointer<AboutWindow> previous;
    for (int showing = 1; showing <= 2; ++showing) {
        SCOPED_TRACE(showing);
        // Starts at -1, so a timer that never ran shows up as a wrong count rather than as 0.
        int boxes = -1;
        QPointer<AboutWindow> shown;
        bool opened = false, modal = false;
        QWidget* parent = nullptr;
        // trigger() below does not return until the box closes, so this zero-delay timer fires
        // inside the box's modal loop. It records what is on screen and then clicks OK to end that
        // loop. If no modal About box is active, it returns early and opened stays false.
        QTimer::singleShot(0, [&] {
            shown = qobject_cast<AboutWindow*>(QApplication::activeModalWidget());
            boxes = 0;
            // Counts visible About boxes among the top-level widgets; exactly one must be open.
            for (QWidget* w : QApplication::topLevelWidgets()) boxes += qobject_cast<AboutWindow*>(w) && w->isVisible();
            if (!shown) return;
            opened = true;
            parent = shown->parentWidget();
            modal = shown->isModal();
            // The box from the first showing must be destroyed by the second, so Instance() built
            // a new box.
            EXPECT_TRUE(previous.isNull()) << "a new box, not the one shown before";
            previous = shown;
            shown->OKButton->click();
        });
        Item("HelpAbout")->trigger();  // returns once the box has closed
        ASSERT_TRUE(opened) << "the About box was open and modal";
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(parent, window.data());
        EXPECT_TRUE(modal);
        EXPECT_TRUE(WaitFor([&] { return shown.isNull(); })) << "closing destroys the box";
    }
}

// Exit goes through the closing handler. The window still exists right after trigger() returns but
// is hidden.
TEST_F(MenuWithWindow, ExitClosesTheMainWindowThroughItsClosingHandler) {
    window->calls.clear();
    Item("FileQuit")->trigger();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window->calls, std::vector<std::string>{"Event_Closing"});
    EXPECT_FALSE(window->isVisible());
}

// ---- About box ----

TEST(AboutBox, VersionLine) {
    using app::ReleaseStage;
    // The line is "Version major.minor", with ".bugFix" added only when it is not 0. Alpha, Beta
    // and Development add that same number followed by a, b or d and nonRelease, in brackets.
    // Example: {1, 2, 3, 7, Alpha} gives "Version 1.2.3 (1.2.3a7)". Development with nonRelease 0
    // still shows "d0".
    struct Case {
        int major, minor, bugFix, nonRelease;
        ReleaseStage stage;
        const char* line;
    } cases[] = {
        {2, 0, 0, 3, ReleaseStage::Final, "Version 2.0"},
        {2, 0, 1, 3, ReleaseStage::Final, "Version 2.0.1"},
        {2, 0, 0, 3, ReleaseStage::Beta, "Version 2.0 (2.0b3)"},
        {1, 2, 3, 7, ReleaseStage::Alpha, "Version 1.2.3 (1.2.3a7)"},
        {2, 0, 0, 0, ReleaseStage::Development, "Version 2.0 (2.0d0)"},
        {10, 12, 0, 1234, ReleaseStage::Beta, "Version 10.12 (10.12b1234)"},
        {2, 0, 0, 3, static_cast<ReleaseStage>(7), "Version 2.0"},  // an unknown stage adds no letter
    };
    for (const Case& c : cases) {
        app::VersionData version;
        version.major = c.major;
        version.minor = c.minor;
        version.bugFix = c.bugFix;
        version.nonRelease = c.nonRelease;
        version.stage = c.stage;
        EXPECT_EQ(app::VersionLine(version).toStdString(), c.line);
    }
}

// points is compared with the font's pixel size, not its point size.
struct LabelCase {
    const char* name;
    QRect rect;
    const char* text;
    int points;
    bool bold, underline;
};

// Checks the layout just after construction, without show().
TEST(AboutBox, LayoutAfterOpening) {
    AboutWindow box;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About Dazorude Zovadeveruvir"));
    EXPECT_EQ(box.size(), QSize(285, 294));
    EXPECT_EQ(box.minimumSize(), box.maximumSize()) << "not resizable";
    EXPECT_FALSE(box.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(box.windowFlags() & Qt::WindowCloseButtonHint);

    EXPECT_EQ(box.OKButton->geometry(), QRect(185, 256, 80, 22));
    EXPECT_TRUE(box.OKButton->isVisibleTo(&box));
    // OK is the default button, so Return in the box presses it.
    EXPECT_TRUE(box.OKButton->isDefault());
    EXPECT_EQ(box.OKButton->text(), QStringLiteral("OK"));

    EXPECT_EQ(box.IconCanvas->geometry(), QRect(110, 20, 64, 64));
    EXPECT_EQ(box.IconCanvas->focusPolicy(), Qt::NoFocus);
    // The canvas paints no background, so the dialog shows through the icon's transparent parts.
    EXPECT_FALSE(box.IconCanvas->autoFillBackground()) << "transparent";

    const LabelCase labels[] = {
        {"NameLabel", {20, 96, 245, 20}, "Dazorude Zovadeveruvir", 14, true, false},
        {"VersionLabel", {20, 118, 245, 16}, "Version 2.0", 11, false, false},
        {"DescriptionLabel", {20, 146, 245, 32}, "Rebroadcasts VEK Ziroduvi OTR with your local station ID.", 11,
         false, false},
        {"LinkLabel", {20, 186, 245, 18}, app::kMakerHost, 11, false, true},
        {"CopyrightLabel", {20, 216, 245, 16}, "Copyright \u00a9 2026 VEK Ziroduvi", 10, false, false},
    };
    for (const LabelCase& c : labels) {
        SCOPED_TRACE(c.name);
        auto* label = box.findChild<QLabel*>(QString::fromLatin1(c.name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->geometry(), c.rect);
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_EQ(label->font().pixelSize(), c.points);
        EXPECT_EQ(label->font().bold(), c.bold);
        EXPECT_EQ(label->font().underline(), c.underline);
        EXPECT_FALSE(label->font().italic());
        EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
        EXPECT_FALSE(label->isHidden());
    }
    EXPECT_TRUE(box.DescriptionLabel->wordWrap());
    // The label shows only the host, while the tool tip carries the full site address.
    EXPECT_EQ(box.LinkLabel->toolTip(), QString::fromLatin1(app::kMakerSiteURL));
    // The text fits its box at the layout's sizes.
    EXPECT_LE(box.NameLabel->sizeHint().width(), 245);
    // heightForWidth gives the wrapped description's height at the label's 245-pixel width.
    EXPECT_LE(box.DescriptionLabel->heightForWidth(245), 32);
}

// Instance() returns a fresh box each time, with the declared 294-pixel height and OK at y 256. A
// size taken while one box was shown does not carry over to the next.
TEST(AboutBox, EveryShowingStartsFromTheDeclaredHeight) {
    for (int showing = 0; showing < 2; ++showing) {
        QPointer<AboutWindow> box = AboutWindow::Instance();
        EXPECT_EQ(box->height(), 294);
        EXPECT_EQ(box->OKButton->y(), 256);
        box->show();
        box->close();
        EXPECT_TRUE(WaitFor([&] { return box.isNull(); }));
    }
}

TEST(AboutBox, ColoursAreTakenAtOpening) {
    const QPalette light = QApplication::palette();
    const QColor disabled = light.color(QPalette::Disabled, QPalette::WindowText);
    {
        AboutWindow box;
        EXPECT_EQ(box.VersionLabel->palette().color(QPalette::WindowText), disabled);
        EXPECT_EQ(box.CopyrightLabel->palette().color(QPalette::WindowText), disabled);
        EXPECT_EQ(box.LinkLabel->palette().color(QPalette::WindowText), QColor(0x00, 0x68, 0xDA));
        EXPECT_EQ(box.NameLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
        EXPECT_EQ(box.DescriptionLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
    }

    QPalette dark = light;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xE0, 0xE0, 0xE0));
    // A dark Window colour with light WindowText stands for a dark appearance. In it the name
    // label takes the palette's text colour and the link takes its second fixed colour.
    QApplication::setPalette(dark);
    {
        AboutWindow box;
        EXPECT_EQ(box.LinkLabel->palette().color(QPalette::WindowText), QColor(0x41, 0x9C, 0xFF));
        EXPECT_EQ(box.NameLabel->palette().color(QPalette::WindowText), QColor(0xE0, 0xE0, 0xE0))
            << "black would vanish on the dark background";
        QApplication::setPalette(light);  // the appearance changes while the box is open
        // The link keeps the colour chosen at construction after the palette changes back, which
        // shows the colour is fixed when the box is built.
        EXPECT_EQ(box.LinkLabel->palette().color(QPalette::WindowText), QColor(0x41, 0x9C, 0xFF));
    }
    // Restores the light palette so later tests build boxes under it.
    QApplication::setPalette(light);
}

TEST(AboutBox, LinkOpensOnlyWhenReleasedInsideTheLabel) {
    std::vector<QUrl> opened;
    // The opener receives the URL instead of anything being opened. It captures opened by
    // reference, so it is cleared at the end, before that vector goes away.
    AboutWindow::SetUrlOpener([&](const QUrl& url) { opened.push_back(url); });
    AboutWindow box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QLabel* link = box.LinkLabel;
    ASSERT_EQ(link->size(), QSize(245, 18));

    // The label is 245 by 18, so points with x from 0 to 244 and y from 0 to 17 are inside. x =
    // 245, y = 18 and x = -1 lie just outside.
    struct Case {
        QPoint press, release;
        bool opens;
    } cases[] = {
        {{0, 0}, {0, 0}, true},         // the top-left point is inside
        {{244, 17}, {244, 17}, true},   // and so is the last pixel
        {{10, 5}, {245, 5}, false},     // the label's width is outside
        {{10, 5}, {10, 18}, false},     // and so is its height
        {{10, 5}, {300, 40}, false},    // pressed inside, released well outside
        {{10, 5}, {-1, 5}, false},
    };
    for (const Case& c : cases) {
        opened.clear();
        QTest::mousePress(link, Qt::LeftButton, {}, c.press);
        QTest::mouseRelease(link, Qt::LeftButton, {}, c.release);
        SCOPED_TRACE(testing::Message() << "released at " << c.release.x() << "," << c.release.y());
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(opened[0], QUrl(QString::fromLatin1(app::kMakerSiteURL)));
        }
    }
    AboutWindow::SetUrlOpener(nullptr);
}

TEST(AboutBox, ReturnAndEscapeCloseTheBox) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        // The box is created without a parent, and with Return (which presses the default OK) or
        // Escape it must close and be destroyed.
        QPointer<AboutWindow> box = new AboutWindow();
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        QTest::keyClick(box, key);
        EXPECT_TRUE(WaitFor([&] { return box.isNull(); })) << "key " << key;
        // data() is null once the box was destroyed, and deleting null does nothing. The box is
        // deleted here only if the wait ran out.
        delete box.data();
    }
}

TEST(AboutBox, PointingHandOverTheLink) {
    AboutWindow box;
    EXPECT_NE(box.LinkLabel->cursor().shape(), Qt::PointingHandCursor);
    // An enter event sent straight to the link label, since no real pointer moves on the offscreen
    // platform.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(box.LinkLabel, &enter);
    EXPECT_EQ(box.LinkLabel->cursor().shape(), Qt::PointingHandCursor);
}

// The icon is scaled to 64 by 64 without keeping its aspect ratio and compared with what the
// canvas draws.
TEST(AboutBox, IconIsStretchedOverItsCanvas) {
    const QImage icon = app::AppIcon();
    ASSERT_FALSE(icon.isNull()) << "the picture resource is built in";
    AboutWindow box;
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    const QImage drawn = box.IconCanvas->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(drawn.size(), QSize(64, 64));
    const QImage expected = icon.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_ARGB32);
    // Inside the icon's tile, where it is opaque, the canvas shows the picture.
    double difference = 0;
    int count = 0;
    // Only the central 48 by 48 pixels (8 to 55) are compared, leaving out the edges.
    for (int y = 8; y < 56; ++y) {
        for (int x = 8; x < 56; ++x) {
            const QRgb a = drawn.pixel(x, y), b = expected.pixel(x, y);
            difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            ++count;
        }
    }
    // Mean absolute difference per colour channel, out of 255. It is the summed difference over 3
    // × 2304 channel values, and it must stay under 12, which leaves room for smoothing
    // differences.
    EXPECT_LT(difference / (3.0 * count), 12.0);
}

}  // namespace

// The fakes live in main's frame for the whole run. RunWithApplication receives them together with
// gConfigHome's address.
int main(int argc, char** argv) {
    // Windows opened by the application run their engine on fakes.
    fakes::FakeWindowServices services;
    return support::RunWithApplication(argc, argv, services, &gConfigHome);
}
