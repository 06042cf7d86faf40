// The main window's level meter and status line, and its schedule list: the
// page parsed from fake replies, and fetched for real from a loopback server.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "app/Endpoints.h"
#include "app/SchedulePage.h"
#include "app/StatusText.h"
#include "platform/qt/QtHttpRequest.h"
#include "support/LoopbackServer.h"
#include "support/MainWindowHarness.h"
#include "support/RedirectedHttpRequest.h"

namespace {

using testsupport::MainWindowTest;
using testsupport::ReadText;

// An engine whose meter peaks, status text and ID state the test sets.
class ScriptedEngine : public engine::Radevazavidor {
public:
    using Radevazavidor::Radevazavidor;
    // Hands out the scripted peaks in order, one per call, and 0 once the queue is empty, so the
    // meter sees silence after the last scripted value.
    float TakeMeterPeak() override {
        if (peaks.empty()) return 0.0f;
        const float p = peaks.front();
        peaks.pop_front();
        return p;
    }
    // Both texts come straight from the fields below, which a test may change between ticks;
    // idStatus starts empty, and with it empty the label shows the status alone.
    std::string StatusText() override { return status; }
    std::string IDStatusText() override { return idStatus; }

    std::deque<float> peaks;  // one per tick; 0 once they run out
    // The text StatusLineEveryTenthTick expects on the label after the tenth tick.
    std::string status = "Playing: 1.2 s buffered";
    std::string idStatus;
};

class MeterTest : public MainWindowTest {
protected:
    // Replaces the window's engine with a scripted one built from the services' engine; the window
    // owns it from here on, and the test keeps only a raw pointer to steer it.
    void SetUp() override {
        MainWindowTest::SetUp();
        auto scripted = std::make_unique<ScriptedEngine>(services.engine());
        // The pointer is taken before the move, because the unique_ptr is empty after std::move;
        // it stays valid while the window holds this engine.
        engine = scripted.get();
        window->Engine = std::move(scripted);
    }
    // One call is exactly one meter tick: the peak is queued and the timer's handler runs
    // directly, so no test waits on a real timer and each tick consumes the peak just queued.
    void Tick(float peak) {
        engine->peaks.push_back(peak);
        window->MeterTimer_Action();
    }
    void Ticks(int n, float peak) {
        for (int i = 0; i < n; ++i) Tick(peak);
    }
    // Grabs the canvas as drawn now; RGB32 makes pixel() return 0xFFRRGGBB, whose alpha Rows
    // strips before comparing with the colour constants.
    QImage Canvas() const { return window->MeterCanvas->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // The colour of every row of the canvas, checked to be the same across the row.
    std::vector<QRgb> Rows(const QImage& image) const {
        std::vector<QRgb> rows;
        for (int y = 0; y < image.height(); ++y) {
            const QRgb first = image.pixel(0, y);
            for (int x = 1; x < image.width(); ++x) EXPECT_EQ(image.pixel(x, y), first) << "row " << y;
            // The first pixel stands for the row, with its alpha byte masked off; a row of mixed
            // colour has already failed the EXPECT above, once per differing pixel.
            rows.push_back(first & 0xFFFFFF);
        }
        return rows;
    }

    // Shows the window and counts the canvas's paint events from then on.
    void ShowAndCountPaints() {
        // The filter goes in only after the window is exposed and pending events are processed,
        // and the count is zeroed last, so the paints of the first showing are not counted.
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->MeterCanvas->installEventFilter(&paints);
        QCoreApplication::processEvents();
        paints.count = 0;
    }
    // Ticks, letting the window paint after each tick; returns the paints.
    int PaintsOver(int ticks, float peak) {
        // Events are processed after every tick so a repaint the tick asks for is delivered before
        // the next tick, and the count reflects the paints these ticks brought about.
        paints.count = 0;
        for (int i = 0; i < ticks; ++i) {
            Tick(peak);
            QCoreApplication::processEvents();
        }
        return paints.count;
    }
    struct PaintCounter : QObject {
        // Returning false lets every event through to the canvas; the filter only counts paints.
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
        int count = 0;
    } paints;

    ScriptedEngine* engine = nullptr;
    // Written as 0xRRGGBB, to match the masked pixels from Rows.
    static constexpr QRgb kBackground = 0x1B1B1B, kBar = 0x0044FF, kPeak = 0x3FA9FF;
};

TEST_F(MeterTest, PeakToLevel) {
    struct Case {
        float peak;
        double level;
    } cases[] = {
        {1.0f, 1.0},  {0.1f, 2.0 / 3.0}, {0.01f, 1.0 / 3.0}, {2.0f, 1.0},       {0.0f, 0.0},
        {0.000001f, 0.0}, {0.0005f, 0.0},  {-0.5f, 0.0},       {0.001f, 0.0}, {std::nanf(""), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        // Both levels are zeroed before each case so the falling bar and the held line of the case
        // before can't stand above this case's level.
        probe().meterLevel() = 0.0;
        probe().peakLevel() = 0.0;
        Tick(c.peak);
        EXPECT_NEAR(probe().meterLevel(), c.level, 1e-6) << "the bar rises at once";
        EXPECT_NEAR(probe().peakLevel(), c.level, 1e-6);
    }
}

// Worked through: after t silent ticks the bar is at 1 − 0.04·t and the hold at 20 − t, so after
// 20 ticks the bar is 0.2 and the hold 0; on the 21st the line starts falling by 0.02, to 0.98,
// then 0.96.
TEST_F(MeterTest, BarFallsBy004AndThePeakHolds20TicksThenFallsBy002) {
    Tick(1.0f);
    ASSERT_EQ(probe().meterLevel(), 1.0);
    ASSERT_EQ(probe().peakHold(), 20);
    for (int t = 1; t <= 20; ++t) {
        Tick(0.0f);
        EXPECT_NEAR(probe().meterLevel(), 1.0 - 0.04 * t, 1e-9) << t;
        EXPECT_EQ(probe().peakLevel(), 1.0) << t;
        EXPECT_EQ(probe().peakHold(), 20 - t);
    }
    Tick(0.0f);  // the 21st
    EXPECT_NEAR(probe().peakLevel(), 0.98, 1e-9);
    Tick(0.0f);
    EXPECT_NEAR(probe().peakLevel(), 0.96, 1e-9);
    // 20 + 2 + 3 = 25 silent ticks, and 1 − 0.04 × 25 = 0.
    Ticks(3, 0.0f);  // the bar is empty after 25 ticks
    EXPECT_NEAR(probe().meterLevel(), 0.0, 1e-9);
    // The line, at 0.96 after 22 silent ticks, needs 48 more at 0.02 to reach 0, well within these
    // 100.
    Ticks(100, 0.0f);
    EXPECT_EQ(probe().meterLevel(), 0.0);
    EXPECT_EQ(probe().peakLevel(), 0.0) << "the line falls to the bar, never below";
}

TEST_F(MeterTest, BarMeetingThePeakResetsTheHold) {
    // 0.1 gives 2/3 with a hold of 20; five silent ticks leave the bar 0.2 lower and the hold at
    // 15, and the next 0.1 lifts the bar back to exactly the line.
    Tick(0.1f);
    Ticks(5, 0.0f);
    ASSERT_EQ(probe().peakHold(), 15);
    Tick(0.1f);  // the bar is back at the line: at or above, not strictly above
    EXPECT_EQ(probe().peakHold(), 20);
}

// The canvas is 180 rows tall; a level L puts the top of the bar at row 180 × (1 − L), and the
// peak line is two rows tall, starting at its own level's row and drawn over the bar.
TEST_F(MeterTest, CanvasShowsTheBarAndThePeakLine) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    Tick(0.1f);  // 2/3: the top of the bar at row 60, the line over it
    std::vector<QRgb> rows = Rows(Canvas());
    ASSERT_EQ(rows.size(), 180u);
    for (int y = 0; y < 180; ++y) {
        // At 2/3 the top lies at 180 × 1/3 = 60: rows 0–59 are background, 60–61 the line, and
        // from 62 down the bar.
        const QRgb expected = y < 60 ? kBackground : y < 62 ? kPeak : kBar;
        ASSERT_EQ(rows[size_t(y)], expected) << "row " << y;
    }

    // At full scale both reach row 0: the line takes rows 0–1 and the bar shows from row 2 to the
    // bottom.
    Tick(1.0f);
    rows = Rows(Canvas());
    EXPECT_EQ(rows[0], kPeak);
    EXPECT_EQ(rows[1], kPeak);
    EXPECT_EQ(rows[2], kBar);
    EXPECT_EQ(rows[179], kBar) << "a full bar";

    Ticks(10, 0.0f);  // bar 0.6, line held at 1
    rows = Rows(Canvas());
    EXPECT_EQ(rows[0], kPeak);
    // The held line still covers only rows 0–1, so the gap down to the bar's top at row 72 is
    // background.
    EXPECT_EQ(rows[2], kBackground);
    EXPECT_EQ(rows[71], kBackground);
    EXPECT_EQ(rows[72], kBar);  // 180 × 0.4

    // The levels are set directly, with no tick; the grab below paints from them as they stand.
    probe().meterLevel() = 0.0;
    probe().peakLevel() = 0.001;  // just above 0: the line lies below the bottom edge
    rows = Rows(Canvas());
    EXPECT_EQ(rows[179], kBackground);
}

TEST_F(MeterTest, RepaintsOnlyWhenTheBarOrTheLineMoves) {
    ShowAndCountPaints();
    // One after another, each from where the previous left the meter.
    struct Phase {
        const char* what;
        int ticks;
        float peak;
        int paints;
    } phases[] = {
        {"the first tick once the window shows", 1, 0.0f, 1},
        {"silence on an empty meter", 10, 0.0f, 0},
        {"a full-scale peak", 1, 1.0f, 1},
        {"full scale again", 5, 1.0f, 0},
        {"less than a row below full scale, the line held", 10, 0.9999f, 0},
        {"the bar falls, the line held", 5, 0.0f, 5},
        {"the bar falls to the bottom, the line from the 6th tick", 20, 0.0f, 20},
        {"the line falls to the bottom", 35, 0.0f, 35},
        {"silence once both are down", 10, 0.0f, 0},
    };
    // Worked through: a 0.9999 peak leaves the bar about 0.00001 below full, less than a row, so
    // nothing moves, but the bar is below the line and those ten ticks take the hold from 20 to
    // 10; five falling ticks take it to 5 and move the bar 7.2 rows each; in the next twenty the
    // bar falls from about 0.8 to 0 while the line, falling from the 6th tick, loses 15 × 0.02 =
    // 0.3; the last 35 take the line from 0.7 to 0.
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(PaintsOver(p.ticks, p.peak), p.paints);
    }
    EXPECT_EQ(probe().peakLevel(), 0.0);
}

TEST_F(MeterTest, NoRepaintWhileNobodyCanSeeItAndOneWhenShownAgain) {
    struct Case {
        const char* what;
        void (QWidget::*away)();
        void (QWidget::*back)();
    } cases[] = {
        {"minimised", &QWidget::showMinimized, &QWidget::showNormal},
        {"hidden", &QWidget::hide, &QWidget::show},
    };
    // Both cases run on the same window, the hidden one starting from where the minimised one left
    // the meter; the full-scale tick opening each case puts the bar back at 1.
    ShowAndCountPaints();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PaintsOver(1, 1.0f), 1);
        (window->*c.away)();
        QCoreApplication::processEvents();
        EXPECT_EQ(PaintsOver(10, 0.0f), 0) << "while the bar falls";
        // Ten silent ticks from full scale: 1 − 0.04 × 10 = 0.6, reached with no paint at all.
        EXPECT_NEAR(probe().meterLevel(), 0.6, 1e-9) << "the figures run on";
        (window->*c.back)();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // This tick takes the bar on to 0.56, its top near row 180 × 0.44 ≈ 79, so row 71 stays
        // background and row 80 is on the bar.
        EXPECT_GE(PaintsOver(1, 0.0f), 1);
        EXPECT_EQ(Rows(Canvas())[71], kBackground);
        EXPECT_EQ(Rows(Canvas())[80], kBar) << "the bar where it fell to";
    }
}

TEST_F(MeterTest, SwitchedOffTheCanvasIsPlainAndTheStatusStillUpdates) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->MeterCheck->setChecked(false);
    // The preference is written as soon as the box changes, and the whole file then holds only
    // this one line.
    EXPECT_EQ(ReadText(PrefsFile()), "Meter=False\n");
    engine->status = "Connected (HTTP/1.0 200 OK)";
    Ticks(10, 1.0f);
    // The levels keep being worked out while switched off; only the drawing stops, as the
    // all-background rows below show.
    EXPECT_EQ(probe().meterLevel(), 1.0) << "the figures run on";
    for (QRgb row : Rows(Canvas())) ASSERT_EQ(row, kBackground);
    EXPECT_EQ(window->StatusLabel->text().toStdString(), "Connected (HTTP/1.0 200 OK)");

    // Switching back on needs no tick: the grab shows the full bar left by the ten full-scale
    // ticks.
    window->MeterCheck->setChecked(true);
    EXPECT_EQ(ReadText(PrefsFile()), "Meter=True\n");
    EXPECT_EQ(Rows(Canvas())[179], kBar) << "the current levels at once";
}

TEST_F(MeterTest, StatusLineEveryTenthTick) {
    // The label is set only on every tenth tick; right after it is set the counter is back at 0.
    Ticks(9, 0.0f);
    EXPECT_TRUE(window->StatusLabel->text().isEmpty());
    Tick(0.0f);
    EXPECT_EQ(window->StatusLabel->text().toStdString(), "Playing: 1.2 s buffered");
    EXPECT_EQ(probe().statusTick(), 0);

    // What the engine says of the Station ID goes first.
    engine->idStatus = "Playing Station ID";
    // The new ID text waits for the next tenth tick; until then the label keeps the last status.
    Ticks(9, 0.0f);
    EXPECT_EQ(window->StatusLabel->text().toStdString(), "Playing: 1.2 s buffered");
    Tick(0.0f);
    // With an ID text the label reads the ID text, a middle dot between spaces, then the status.
    EXPECT_EQ(window->StatusLabel->text().toStdString(), "Playing Station ID \u00b7 Playing: 1.2 s buffered");

    // With the ID text empty again only the status shows, with no separator left ahead of it.
    engine->idStatus.clear();
    engine->status = "No audio output \u00b7 look-ahead 3.0 s";
    Ticks(10, 0.0f);
    EXPECT_EQ(window->StatusLabel->text().toStdString(), "No audio output \u00b7 look-ahead 3.0 s");
}

// Each case fits the status into a pixel width measured with the same 11-point system font; the
// widths come from the texts themselves, so the cases hold whatever that font's metrics are.
TEST(FitStatusText, DropsTheFiguresLeastMissedFirstAndKeepsWhatTheProgramIsDoing) {
    const QFontMetrics metrics(app::SystemFont(11));
    const QString connected = QStringLiteral("Connected to 127.0.0.1:8000");
    const QString full = QStringLiteral("Playing Station ID \u00b7 ") + connected +
                         QStringLiteral(" \u00b7 look-ahead 2.5 s \u00b7 output delay 0.76 s");
    const QString withoutDelay = QStringLiteral("Playing Station ID \u00b7 ") + connected +
                                 QStringLiteral(" \u00b7 look-ahead 2.5 s");
    const QString stateOnly = QStringLiteral("Playing Station ID \u00b7 ") + connected;
    const auto width = [&](const QString& text) { return metrics.horizontalAdvance(text); };
    // A figure here is a dot-separated part starting "look-ahead" or "output delay"; the output
    // delay goes first wherever it stands, then the look-ahead, and the state before them is kept
    // whole while it fits, cut with an ellipsis only once it alone is too wide.
    const struct {
        const char* what;
        QString status;
        int width;
        QString shown;  // empty: the state cut at its end, with "…"
    } cases[] = {
        {"fits as it is", full, width(full), full},
        {"a pixel short: the output delay goes", full, width(full) - 1, withoutDelay},
        {"then the look-ahead", full, width(withoutDelay) - 1, stateOnly},
        {"the state just fits", full, width(stateOnly), stateOnly},
        {"the state itself too wide", full, width(stateOnly) - 1, {}},
        {"far too narrow", full, width(QStringLiteral("Playing Sta")), {}},
        {"the delay goes first wherever it stands",
         QStringLiteral("No audio output \u00b7 output delay 0.30 s \u00b7 look-ahead 3.1 s"),
         width(QStringLiteral("No audio output \u00b7 look-ahead 3.1 s")),
         QStringLiteral("No audio output \u00b7 look-ahead 3.1 s")},
        {"no audio output", QStringLiteral("No audio output \u00b7 look-ahead 3.1 s"),
         width(QStringLiteral("No audio output")), QStringLiteral("No audio output")},
        {"a state without figures", QStringLiteral("Station ID due in 9.2 s \u00b7 Buffering\u2026"),
         width(QStringLiteral("Station ID due in 9.2 s \u00b7 Buffer")), {}},
        {"figures alone keep the look-ahead", QStringLiteral("look-ahead 2.5 s \u00b7 output delay 0.76 s"),
         width(QStringLiteral("look-ahead 2.5 s")), QStringLiteral("look-ahead 2.5 s")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString shown = app::FitStatusText(c.status, metrics, c.width);
        // Whatever the case, the text shown must fit the width given.
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(shown.toStdString(), c.shown.toStdString());
            continue;
        }
        // Cut cases are checked by rule rather than by exact text, since where the cut falls
        // depends on the font's metrics.
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        const QString kept = shown.chopped(1);
        EXPECT_GE(kept.size(), 4) << "the cut is at the end, not in place of the state";
        EXPECT_TRUE(c.status.startsWith(kept)) << shown.toStdString();
        EXPECT_FALSE(kept.contains(QStringLiteral("look-ahead")) || kept.contains(QStringLiteral("output delay")))
            << "no figure outlives the cut";
    }
}

// The window can't be resized, so its one size is also its smallest.
TEST_F(MeterTest, ALongStatusStaysClearOfTheLogsScrollBar) {
    // The window is shown at its fixed size, asserted equal to its minimum, so this is the
    // narrowest layout; ten ticks then put the long status on the label.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_EQ(window->minimumSize(), window->size());
    engine->status = "Connected to 127.0.0.1:8000 \u00b7 look-ahead 2.5 s \u00b7 output delay 0.76 s";
    engine->idStatus = "Playing Station ID";
    Ticks(10, 0.0f);

    QLabel* status = window->StatusLabel;
    QScrollBar* bar = window->LogArea->verticalScrollBar();
    // The contents rect leaves out the label's frame and margins, so textLeft is where the text
    // itself starts, in window coordinates like the scroll bar's left edge.
    const int textLeft = status->mapTo(window, status->contentsRect().topLeft()).x();
    const int barLeft = bar->mapTo(window, QPoint(0, 0)).x();
    ASSERT_GT(barLeft, textLeft);
    const QString shown = status->text();
    // The text's own advance must end left of the scroll bar, and the shortening must still keep
    // the ID text and the connection state at the front.
    EXPECT_LT(textLeft + status->fontMetrics().horizontalAdvance(shown), barLeft) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Playing Station ID \u00b7 Connected to 127.0.0.1:8000")))
        << shown.toStdString();
}

// ---- The schedule ----

class ScheduleTest : public MainWindowTest {
protected:
    // One row per top-level item, made of its three columns' texts.
    std::vector<std::vector<std::string>> Rows() const {
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < window->ScheduleList->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = window->ScheduleList->topLevelItem(i);
            rows.push_back({item->text(0).toStdString(), item->text(1).toStdString(), item->text(2).toStdString()});
        }
        return rows;
    }
    // Starts a request and answers the newest one the fake services recorded, so the reply is
    // handled before this returns.
    void Reply(int64_t status, const std::string& body) {
        window->GetSchedule();
        services.lastRequest()->Answer(status, body);
    }
};

// The only cell markup the parser takes: lowercase td and font tags with the size written as "2"
// in quotes; the PageToRows cases show that other spellings are skipped.
std::string Cell(const std::string& text) { return "<td><font size=\"2\">" + text + "</font></td>"; }

TEST_F(ScheduleTest, RequestIsAGetOfThePlaylistPageWithA60sTimeOut) {
    // One call sends exactly one request; its method, address and 60-second time-out are read from
    // the fake services' record.
    window->GetSchedule();
    ASSERT_EQ(services.requests.size(), 1u);
    EXPECT_EQ(services.lastRequest()->method, "GET");
    EXPECT_EQ(services.lastRequest()->url, "https://www.vek-ziroduvi.example/playlist.html");
    EXPECT_EQ(services.lastRequest()->timeoutSeconds, 60);
}

// Cells are taken in page order and grouped by three whatever row tags lie between, so seven cells
// make two rows and the seventh is dropped; "&amp;" is decoded once and no other entity; text is
// trimmed but inner markup kept; bytes that aren't valid UTF-8 are read as Windows-1252.
TEST_F(ScheduleTest, PageToRows) {
    using Rows_ = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::string body;
        Rows_ rows;
    } cases[] = {
        {"seven cells give two rows",
         Cell("6:00 AM") + Cell("Suspense") + Cell("Cypress Canyon") + "</tr><tr>" + Cell("6:30 AM") +
             Cell("Gunsmoke") + Cell("Billy") + Cell("7:00 AM"),
         {{"6:00 AM", "Suspense", "Cypress Canyon"}, {"6:30 AM", "Gunsmoke", "Billy"}}},
        {"two cells give none", Cell("6:00 AM") + Cell("Suspense"), {}},
        {"&amp; read once", Cell("1") + Cell("Tom &amp;amp; Jerry") + Cell("Rock &amp; Roll &lt;3"),
         {{"1", "Tom &amp; Jerry", "Rock & Roll &lt;3"}}},
        {"whitespace trimmed", Cell("  8:00 PM ") + Cell("\tShow\t") + Cell(" Title  "), {{"8:00 PM", "Show", "Title"}}},
        {"markup inside a cell stays", Cell("<b>9</b>") + Cell("<i>Show</i>") + Cell("T"), {{"<b>9</b>", "<i>Show</i>", "T"}}},
        {"Windows-1252 when not UTF-8", Cell("1") + Cell("Caf\xE9") + Cell("\x93Quote\x94 \x80"),
         {{"1", "Caf\u00e9", "\u201cQuote\u201d \u20ac"}}},
        {"UTF-8 when valid", Cell("1") + Cell("Caf\xC3\xA9") + Cell("\xE2\x80\x94"), {{"1", "Caf\u00e9", "\u2014"}}},
        {"other tags and sizes are no cells",
         "<font size=\"3\">x</font><FONT size=\"2\">y</FONT><font size=2>z</font>" + Cell("a") + Cell("b") + Cell("c"),
         {{"a", "b", "c"}}},
        {"a cell across a line break is none", Cell("a\nb") + Cell("1") + Cell("2") + Cell("3"), {{"1", "2", "3"}}},
        {"a page without cells empties the list", "<html>No schedule today</html>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from one "old" row, so an empty result proves the list was cleared, not
        // just left unfilled.
        Reply(200, Cell("old") + Cell("old") + Cell("old"));
        ASSERT_EQ(Rows().size(), 1u);
        Reply(200, c.body);
        EXPECT_EQ(Rows(), c.rows);
    }
}

TEST_F(ScheduleTest, FailedRequestsKeepTheRows) {
    // A 404 or 500 reply, even one with cells in its body, and a request that fails outright all
    // leave the last good rows in place.
    Reply(200, Cell("1") + Cell("A") + Cell("B"));
    const auto rows = Rows();
    Reply(404, Cell("2") + Cell("Not") + Cell("Found"));
    EXPECT_EQ(Rows(), rows);
    Reply(500, "");
    EXPECT_EQ(Rows(), rows);
    window->GetSchedule();
    services.lastRequest()->Fail("The request timed out after 60 s");
    EXPECT_EQ(Rows(), rows);
    EXPECT_TRUE(probe().LogLines().isEmpty()) << "nothing of the schedule is logged";
}

TEST_F(ScheduleTest, ANewerRequestReplacesTheOlder) {
    // Starting a second request drops the first: the fake's live link to it is cleared, and an
    // answer to the old record reaches nothing, so the list stays empty until the newer reply.
    window->GetSchedule();
    fakes::FakeHttpRecord* older = services.lastRequest();
    window->GetSchedule();
    EXPECT_EQ(older->live, nullptr) << "dropped, and so cancelled";
    older->Answer(200, Cell("1") + Cell("2") + Cell("3"));  // nothing arrives
    EXPECT_TRUE(Rows().empty());
    services.lastRequest()->Answer(200, Cell("4") + Cell("5") + Cell("6"));
    EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"4", "5", "6"}}));
}

TEST(SchedulePage, Windows1252CoversEveryByte) {
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(char(b));
    const QString text = app::FromWindows1252(all);
    ASSERT_EQ(text.size(), 256);
    EXPECT_EQ(text[0x41], QChar(u'A'));
    EXPECT_EQ(text[0x80], QChar(0x20AC));
    EXPECT_EQ(text[0x81], QChar(0x0081)) << "undefined: kept as the control of that number";
    EXPECT_EQ(text[0x9F], QChar(0x0178));
    EXPECT_EQ(text[0xA0], QChar(0x00A0));
    EXPECT_EQ(text[0xFF], QChar(0x00FF));
    EXPECT_EQ(app::PageText(all), text) << "not UTF-8";
}

// The window's request for real: Qt's HTTP client against a loopback server
// that serves the page in place of the network's site.
TEST_F(ScheduleTest, RealRequestFillsTheList) {
    // The request factory wraps Qt's client so it goes to the loopback server, while the wrapper
    // keeps the address the window asked for; that address is checked against the schedule page
    // constant.
    support::LoopbackServer server;
    const std::string page = Cell("6:00 AM") + Cell("Suspense") + Cell("Caf\xE9");
    server.SetDefaultScript(support::Respond(support::Response("HTTP/1.0 200 OK", {"Content-Type: text/html"}) + page));
    services.makeHttpRequest = [&] {
        return std::make_unique<support::RedirectedHttpRequest>(std::make_unique<platform::QtHttpRequest>(),
                                                                server.Url("/playlist.html"));
    };
    window->GetSchedule();
    auto* request = dynamic_cast<support::RedirectedHttpRequest*>(probe().schedule());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->requestedUrl, app::kSchedulePageURL);
    // qWaitFor processes events while it polls, so Qt's reply can arrive; it gives up after 20 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Rows().empty(); }, 20000));
    EXPECT_EQ(Rows(), (std::vector<std::vector<std::string>>{{"6:00 AM", "Suspense", "Caf\u00e9"}}));
    EXPECT_EQ(support::RequestPath(server.Request(0)), "/playlist.html");

    // Dropping a request still under way (a newer one replaces it) is safe.
    server.SetDefaultScript([](support::Connection& c) {
        c.ReadRequest();
        c.Sleep(std::chrono::milliseconds(300));
        c.Send(support::Response("HTTP/1.0 200 OK") + Cell("7:00 AM") + Cell("Gunsmoke") + Cell("Billy"));
    });
    // Qt may have sent the first request twice (it does so when a reply and
    // its close overtake its own note that the request went out), so the
    // connection to wait for is the one after those already accepted.
    const int accepted = server.Accepted();
    window->GetSchedule();
    // Waiting for the new connection makes sure the first request is really under way when the
    // next call replaces it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Accepted() > accepted; }, 20000));
    window->GetSchedule();
    // The wait ends once the newer reply's first cell heads the list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Rows()[0][0] == "7:00 AM"; }, 20000));
    // Both connections must finish, the dropped one included, before the list is checked again.
    EXPECT_TRUE(server.WaitForFinished(accepted + 2));
    // A short wait gives any late delivery from the dropped request a chance to land; the list
    // must still hold only the newer reply's single row.
    QTest::qWait(100);
    EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
