// The main window at work on fake services: Opening and Closing, the engine's
// events, the clock timer, the output menu and Help > About.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "app/AboutWindow.h"
#include "app/App.h"
#include "app/Endpoints.h"
#include "app/MenuBar1.h"
#include "support/MainWindowHarness.h"
#include "support/AppTestMain.h"

namespace {

using testsupport::IDWav;
using testsupport::MainWindowTest;
using testsupport::ReadText;
using testsupport::WriteBytes;

// The exact log line the window writes when the MP3 decoder library can't be loaded. It is built
// from LibraryFileName() so that the expected text names the same file the decoder reports on this
// platform.
const std::string kMissingMP3 =
    std::string("The MP3 decoder library (") + engine::MP3Decoder::LibraryFileName() +
    ") wasn't found, so the stream can't play";

// rfind with a start position of 0 only looks for a match beginning at index 0, so this is a
// prefix test. An empty prefix always gives true.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- Opening ----

TEST_F(MainWindowTest, OpeningLogsInItsOrderAndStartsTheEngine) {
    // No MP3 library and an output that can't open: Start logs lines of its own.
    WriteBytes(program.path() / "Station ID.wav", IDWav(132'300));
    // Names a stream address other than the built-in default, so the engine check below can tell
    // the setting was read. The -9985 makes the fake output's first open fail, which produces
    // Start's "Device unavailable" line.
    Settings("StreamURL=http://127.0.0.1:8000/live\n");
    services.services.audio.openResults = {-9985};
    window->Event_Opening();

    // Indexing below depends on ASSERT_GE: a shorter log stops the test before any out-of-range
    // access.
    const std::vector<std::string> lines = Messages();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Launched, starting stream");
    // The file name and length in this line come from the Station ID file written above. This
    // shows the file was found and read before Start ran.
    EXPECT_EQ(lines[1], "Sound file located and opened: Station ID.wav (3.0 s)");
    EXPECT_EQ(lines[2], kMissingMP3);
    EXPECT_EQ(lines[3], "Audio output error -9985: Device unavailable") << "Start's lines follow";
    EXPECT_TRUE(StartsWith(lines[4], "Can't decode the stream: ")) << lines[4];

    ASSERT_NE(window->Engine, nullptr);
    EXPECT_EQ(window->Engine->StreamURL, "http://127.0.0.1:8000/live");
    // The first library the window asked the loader for is the MP3 decoder's. It was asked for
    // even though it was missing.
    EXPECT_EQ(services.services.loader.requested.front(), engine::MP3Decoder::LibraryFileName());
    // The first schedule request went out last.
    ASSERT_EQ(services.requests.size(), 1u);
    // Opening's schedule fetch is a GET of the schedule page with a 60-second time-out, and it is
    // the only request so far.
    EXPECT_EQ(services.lastRequest()->method, "GET");
    EXPECT_EQ(services.lastRequest()->url, app::kSchedulePageURL);
    EXPECT_EQ(services.lastRequest()->timeoutSeconds, 60);
    // The log file is there from the first line: loading the settings made its folder.
    EXPECT_TRUE(StartsWith(ReadText(LogFile()).substr(21), "Launched, starting stream\n"));
}

// With the decoder library present, no missing-library line is logged. The engine keeps the
// built-in stream address, since no setting overrides it.
TEST_F(MainWindowTest, OpeningConnectsToTheDefaultStreamWithTheLibraryPresent) {
    ProvideMP3Library();
    window->Event_Opening();
    EXPECT_FALSE(Logged(kMissingMP3));
    EXPECT_EQ(window->Engine->StreamURL, app::kDefaultStreamURL);
    ASSERT_NE(services.services.lastSocket(), nullptr);
    EXPECT_EQ(services.services.lastSocket()->host, "stream.vek-ziroduvi.example");
    EXPECT_EQ(services.services.lastSocket()->port, 8000);
    // The fake output records calls in order. NoUnderflow is set before anything else, and the
    // stream ends up open.
    ASSERT_NE(services.services.audio.lastStream(), nullptr);
    EXPECT_EQ(services.services.audio.lastStream()->calls.front(), "NoUnderflow=true");
    EXPECT_TRUE(services.services.audio.lastStream()->isOpen);
}

// Per the table, a missing Meter key and "true" in any letter case turn the meter on. An empty
// value, "0" and "false" in either case turn it off.
TEST_F(MainWindowTest, MeterSwitchIsRestoredFromTheSetting) {
    struct Case {
        const char* settings;
        bool on;
    } cases[] = {
        {"", true},           {"Meter=True\n", true},  {"Meter=TRUE\n", true}, {"Meter=true\n", true},
        {"Meter=false\n", false}, {"Meter=0\n", false}, {"Meter=\n", false},    {"Meter=False\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Deleting through the QPointer nulls it. Unloading the preferences makes the next window
        // read the settings text just written, not values cached from the last case.
        delete window.data();
        app::UnloadPreferences();
        Settings(c.settings);
        window = new testsupport::TestWindow(services);
        // The constructor always ticks the box. Only Opening applies the setting, so this check
        // separates the two steps.
        ASSERT_TRUE(window->MeterCheck->isChecked()) << "ticked when built";
        window->Event_Opening();
        EXPECT_EQ(window->MeterCheck->isChecked(), c.on);
    }
}

// ---- Closing ----

TEST_F(MainWindowTest, ClosingStopsTheEngine) {
    ProvideMP3Library();
    window->Event_Opening();
    // The fake socket and stream records are taken before closing, so that their state can still
    // be read after the window is gone.
    fakes::FakeSocketRecord* socket = services.services.lastSocket();
    fakes::FakeStreamRecord* output = services.services.audio.lastStream();
    engine::RadevazavidorProbe engineProbe{*window->Engine};
    ASSERT_TRUE(engineProbe.pumpTimer().IsRunning());
    ASSERT_TRUE(socket->open);
    ASSERT_TRUE(output->isOpen);

    window->close();  // runs Closing
    EXPECT_FALSE(engineProbe.pumpTimer().IsRunning());
    EXPECT_FALSE(socket->open);
    EXPECT_EQ(socket->closes, 1);
    EXPECT_FALSE(output->isOpen);
    EXPECT_EQ(output->calls.back(), "Close");
    // Closing stops the engine but leaves the pointer set. The window itself is destroyed later,
    // so qWaitFor spins the event loop for up to 10 s until the QPointer goes null.
    EXPECT_NE(window->Engine, nullptr) << "kept until the window goes";
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 10000)) << "closing destroys the window";
}

// Closing a window that was never opened must tolerate the null engine. It writes no log line and
// never creates the audio library.
TEST_F(MainWindowTest, ClosingWithoutAnEngineDoesNothing) {
    window->Event_Closing();
    EXPECT_EQ(window->Engine, nullptr);
    EXPECT_TRUE(probe().LogLines().isEmpty());
    EXPECT_EQ(services.services.audio.librariesCreated, 0);
}

// ---- The engine's events ----

TEST_F(MainWindowTest, EngineEventsReachTheLogAndTheSchedule) {
    window->Event_Opening();
    const size_t requests = services.requests.size();
    // Reconnect's message reaches the window's log. IDFinished, raised after each Station ID,
    // sends exactly one new schedule request.
    window->Engine->Reconnect("Testing the wiring");
    EXPECT_TRUE(Logged("Testing the wiring"));
    window->Engine->IDFinished();  // raised by the engine after every Station ID
    EXPECT_EQ(services.requests.size(), requests + 1);
}

// ---- The clock timer ----

class ClockTest : public MainWindowTest {
protected:
    // Every clock test starts with the decoder present and a Station ID file on disk. This way
    // each reload logs kReloaded, and Opening has already logged it once.
    void SetUp() override {
        MainWindowTest::SetUp();
        ProvideMP3Library();
        WriteBytes(program.path() / "Station ID.wav", IDWav(132'300));
        window->Event_Opening();
    }
    // A new window, opened, with a schedule: a clock that has seen no tick.
    void Reopen() {
        // A fresh window has no memory of earlier ticks. Filling its schedule right away stops
        // ticks from adding schedule requests, which happen every minute only while the list is
        // empty.
        delete window.data();
        app::UnloadPreferences();
        window = new testsupport::TestWindow(services);
        window->Event_Opening();
        FillSchedule();
    }
    // Every TickAt falls on the same date at second 0. Only the hour and minute vary.
    void TickAt(int hour, int minute) { Tick({2026, 12, 12, hour, minute, 0}); }
    // Calls the timer's handler directly after setting the fake clock. No real timer runs, so each
    // tick happens exactly once and at the stated time.
    void Tick(const platform::LocalDateTime& when) {
        services.services.fakeClock.SetLocalTime(when);
        window->ClockTimer_Action();
    }
    // Counts only log lines equal to the whole message, not lines that merely contain it.
    int Count(const std::string& message) const {
        const std::vector<std::string> all = Messages();
        return int(std::count(all.begin(), all.end(), message));
    }
    void FillSchedule() {
        // Answers the window's latest schedule request with three cells: a time and two more. The
        // window makes these into one row. An ASSERT failing here returns only from this helper.
        services.lastRequest()->Answer(200, R"(<font size="2">1:00</font><font size="2">A</font><font size="2">B</font>)");
        ASSERT_EQ(window->ScheduleList->topLevelItemCount(), 1);
    }
    const std::string kReloaded = "Sound file located and opened: Station ID.wav (3.0 s)";
    const std::string kReset = "Daily 4:59 AM local time stream reset";
};

// 16:59 shares the minute and 04:58 the hour, but neither resets. Only 04:59 does: it logs once
// and opens one new socket. The socket before it, made by Opening, is closed.
TEST_F(ClockTest, DailyResetAt0459Only) {
    FillSchedule();
    const size_t sockets = services.services.sockets.size();
    TickAt(16, 59);
    TickAt(4, 58);
    EXPECT_EQ(Count(kReset), 0);
    EXPECT_EQ(services.services.sockets.size(), sockets);
    TickAt(4, 59);
    EXPECT_EQ(Count(kReset), 1);
    EXPECT_EQ(services.services.sockets.size(), sockets + 1) << "a new connection";
    EXPECT_FALSE(services.services.sockets[sockets - 1]->open) << "the old one closed";
}

// Trace: Opening gives 1. 12:39 adds none, 12:40 makes 2, 12:41 and 13:39 add none, 13:40 makes 3
// and 04:40 makes 4. So each minute 40 acts once, whatever the hour.
TEST_F(ClockTest, StationIDReloadsAtMinute40OfEveryHour) {
    FillSchedule();
    ASSERT_EQ(Count(kReloaded), 1);  // Opening's
    TickAt(12, 39);
    EXPECT_EQ(Count(kReloaded), 1);
    TickAt(12, 40);
    TickAt(12, 41);
    TickAt(13, 39);
    EXPECT_EQ(Count(kReloaded), 2);
    TickAt(13, 40);
    TickAt(4, 40);
    EXPECT_EQ(Count(kReloaded), 4);
}

// A day of hourly reloads keeps one Station ID in memory: each reload's
// buffer lets go of the one before (no splice holds any here).
TEST_F(ClockTest, TwentyFourHourlyReloadsKeepOneStationIDInMemory) {
    FillSchedule();
    // Each reload replaces the engine's IDSamples. Weak pointers observe every buffer without
    // keeping any alive: Opening's plus one per hour, 25 in all.
    std::vector<std::weak_ptr<const std::vector<float>>> buffers{window->Engine->IDSamples};
    for (int hour = 0; hour < 24; ++hour) {
        TickAt(hour, 39);
        TickAt(hour, 40);
        buffers.push_back(window->Engine->IDSamples);
    }
    ASSERT_EQ(Count(kReloaded), 25);
    for (size_t i = 0; i + 1 < buffers.size(); ++i) EXPECT_TRUE(buffers[i].expired()) << "reload " << i;
    ASSERT_FALSE(buffers.back().expired());
    // use_count of 1 means only the engine holds the last buffer. Every earlier one has expired.
    EXPECT_EQ(buffers.back().use_count(), 1) << "held by the engine alone";
}

// A busy system moves the ticks: each comes up to three seconds early or late,
// so some minutes get two ticks and others none, the due ones among them. A
// day of such ticks still reloads the ID once an hour and resets the stream
// once. The first ticks are placed so that each row lands two ticks in, or
// none in, some of the due minutes (noted with each row).
TEST_F(ClockTest, ADayOfEarlyAndLateTicksActsOnceForEveryDueMinute) {
    // Each case ticks for a full day from 04:00 plus the given offset, cycling through the gaps.
    // The second case, with gaps of 57 then 63, ticks at 04:00:00, 04:00:57, 04:02:00 and
    // 04:02:57, so odd minutes get no tick and even ones two.
    struct Case {
        const char* what;
        int firstMinute, firstSecond;  // of the first tick, after 04:00
        std::vector<int> gaps;         // seconds from one tick to the next, over and over
    } cases[] = {
        {"3 s early every time: two ticks in 04:40, 04:59 and 23:40", 0, 6, {57}},
        {"3 s late every time: none in 04:40, 11:40, 18:40 and 01:40", 0, 3, {63}},
        {"3 s late every time: none in 04:59", 0, 9, {63}},
        {"early and late by turns: none in 04:59, two in every minute 40", 0, 0, {57, 63}},
        {"early and late by turns: two in 04:59, none in any minute 40", 1, 0, {57, 63}},
        {"a busy stretch now and then: none in 04:59 and 13:40, two in 10:40",
         8,
         43,
         {60, 60, 63, 63, 63, 58, 57, 60, 61, 59, 57, 63}},
    };
    using namespace std::chrono;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reopen();
        const int opening = Count(kReloaded);
        // Local time counted as seconds since 1970, which no zone's rules shift.
        const sys_seconds start =
            sys_days{year{2026} / March / 9} + hours{4} + minutes{c.firstMinute} + seconds{c.firstSecond};
        size_t next = 0;
        // next++ modulo the gap count repeats the gap list. With a single gap of 57, ticks drift 3
        // s earlier each minute: 04:00:06, 04:01:03, 04:02:00, 04:02:57.
        for (sys_seconds t = start; t < start + days{1}; t += seconds{c.gaps[next++ % c.gaps.size()]}) {
            // floor<days> gives midnight of the tick's day. hh_mm_ss splits the seconds since then
            // into hour, minute and second for the fake clock.
            const sys_days day = floor<days>(t);
            const year_month_day date{day};
            const hh_mm_ss time{t - day};
            Tick({int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count())});
        }
        // Despite the missed and doubled minutes, the day must produce exactly 24 reloads after
        // Opening's and one reset.
        EXPECT_EQ(Count(kReloaded) - opening, 24) << "minute 40 of every hour";
        EXPECT_EQ(Count(kReset), 1) << "04:59";
    }
}

// Each due minute acts once, however the ticks fall in it: the timer comes late
// or loses a tick, two ticks share a minute, the wall clock is stepped.
TEST_F(ClockTest, EachDueMinuteActsOnceHoweverTheTicksFall) {
    struct Case {
        const char* what;
        std::vector<platform::LocalDateTime> ticks;
        int reloads;
        int resets;
    };
    // Every tick built with at() falls in March 2026. That is why the April tick in the last case
    // is written out on its own.
    auto at = [](int day, int hour, int minute, int second) {
        return platform::LocalDateTime{2026, 3, day, hour, minute, second};
    };
    const platform::LocalDateTime april1st0040{2026, 4, 1, 0, 40, 0};
    // The expected counts show the rules. A missed due minute is made up only when it lies at most
    // five minutes before the tick's minute: 12:35 then 12:45 reloads, but 12:35 then 12:46
    // doesn't. A due minute already acted on doesn't act again when the clock returns to it. The
    // same minute on the next day acts again.
    const Case cases[] = {
        {"on time", {at(9, 12, 39, 30), at(9, 12, 40, 30), at(9, 12, 41, 30)}, 1, 0},
        {"a late tick skips minute 40", {at(9, 12, 39, 59), at(9, 12, 41, 0)}, 1, 0},
        {"a late tick skips 04:59", {at(9, 4, 58, 59), at(9, 5, 0, 1)}, 0, 1},
        {"two ticks in minute 40", {at(9, 12, 40, 0), at(9, 12, 40, 59)}, 1, 0},
        {"two ticks at 04:59", {at(9, 4, 59, 0), at(9, 4, 59, 59)}, 0, 1},
        {"a lost tick", {at(9, 12, 38, 30), at(9, 12, 39, 30), at(9, 12, 41, 30)}, 1, 0},
        {"minute 40 missed, then 41 twice", {at(9, 12, 39, 59), at(9, 12, 41, 0), at(9, 12, 41, 58)}, 1, 0},
        {"the clock stepped back over minute 40",
         {at(9, 12, 40, 30), at(9, 12, 38, 0), at(9, 12, 39, 0), at(9, 12, 40, 0), at(9, 12, 41, 0)},
         1,
         0},
        {"the clock stepped back over 04:59", {at(9, 4, 59, 30), at(9, 4, 57, 0), at(9, 4, 59, 0)}, 0, 1},
        {"the hour repeated at the end of summer time",
         {at(9, 2, 40, 30), at(9, 2, 0, 30), at(9, 2, 39, 30), at(9, 2, 40, 30)},
         1,
         0},
        {"the clock stepped forward over minute 40", {at(9, 12, 36, 30), at(9, 12, 44, 30)}, 1, 0},
        {"the clock stepped forward over 04:59", {at(9, 4, 57, 30), at(9, 5, 2, 30)}, 0, 1},
        {"minute 40 made up when it is the oldest minute made up", {at(9, 12, 35, 0), at(9, 12, 45, 0)}, 1, 0},
        {"minute 40 not made up one minute further back", {at(9, 12, 35, 0), at(9, 12, 46, 0)}, 0, 0},
        {"a gap of hours over 04:59 makes nothing up", {at(9, 3, 0, 0), at(9, 9, 0, 0)}, 0, 0},
        {"a gap of an hour over minute 40 makes nothing up", {at(9, 12, 30, 0), at(9, 13, 30, 0)}, 0, 0},
        {"every hour and every day",
         {at(9, 4, 40, 0), at(9, 4, 59, 0), at(9, 5, 40, 0), at(10, 4, 40, 0), at(10, 4, 59, 0)},
         3,
         2},
        {"across the month's end", {at(31, 23, 39, 59), at(31, 23, 41, 0), april1st0040}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reopen();
        const int opening = Count(kReloaded);
        for (const platform::LocalDateTime& when : c.ticks) Tick(when);
        EXPECT_EQ(Count(kReloaded) - opening, c.reloads);
        EXPECT_EQ(Count(kReset), c.resets);
    }
}

// ClockTest never fills the schedule, so the list starts empty. Trace: 1 request from Opening,
// then a failure, and ticks at 12:01 and 12:02 make 3. An answer without schedule cells leaves the
// list empty, so 12:03 makes 4.
TEST_F(ClockTest, ScheduleIsAskedForEveryMinuteWhileTheListIsEmpty) {
    ASSERT_EQ(services.requests.size(), 1u);
    services.lastRequest()->Fail("Host not found");
    TickAt(12, 1);
    TickAt(12, 2);
    EXPECT_EQ(services.requests.size(), 3u);
    // A page without schedule cells leaves the list empty: still asking.
    services.lastRequest()->Answer(200, "<html>down for maintenance</html>");
    TickAt(12, 3);
    EXPECT_EQ(services.requests.size(), 4u);

    // FillSchedule answers the fourth request. Once the list has a row, ticks stop asking, and
    // only IDFinished raises the count to 5.
    FillSchedule();
    TickAt(12, 4);
    TickAt(12, 5);
    EXPECT_EQ(services.requests.size(), 4u) << "once it has rows, only a Station ID asks again";
    window->Engine->IDFinished();
    EXPECT_EQ(services.requests.size(), 5u);
}

// With the schedule empty, the 04:59 tick both resets and asks for the schedule. 04:40 then
// reloads and asks again: one reset, Opening's reload plus one, and three requests.
TEST_F(ClockTest, TheThreeActionsAreIndependent) {
    TickAt(4, 59);
    TickAt(4, 40);
    EXPECT_EQ(Count(kReset), 1);
    EXPECT_EQ(Count(kReloaded), 2);
    EXPECT_EQ(services.requests.size(), 3u);
}

// ---- The output menu ----

class OutputMenuTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ProvideMP3Library();
    }
    // Each menu row as "label=device index". The index is stored as item data, with -1 for System
    // Default.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (int i = 0; i < window->OutputMenu->count(); ++i) {
            rows.push_back(window->OutputMenu->itemText(i).toStdString() + "=" +
                           std::to_string(window->OutputMenu->itemData(i).toLongLong()));
        }
        return rows;
    }
    // Counts "Output: " lines, which the tests below expect only after a choice that succeeded.
    int OutputLines() const {
        int n = 0;
        for (const std::string& m : Messages()) n += StartsWith(m, "Output: ");
        return n;
    }
};

// Device labels gain " (ALSA)", and their data is the device's position in the list. The journal
// prefixes each call with the stream's number, so "0:" is the first output opened.
TEST_F(OutputMenuTest, RowsAreSystemDefaultThenTheDevices) {
    Devices({"Speakers", "Headphones"});
    window->Event_Opening();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"System Default=-1", "Speakers (ALSA)=0", "Headphones (ALSA)=1"}));
    EXPECT_EQ(window->OutputMenu->currentIndex(), 0);
    EXPECT_EQ(services.services.audio.journal.front(), "0:NoUnderflow=true");
    EXPECT_EQ(services.services.audio.journal[1], "0:OpenDefaultStream(2,44100)") << "Start on the default";
}

TEST_F(OutputMenuTest, NoDeviceLeavesOnlySystemDefault) {
    window->Event_Opening();
    EXPECT_EQ(Rows(), std::vector<std::string>{"System Default=-1"});
    EXPECT_EQ(probe().SelectedDeviceIndex(), -1);
}

// The saved label matches "Line Out (ALSA)" despite the different case, which selects row 2,
// device 1. Selecting it while filling the menu neither rewrote the settings file nor logged an
// output line. Only Start opened a stream.
TEST_F(OutputMenuTest, SavedLabelSelectsItsDeviceWithoutRegardToCase) {
    Devices({"Speakers", "Line Out"});
    Settings("OutputDevice=LINE out (alsa)\n");
    window->Event_Opening();
    EXPECT_EQ(window->OutputMenu->currentIndex(), 2);
    EXPECT_EQ(probe().SelectedDeviceIndex(), 1);
    // Filling the menu opened nothing and saved nothing: only Start opened the output.
    ASSERT_EQ(services.services.audio.streams.size(), 1u);
    ASSERT_TRUE(services.services.audio.lastStream()->openedWith.has_value());
    EXPECT_EQ(services.services.audio.lastStream()->openedWith->Device, 1);
    EXPECT_EQ(ReadText(PrefsFile()), "OutputDevice=LINE out (alsa)\n");
    EXPECT_EQ(OutputLines(), 0);
    EXPECT_FALSE(probe().loadingDevices());
}

// The saved device's open fails, so Start falls back to the default stream, and the menu moves to
// row 0. The saved text is left untouched. Two streams exist, so moving the menu opened no further
// stream.
TEST_F(OutputMenuTest, SavedDeviceThatFailsAtStartShowsTheDefaultThatPlaysAndIsKept) {
    Devices({"Speakers", "Line Out"});
    Settings("OutputDevice=Line Out (ALSA)\n");
    services.services.audio.openResults = {-9996};
    window->Event_Opening();
    EXPECT_EQ(services.services.audio.lastStream()->calls.at(1), "OpenDefaultStream(2,44100)");
    EXPECT_EQ(window->OutputMenu->currentIndex(), 0) << "the menu shows what plays";
    EXPECT_EQ(ReadText(PrefsFile()), "OutputDevice=Line Out (ALSA)\n") << "the choice is kept for the next start";
    EXPECT_EQ(OutputLines(), 0);
    EXPECT_EQ(services.services.audio.streams.size(), 2u) << "showing the default reopened nothing";
}

TEST_F(OutputMenuTest, SavedLabelOfAMissingDeviceSelectsSystemDefaultAndIsKept) {
    Devices({"Speakers"});
    Settings("OutputDevice=USB Audio (ALSA)\n");
    window->Event_Opening();
    EXPECT_EQ(window->OutputMenu->currentIndex(), 0);
    EXPECT_EQ(ReadText(PrefsFile()), "OutputDevice=USB Audio (ALSA)\n");
}

// Rows 1 and 3 share a label. The saved label selects the later one, row 3, which is device 2.
// Choosing row 1 then opens device 0, and the saved text is unchanged.
TEST_F(OutputMenuTest, TwoDevicesWithOneLabel) {
    Devices({"USB Audio", "Speakers", "USB Audio"});
    Settings("OutputDevice=USB Audio (ALSA)\n");
    window->Event_Opening();
    EXPECT_EQ(window->OutputMenu->currentIndex(), 3) << "the last match";
    EXPECT_EQ(probe().SelectedDeviceIndex(), 2);

    window->OutputMenu->setCurrentIndex(1);  // the first of the two
    EXPECT_EQ(app::GetPref(QStringLiteral("OutputDevice"), QString()).toStdString(), "USB Audio (ALSA)");
    EXPECT_EQ(services.services.audio.lastStream()->openedWith->Device, 0);
    EXPECT_TRUE(Logged("Output: USB Audio (ALSA)"));
}

// A successful choice saves the label, opens a second stream on device 1, closes the first, and
// logs the label last.
TEST_F(OutputMenuTest, ChoosingADeviceSavesItAndOpensIt) {
    Devices({"Speakers", "Line Out"});
    window->Event_Opening();
    window->OutputMenu->setCurrentIndex(2);
    EXPECT_EQ(ReadText(PrefsFile()), "OutputDevice=Line Out (ALSA)\n");
    EXPECT_EQ(services.services.audio.streams.size(), 2u);
    EXPECT_EQ(services.services.audio.lastStream()->openedWith->Device, 1);
    EXPECT_TRUE(services.services.audio.streams[0]->calls.back() == "Close") << "the old output closed";
    EXPECT_EQ(Messages().back(), "Output: Line Out (ALSA)");
}

// Choosing System Default saves an empty value and opens the default stream.
TEST_F(OutputMenuTest, SystemDefaultSavesTheEmptyText) {
    Devices({"Speakers"});
    Settings("OutputDevice=Speakers (ALSA)\n");
    window->Event_Opening();
    window->OutputMenu->setCurrentIndex(0);
    EXPECT_EQ(ReadText(PrefsFile()), "OutputDevice=\n");
    EXPECT_EQ(services.services.audio.lastStream()->calls[1], "OpenDefaultStream(2,44100)");
    EXPECT_EQ(Messages().back(), "Output: System Default");
}

// The output that played before a choice that fails plays on, and the menu shows it.
class FailedChoiceTest : public OutputMenuTest {
protected:
    // Starts on the saved output, then chooses a row that fails to open.
    void ChooseFailing(const char* saved, int row, const std::vector<std::string>& log) {
        // openResults is set only after Opening, so Start succeeds and only the chosen output's
        // open fails. `playing` refers to the record of the output Start opened.
        Devices({"Speakers", "Line Out"});
        Settings(std::string("OutputDevice=") + saved + "\n");
        window->Event_Opening();
        const size_t before = Messages().size();
        const fakes::FakeStreamRecord& playing = *services.services.audio.lastStream();
        services.services.audio.openResults = {-9996};
        window->OutputMenu->setCurrentIndex(row);
        const std::vector<std::string> all = Messages();
        // Compares only the lines logged after the choice. `before` is cast to long so it can be
        // added to the iterator.
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), log);
        EXPECT_EQ(OutputLines(), 0);
        EXPECT_EQ(services.services.audio.streams.size(), 2u) << "only the chosen output was tried";
        EXPECT_TRUE(playing.isOpen) << "the output that played plays on";
        EXPECT_EQ(std::count(playing.calls.begin(), playing.calls.end(), "Close"), 0);
    }
};

TEST_F(FailedChoiceTest, ADeviceWhileTheDefaultPlays) {
    // Choosing a device while the default plays logs the error and the fallback line. The menu
    // goes back to row 0, yet the new label is saved.
    ChooseFailing("", 2, {"Audio output error -9996: Invalid device", "Falling back to the default output"});
    EXPECT_EQ(window->OutputMenu->currentIndex(), 0) << "the menu shows what plays";
    EXPECT_EQ(app::GetPref(QStringLiteral("OutputDevice"), QString()).toStdString(), "Line Out (ALSA)")
        << "the choice is saved all the same";
    EXPECT_EQ(services.services.audio.streams.size(), 2u) << "showing what plays reopened nothing";
}

TEST_F(FailedChoiceTest, TheDefaultWhileADevicePlays) {
    // Choosing the default while a device plays logs only the error, with no fallback line. The
    // menu returns to Speakers, row 1, and the empty choice is saved.
    ChooseFailing("Speakers (ALSA)", 0, {"Audio output error -9996: Invalid device"});
    EXPECT_EQ(window->OutputMenu->currentIndex(), 1) << "the menu shows what plays";
    EXPECT_EQ(app::GetPref(QStringLiteral("OutputDevice"), QString()).toStdString(), "")
        << "the choice is saved all the same";
    EXPECT_EQ(services.services.audio.streams.size(), 2u) << "showing what plays reopened nothing";
}

// ---- Help > About ----

TEST_F(MainWindowTest, AboutItemRunsTheWindowsHandler) {
    // The window is shown and exposed so it can be the About box's parent and active window.
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    bool shown = false;
    QWidget* parent = nullptr;
    // trigger() blocks until the modal box closes. This zero-delay timer therefore runs inside the
    // box's own event loop, where it records the box's parent and clicks OK to end it.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<app::AboutWindow*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = true;
        parent = box->parentWidget();
        box->OKButton->click();
    });
    app::MenuBar1::Instance()->Item(QStringLiteral("HelpAbout"))->trigger();  // returns once the box has closed
    EXPECT_EQ(window->aboutActions, 1);
    ASSERT_TRUE(shown) << "the box was shown, modal";
    EXPECT_EQ(parent, window.data());
}

}  // namespace

int main(int argc, char** argv) {
    fakes::FakeWindowServices services;  // for windows the application itself opens
    // The exit status returned by RunWithApplication is what main returns.
    return support::RunWithApplication(argc, argv, services);
}
