// The main window's log (the window and "Station ID Log.txt") and its Station
// ID file search, load and messages, on fake services.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextCursor>

#include "platform/SystemLibraryLoader.h"
#include "support/DiskFaults.h"
#include "support/MainWindowHarness.h"
#include "support/Mp3Encoder.h"

namespace {

using testsupport::IDWav;
using testsupport::MainWindowTest;
using testsupport::Q;
using testsupport::ReadText;
using testsupport::WriteBytes;

// ---- The log ----

class LogTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        std::filesystem::create_directories(ProductFolder());  // as loading the settings does
        services.services.fakeClock.SetLocalTime({2026, 3, 4, 5, 6, 7});
    }
};

TEST_F(LogTest, LineIsTheLocalDateAndTimeThenTheMessage) {
    window->AddLog(QStringLiteral("Launched, starting stream"));
    services.services.fakeClock.SetLocalTime({2027, 11, 30, 23, 59, 58});
    window->AddLog(QString());  // an empty message still makes a line
    const std::string first = "2026-03-04 05:06:07: Launched, starting stream";
    const std::string second = "2027-11-30 23:59:58: ";
    EXPECT_EQ(window->LogArea->toPlainText().toStdString(), first + "\n" + second);
    EXPECT_EQ(ReadText(LogFile()), first + "\n" + second + "\n");
}

TEST_F(LogTest, The501stLineDropsTheFirstFromTheWindowButNotFromTheFile) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    for (int i = 1; i <= 501; ++i) window->AddLog(QString::number(i));

    const QStringList& lines = probe().LogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.front().toStdString(), "2026-03-04 05:06:07: 2");
    EXPECT_EQ(lines.back().toStdString(), "2026-03-04 05:06:07: 501");
    const QString shown = window->LogArea->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("2026-03-04 05:06:07: 2\n")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral(": 500\n2026-03-04 05:06:07: 501")));

    const std::string file = ReadText(LogFile());
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 501);
    EXPECT_EQ(file.substr(0, 23), "2026-03-04 05:06:07: 1\n");

    // The caret and the view stay at the end.
    EXPECT_EQ(window->LogArea->textCursor().position(), shown.size());
    EXPECT_FALSE(window->LogArea->textCursor().hasSelection());
    const QScrollBar* scroll = window->LogArea->verticalScrollBar();
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(LogTest, MessageWithALineBreakIsOneEntryShownAsTwoLines) {
    window->AddLog(QStringLiteral("first\nsecond"));
    EXPECT_EQ(probe().LogLines().size(), 1);
    EXPECT_EQ(window->LogArea->document()->blockCount(), 2);
    EXPECT_EQ(ReadText(LogFile()), "2026-03-04 05:06:07: first\nsecond\n");
}

TEST_F(LogTest, FileIsCreatedOnFirstUseAndAppendedToByLaterRuns) {
    ASSERT_FALSE(std::filesystem::exists(LogFile()));
    window->AddLog(QStringLiteral("one"));
    EXPECT_EQ(ReadText(LogFile()), "2026-03-04 05:06:07: one\n");

    // A later run shows only its own lines and appends to the file.
    delete window.data();
    window = new testsupport::TestWindow(services);
    window->AddLog(QStringLiteral("two"));
    EXPECT_EQ(window->LogArea->toPlainText().toStdString(), "2026-03-04 05:06:07: two");
    EXPECT_EQ(ReadText(LogFile()), "2026-03-04 05:06:07: one\n2026-03-04 05:06:07: two\n");
}

TEST_F(LogTest, FolderRemovedWhileRunning) {
    window->AddLog(QStringLiteral("before"));
    std::filesystem::remove_all(ProductFolder());
    window->AddLog(QStringLiteral("while gone"));
    EXPECT_TRUE(window->LogArea->toPlainText().endsWith(QStringLiteral("while gone")));
    EXPECT_FALSE(std::filesystem::exists(ProductFolder())) << "the log makes no folder";

    std::filesystem::create_directories(ProductFolder());
    window->AddLog(QStringLiteral("after"));
    EXPECT_EQ(ReadText(LogFile()), "2026-03-04 05:06:07: after\n");
    EXPECT_EQ(probe().LogLines().size(), 3);
}

TEST_F(LogTest, UnwritableFileLosesOnlyTheFileLine) {
    std::filesystem::create_directory(LogFile());  // a folder where the file should be
    window->AddLog(QStringLiteral("kept in the window"));
    EXPECT_EQ(probe().LogLines().size(), 1);
    EXPECT_TRUE(std::filesystem::is_directory(LogFile()));
}

#ifdef __linux__
// A save of the settings that has to rewrite the file in place (a read-only
// folder) and fails goes into the open window's log. Once the window has gone,
// such a failure has nowhere to be told, and the window is not touched.
TEST_F(LogTest, ASettingsSaveThatFailsInPlaceIsLogged) {
    Settings("Meter=True\n");
    window->Event_Opening();
    const std::string failed = "Couldn't save the settings (File too large): Preferences.txt keeps the settings it had";
    const auto folder = QString::fromStdString(ProductFolder().string());
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    {
        testsupport::WithoutPermissionOverride asAnOperator;
        {
            testsupport::FileSizeLimit full(0);
            window->MeterCheck->click();
        }
        EXPECT_TRUE(Logged(failed)) << ::testing::PrintToString(Messages());
        EXPECT_EQ(ReadText(PrefsFile()), "Meter=True\n");

        delete window.data();
        testsupport::FileSizeLimit full(0);
        app::SetPref(QStringLiteral("Meter"), QStringLiteral("True"));
        EXPECT_EQ(ReadText(PrefsFile()), "Meter=True\n");
    }
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
#endif

// ---- The Station ID ----

constexpr size_t k3s = 132'300;

const char kNotFound[] =
    "Station ID file not found. Put \"Station ID.wav\" next to the app or choose one with Station ID\u2026";

class StationIDTest : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        ProvideMP3Library();
        std::filesystem::create_directories(ProductFolder());
        window->Engine = std::make_unique<engine::Radevazavidor>(services.engine());
    }
    void NextToProgram(const std::string& name, const support::ByteVector& bytes) {
        WriteBytes(program.path() / name, bytes);
    }
    size_t IDLength() const { return window->Engine->IDSamples ? window->Engine->IDSamples->size() : 0; }
};

// Raw float samples, which the pass-through decoder plays as they are.
support::ByteVector FakeMP3(size_t samples) {
    const std::string bytes = fakes::FloatBytes(std::vector<float>(samples, 0.25f));
    return support::ByteVector(bytes.begin(), bytes.end());
}

TEST_F(StationIDTest, SearchAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, support::ByteVector>> files;  // next to the program
        std::string chosen;                                              // the setting; "" for none
        bool previousID;
        std::vector<std::string> messages;  // "{chosen}" stands for the chosen path
        size_t idLength;                    // afterwards; 0: none
    };
    const Case cases[] = {
        {"a 3 s default file",
         {{"Station ID.wav", IDWav(k3s)}},
         "",
         false,
         {"Sound file located and opened: Station ID.wav (3.0 s)"},
         k3s},
        {"chosen file missing, a default present",
         {{"Station ID.mp3", FakeMP3(k3s)}},
         "/nowhere/IDs/old.wav",
         false,
         {"The chosen Station ID file wasn't found: old.wav ({chosen})", "Using Station ID.mp3 next to the app instead",
          "Sound file located and opened: Station ID.mp3 (3.0 s)"},
         k3s},
        {"chosen path names no file",
         {{"Station ID.wav", IDWav(k3s)}},
         "/nowhere/IDs/",
         false,
         {"The chosen Station ID file wasn't found: /nowhere/IDs/ ({chosen})",
          "Using Station ID.wav next to the app instead", "Sound file located and opened: Station ID.wav (3.0 s)"},
         k3s},
        {"no file at all, first start", {}, "", false, {kNotFound}, 0},
        {"no file at all, an ID held",
         {},
         "/nowhere/old.wav",
         true,
         {"The chosen Station ID file wasn't found: old.wav ({chosen})", kNotFound, "Retaining last sound file data"},
         7},
        {"a file that fails to load, an ID held",
         {{"Station ID.wav", support::ByteVector{'R', 'I', 'F', 'F'}}},
         "",
         true,
         {"Unable to open the sound file: Station ID.wav ({error})", "Retaining last sound file data"},
         7},
        {".aiff before .aif",
         {{"Station ID.aif", support::Aiff(1, 16, 44100, support::Samples(std::vector<double>(1000), 16, false))},
          {"Station ID.aiff", support::Aiff(1, 16, 44100, support::Samples(std::vector<double>(k3s), 16, false))}},
         "",
         false,
         {"Sound file located and opened: Station ID.aiff (3.0 s)"},
         k3s},
        {"4.2 s draws the warning",
         {{"Station ID.wav", IDWav(185'220)}},
         "",
         false,
         {"Sound file located and opened: Station ID.wav (4.2 s)",
          "Warning: Station ID.wav is 4.200 s long. Station IDs should be exactly 3 or 8 seconds, including silence, "
          "so the stream rejoins between phrases."},
         185'220},
        {"3.02 s draws none", {{"Station ID.wav", IDWav(133'182)}}, "", false,
         {"Sound file located and opened: Station ID.wav (3.0 s)"}, 133'182},
        {"7.96 s draws none", {{"Station ID.wav", IDWav(351'036)}}, "", false,
         {"Sound file located and opened: Station ID.wav (8.0 s)"}, 351'036},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(program.path());
        std::filesystem::create_directories(program.path());
        for (const auto& [name, bytes] : c.files) NextToProgram(name, bytes);
        app::SetPref(QStringLiteral("StationIDFile"), QString::fromStdString(c.chosen));
        window->Engine->IDSamples = c.previousID ? testing_support::MakeID(7) : nullptr;
        const auto held = window->Engine->IDSamples;
        const qsizetype before = probe().LogLines().size();

        window->LoadStationID();

        std::vector<std::string> messages = Messages();
        messages.erase(messages.begin(), messages.begin() + before);
        ASSERT_EQ(messages.size(), c.messages.size()) << (messages.empty() ? "" : messages.back());
        for (size_t i = 0; i < messages.size(); ++i) {
            std::string expected = c.messages[i];
            if (auto at = expected.find("{chosen}"); at != std::string::npos) expected.replace(at, 8, c.chosen);
            if (auto at = expected.find("{error}"); at != std::string::npos) {
                // The loader's own text, whatever it is, between the parentheses.
                expected = expected.substr(0, at);
                EXPECT_EQ(messages[i].substr(0, expected.size()), expected);
                EXPECT_GT(messages[i].size(), expected.size() + 1);
                continue;
            }
            EXPECT_EQ(messages[i], expected);
        }
        EXPECT_EQ(IDLength(), c.idLength);
        if (c.idLength == 7) {
            EXPECT_EQ(window->Engine->IDSamples, held) << "the held ID is the same buffer";
        }
        EXPECT_EQ(app::GetPref(QStringLiteral("StationIDFile"), QStringLiteral("?")).toStdString(), c.chosen)
            << "the search changes no setting";
    }
}

TEST_F(StationIDTest, ChosenFileThatFailsToLoadIsNotReplacedByADefault) {
    NextToProgram("Station ID.wav", IDWav(k3s));
    const std::filesystem::path chosen = program.path() / "broken.wav";
    WriteBytes(chosen, {'n', 'o', 'p', 'e'});
    app::SetPref(QStringLiteral("StationIDFile"), Q(chosen));
    window->LoadStationID();
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("Unable to open the sound file: broken.wav (", 0), 0u) << Messages()[0];
    EXPECT_EQ(window->Engine->IDSamples, nullptr);
}

TEST_F(StationIDTest, EveryLoadMakesANewBufferSoASpliceKeepsItsOwn) {
    NextToProgram("Station ID.wav", IDWav(k3s));
    window->LoadStationID();
    const auto first = window->Engine->IDSamples;
    ASSERT_NE(first, nullptr);
    NextToProgram("Station ID.wav", IDWav(185'220));  // replaced on disk
    window->LoadStationID();
    EXPECT_NE(window->Engine->IDSamples, first);
    EXPECT_EQ(first->size(), k3s) << "the earlier buffer is untouched";
    EXPECT_EQ(IDLength(), 185'220u);
}

TEST_F(StationIDTest, FileButtonSavesTheChoiceThenLoadsIt) {
    const std::filesystem::path chosen = program.path() / "IDs" / "Spring ID.wav";
    WriteBytes(chosen, IDWav(k3s));
    services.chooserAnswers = {Q(chosen)};
    window->IDFileButton->click();

    ASSERT_EQ(services.chooserTitles.size(), 1u);
    EXPECT_EQ(services.chooserTitles[0].toStdString(), "Choose the Station ID sound file");
    EXPECT_EQ(app::GetPref(QStringLiteral("StationIDFile"), QString()), Q(chosen));
    EXPECT_NE(ReadText(PrefsFile()).find("StationIDFile=" + chosen.string()), std::string::npos) << "saved at once";
    EXPECT_EQ(Messages(), std::vector<std::string>{"Sound file located and opened: Spring ID.wav (3.0 s)"});
    EXPECT_EQ(IDLength(), k3s);
}

TEST_F(StationIDTest, FileThatFailsToLoadStaysTheChoice) {
    const std::filesystem::path chosen = program.path() / "notes.txt";
    WriteBytes(chosen, {'h', 'i'});
    services.chooserAnswers = {Q(chosen)};
    window->IDFileButton_Pressed();
    EXPECT_EQ(app::GetPref(QStringLiteral("StationIDFile"), QString()), Q(chosen));
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].rfind("Unable to open the sound file: notes.txt (", 0), 0u);
}

TEST_F(StationIDTest, CancelledChooserChangesNothing) {
    app::SetPref(QStringLiteral("StationIDFile"), QStringLiteral("/kept/choice.wav"));
    const std::string before = ReadText(PrefsFile());
    services.chooserAnswers = {QString()};
    window->IDFileButton_Pressed();
    EXPECT_EQ(services.chooserTitles.size(), 1u);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(ReadText(PrefsFile()), before);
}

// ---- Loading away from the event loop ----

// The event loop's thread gets the window's own libraries (the pass-through
// stand-in for libmpg123, so the stream's samples go on the air as they are
// sent); the Station ID loader's thread gets the real libmpg123, through a gate
// the test holds shut for as long as it wants the load to last. A gate left
// shut opens by itself after a while, so a load made on the event loop's thread
// makes the test fail rather than hang.
class GatedLoader final : public platform::LibraryLoader {
public:
    explicit GatedLoader(platform::LibraryLoader& eventLoops) : mEventLoops(eventLoops) {}

    std::unique_ptr<platform::SharedLibrary> Open(const std::string& fileName) override {
        if (std::this_thread::get_id() == mEventLoop) {
            std::unique_lock lock(mMutex);
            if (!mShut) return mEventLoops.Open(fileName);
            // A load on this thread, with the gate shut: it would wait for ever.
            ++loadsOnTheEventLoop;
        } else {
            std::unique_lock lock(mMutex);
            ++mEntered;
            mChanged.notify_all();
            if (!mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return !mShut; })) ++timedOut;
        }
        std::unique_ptr<platform::SharedLibrary> library = mSystem.Open(fileName);
        std::lock_guard lock(mMutex);
        ++mLeft;
        mChanged.notify_all();
        return library;
    }

    void Shut() {
        std::lock_guard lock(mMutex);
        mShut = true;
    }
    void Open() {
        std::lock_guard lock(mMutex);
        mShut = false;
        mChanged.notify_all();
    }
    // True once a load has reached the gate from another thread.
    bool WaitForALoad(std::chrono::seconds bound) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] { return mEntered > mLeft; });
    }
    // True once every load that reached the gate has gone through it.
    bool WaitUntilPassed(std::chrono::seconds bound) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, bound, [&] { return mEntered == mLeft; });
    }

    int loadsOnTheEventLoop = 0;
    int timedOut = 0;

private:
    platform::LibraryLoader& mEventLoops;
    platform::SystemLibraryLoader mSystem;
    const std::thread::id mEventLoop = std::this_thread::get_id();
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mShut = false;
    int mEntered = 0;
    int mLeft = 0;
};

class StationIDLoadingTest : public StationIDTest {
protected:
    void SetUp() override {
        StationIDTest::SetUp();
        services.services.realLibraries = &gate;
    }
    void TearDown() override {
        gate.Open();
        StationIDTest::TearDown();
    }
    // A real MP3 of `seconds` of a quiet tone, as "Station ID.mp3" is chosen.
    void ChooseMP3(double seconds) {
        const auto file = program.path() / "Long ID.mp3";
        WriteBytes(file, support::EncodeMP3(support::Sines(22050, seconds, {330.0}, {0.2}), 1, 22050, "-b 32 -m m"));
        app::SetPref(QStringLiteral("StationIDFile"), Q(file));
    }

    GatedLoader gate{services.services.loader};
};

TEST_F(StationIDLoadingTest, LoadsLandInTheOrderAskedWhileTheCurrentIDStaysInUse) {
    window->finishLoads = false;
    const auto held = testing_support::MakeID(7);
    window->Engine->IDSamples = held;

    NextToProgram("IDs/First.wav", IDWav(k3s));
    app::SetPref(QStringLiteral("StationIDFile"), Q(program.path() / "IDs" / "First.wav"));
    window->LoadStationID();
    app::SetPref(QStringLiteral("StationIDFile"), QStringLiteral("/nowhere/new.wav"));
    window->LoadStationID();  // finds nothing at once: its lines still come after the first load's
    EXPECT_TRUE(Messages().empty()) << "nothing lands before the event loop takes it";
    EXPECT_EQ(window->Engine->IDSamples, held);

    ASSERT_TRUE(QTest::qWaitFor([&] { return Messages().size() >= 4; }, 20000)) << Messages().size();
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "Sound file located and opened: First.wav (3.0 s)",
                              "The chosen Station ID file wasn't found: new.wav (/nowhere/new.wav)",
                              kNotFound,
                              "Retaining last sound file data",
                          }));
    EXPECT_EQ(IDLength(), k3s);
}

TEST_F(StationIDLoadingTest, HourlyReloadOfALongIDMissesNoBlockOfTheStream) {
    NextToProgram("Station ID.wav", IDWav(k3s));
    window->Event_Opening();
    window->finishLoads = false;
    ASSERT_EQ(IDLength(), k3s);
    fakes::FakeClock& clock = services.services.fakeClock;
    fakes::FakeSocketRecord* socket = services.services.lastSocket();
    socket->RaiseConnected();
    socket->Deliver("HTTP/1.0 200 OK\r\n\r\n");
    fakes::FakeStreamRecord* card = services.services.audio.lastStream();
    ASSERT_NE(card, nullptr);
    card->keepBlocks = false;

    // The network sends its audio as it plays, 10 ms at a time; the sound card
    // plays a block every 50 ms once started, and finds one waiting every time.
    int64_t sent = 0, step = 0, played = 0, missed = 0;
    const auto run = [&](double seconds) {
        for (int64_t end = step + int64_t(seconds * 100); step < end; ++step) {
            std::vector<float> audio(441);
            for (float& sample : audio) sample = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(sent++) / 44100));
            socket->Deliver(fakes::FloatBytes(audio));
            clock.Advance(10'000);
            if (step % 5 == 4 && card->active) {
                if (card->Play(1) == 1) ++played;
                else ++missed;
            }
        }
    };
    run(5);
    ASSERT_GT(played, 0) << "on the air after the pre-roll";

    ChooseMP3(60);
    gate.Shut();
    services.services.fakeClock.SetLocalTime({2026, 12, 12, 13, 40, 0});
    const size_t before = Messages().size();
    window->ClockTimer_Action();
    ASSERT_TRUE(gate.WaitForALoad(std::chrono::seconds(10))) << "the load runs on a thread of its own";

    // Ten seconds of the stream while the load is held: every block on time,
    // and "ID Now" plays the ID already loaded.
    played = missed = 0;
    run(5);
    window->IDNowButton->click();
    run(1);
    engine::RadevazavidorProbe engine{*window->Engine};
    ASSERT_NE(engine.spliceID(), nullptr);
    EXPECT_EQ(engine.spliceID()->size(), k3s) << "the ID in use while the new one loads";
    run(4);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(played, 200);
    EXPECT_EQ(Messages().size(), before + 3) << "only the engine's lines for ID Now";

    gate.Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Messages().size() > before + 3; }, 30000));
    const std::string located = "Sound file located and opened: Long ID.mp3 (60.";  // lame's padding makes it 60.1
    EXPECT_EQ(Messages()[before + 3].substr(0, located.size()), located);
    EXPECT_NEAR(double(IDLength()) / 44100, 60.0, 0.1);
    played = missed = 0;
    run(5);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(gate.loadsOnTheEventLoop, 0);
    EXPECT_EQ(gate.timedOut, 0);
}

TEST_F(StationIDLoadingTest, ClosingTheWindowWhileALoadRunsNeitherHangsNorLogsIt) {
    window->Event_Opening();
    window->finishLoads = false;
    ChooseMP3(2);
    for (bool releasedWhileClosing : {true, false}) {
        SCOPED_TRACE(releasedWhileClosing ? "the load ends while the window waits" : "the load outlasts the wait");
        gate.Shut();
        window->LoadStationID();
        ASSERT_TRUE(gate.WaitForALoad(std::chrono::seconds(10)));
        const std::string logAtClose = ReadText(LogFile());
        window->close();
        // The window waits a few seconds for the load, then leaves it to finish on its own.
        std::thread release;
        if (releasedWhileClosing) {
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                gate.Open();
            });
        }
        const auto closing = std::chrono::steady_clock::now();
        delete window.data();
        EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(8));
        if (release.joinable()) release.join();
        gate.Open();
        ASSERT_TRUE(gate.WaitUntilPassed(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
        EXPECT_EQ(ReadText(LogFile()), logAtClose) << "nothing is logged after closing";
        EXPECT_EQ(gate.loadsOnTheEventLoop, 0);

        window = new testsupport::TestWindow(services);
        window->Event_Opening();
        window->finishLoads = false;
    }
}

// The file is looked for by the loader's thread when the load's turn comes,
// not by the event loop when the load is asked for: on a network share that
// hangs, asking whether a file exists would stop the stream with it.
TEST_F(StationIDLoadingTest, TheFileIsLookedForWhenItsLoadsTurnComes) {
    window->Event_Opening();
    window->finishLoads = false;
    ChooseMP3(1);
    gate.Shut();
    window->LoadStationID();
    ASSERT_TRUE(gate.WaitForALoad(std::chrono::seconds(10)));

    const auto later = program.path() / "IDs" / "Later.wav";
    app::SetPref(QStringLiteral("StationIDFile"), Q(later));
    window->LoadStationID();  // no such file yet...
    NextToProgram("IDs/Later.wav", IDWav(k3s));  // ...but there by the time the load before it ends
    gate.Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged("Sound file located and opened: Later.wav (3.0 s)"); }, 30000))
        << ::testing::PrintToString(Messages());
    EXPECT_FALSE(Logged("The chosen Station ID file wasn't found: Later.wav (" + later.string() + ")"));
    EXPECT_EQ(IDLength(), k3s);
    EXPECT_EQ(gate.loadsOnTheEventLoop, 0);
}

// A load stuck in a read holds up every later one: after 10 s on the window's
// clock the log says so, once for that load, and again for the next that sticks.
TEST_F(StationIDLoadingTest, ALoadStuckForMoreThanTenSecondsIsLoggedOnce) {
    // The gate for the loads alone: the engine restarts its silent stream as the
    // clock runs on, and goes through its own loader for each new decoder.
    services.services.realLibraries = nullptr;
    services.idLibraries = std::shared_ptr<platform::LibraryLoader>(std::shared_ptr<void>(), &gate);
    window->Event_Opening();
    window->finishLoads = false;
    ChooseMP3(1);
    const std::string stuck = "Loading the Station ID (" + (program.path() / "Long ID.mp3").string() +
                              ") has taken more than 10 seconds; is its disk or network share stalled? Later loads "
                              "wait until it ends";
    const auto count = [&] {
        const std::vector<std::string> all = Messages();
        return std::count(all.begin(), all.end(), stuck);
    };
    fakes::FakeClock& clock = services.services.fakeClock;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        gate.Shut();
        window->LoadStationID();
        ASSERT_TRUE(gate.WaitForALoad(std::chrono::seconds(10))) << ::testing::PrintToString(Messages());
        window->MeterTimer_Action();
        clock.Advance(10'000'000);
        window->MeterTimer_Action();
        EXPECT_EQ(count(), round - 1) << "not at 10 s exactly";
        clock.Advance(50'000);
        window->MeterTimer_Action();
        EXPECT_EQ(count(), round);
        for (int i = 0; i < 20; ++i) {
            clock.Advance(5'000'000);
            window->MeterTimer_Action();
        }
        EXPECT_EQ(count(), round) << "once for each load";

        const size_t opened = Messages().size();
        gate.Open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Messages().size() > opened; }, 30000));
        const std::string located = "Sound file located and opened: Long ID.mp3";
        EXPECT_EQ(Messages()[opened].substr(0, located.size()), located);
    }
    // Loads that take their ordinary time say nothing.
    window->LoadStationID();
    ASSERT_TRUE(window->FinishStationIDLoads(std::chrono::seconds(30)));
    for (int i = 0; i < 5; ++i) {
        clock.Advance(5'000'000);
        window->MeterTimer_Action();
    }
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(gate.timedOut, 0);
}

// A library loader that waits in Open until the test lets it go; what the test
// watches lives apart from it, so that the loader can belong to others alone.
struct HeldOpen {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    bool destroyed = false;
    bool timedOut = false;

    template <typename Predicate>
    bool WaitFor(Predicate until) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), until);
    }
    void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class HeldLoader final : public platform::LibraryLoader {
public:
    explicit HeldLoader(std::shared_ptr<HeldOpen> held) : mHeld(std::move(held)) {}
    ~HeldLoader() override {
        std::lock_guard lock(mHeld->mutex);
        mHeld->destroyed = true;
        mHeld->changed.notify_all();
    }
    std::unique_ptr<platform::SharedLibrary> Open(const std::string& fileName) override {
        std::unique_lock lock(mHeld->mutex);
        mHeld->entered = true;
        mHeld->changed.notify_all();
        if (!mHeld->changed.wait_for(lock, std::chrono::seconds(10), [&] { return mHeld->released; }))
            mHeld->timedOut = true;
        mAsked.push_back(fileName);  // the loader's own memory, after the wait
        return nullptr;
    }

private:
    std::shared_ptr<HeldOpen> mHeld;
    std::vector<std::string> mAsked;
};

// A load still under way when the window has closed and its services have gone
// keeps what it uses: it ends later without touching freed memory (which the
// sanitizer build would catch), and lets go of the loader when it does.
TEST_F(StationIDLoadingTest, ALoadHeldOpenPastTheWindowsCloseKeepsWhatItUses) {
    delete window.data();  // this test's window has services of its own
    auto held = std::make_shared<HeldOpen>();
    auto own = std::make_unique<fakes::FakeWindowServices>();
    own->programFolder = Q(program.path());
    own->idLibraries = std::make_shared<HeldLoader>(held);
    QPointer<testsupport::TestWindow> closing = new testsupport::TestWindow(*own);
    closing->Event_Opening();
    closing->finishLoads = false;
    ChooseMP3(1);
    closing->LoadStationID();
    ASSERT_TRUE(held->WaitFor([&] { return held->entered; }));

    closing->close();
    delete closing.data();  // waits a few seconds for the load, then leaves it
    own.reset();
    {
        std::lock_guard lock(held->mutex);
        EXPECT_FALSE(held->destroyed) << "the load under way still holds its loader";
    }
    held->Release();
    EXPECT_TRUE(held->WaitFor([&] { return held->destroyed; })) << "the load ended and let go of its loader";
    EXPECT_FALSE(held->timedOut);
}

TEST_F(MainWindowTest, IDNowPlaysTheLoadedIDOrTheEngineSaysThereIsNone) {
    ProvideMP3Library();
    window->Event_Opening();  // no Station ID anywhere
    const size_t before = Messages().size();
    window->IDNowButton->click();
    EXPECT_EQ(Messages().size(), before + 1);
    EXPECT_EQ(Messages().back(), "Unable to play Station ID: no Station ID file is loaded");
    EXPECT_FALSE(window->Engine->IDPlaying());

    window->Engine->IDSamples = testing_support::MakeID(132'300);
    window->IDNowButton->click();
    EXPECT_TRUE(window->Engine->IDPlaying());
    // The engine answers the press at once; the window itself logs nothing.
    ASSERT_EQ(Messages().size(), before + 2);
    EXPECT_EQ(Messages().back().substr(0, 8), "ID Now: ");
}

TEST_F(MainWindowTest, ButtonsBeforeOpeningDoNothing) {
    window->IDNowButton->click();
    window->MeterTimer_Action();
    window->ClockTimer_Action();
    window->OutputMenu_SelectionChanged();
    EXPECT_TRUE(probe().LogLines().isEmpty());
    EXPECT_TRUE(services.requests.empty());
    EXPECT_EQ(probe().statusTick(), 0) << "the meter's counters don't advance without an engine";
}

}  // namespace

namespace {
// The window on the engine's fake clock: a stream sent in real time, a sound
// card that plays a block every 50 ms, and the status line as the meter
// timer writes it.
class OnAirWindowTest : public StationIDTest {
protected:
    void Open() {
        NextToProgram("Station ID.wav", IDWav(k3s));
        window->Event_Opening();
        socket = services.services.lastSocket();
        socket->RaiseConnected();
        socket->Deliver("HTTP/1.0 200 OK\r\n\r\n");
        card = services.services.audio.lastStream();
        ASSERT_NE(card, nullptr);
    }
    // Runs `seconds` of the clock; the meter timer ticks every 50 ms.
    void Run(double seconds) {
        for (int64_t end = step + int64_t(seconds * 100); step < end; ++step) {
            if (sending) socket->Deliver(fakes::FloatBytes(std::vector<float>(441, 0.25f)));
            services.services.fakeClock.Advance(10'000);
            if (step % 5 == 4) {
                if (card->active) card->Play(1);
                window->MeterTimer_Action();
            }
        }
    }
    std::string Status() const { return window->StatusLabel->text().toStdString(); }

    fakes::FakeSocketRecord* socket = nullptr;
    fakes::FakeStreamRecord* card = nullptr;
    bool sending = true;
    int64_t step = 0;
};
}  // namespace

TEST_F(OnAirWindowTest, IDNowInDeadAirIsAnsweredHeardAndShownOnlyWhileItPlays) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Run(6);
    ASSERT_TRUE(Status().starts_with("Connected")) << Status();
    sending = false;  // the server pauses: dead air
    Run(5);
    ASSERT_EQ(Messages().back(), "Stream ran dry: dead air until 2.5 s of audio are buffered");
    EXPECT_EQ(Status().find("Station ID"), std::string::npos) << Status();

    window->IDNowButton->click();
    EXPECT_EQ(Messages().back(), "ID Now: playing the Station ID now") << "answered at the press";
    Run(1.5);
    EXPECT_TRUE(Status().starts_with("Playing Station ID \u00b7 ")) << Status();
    Run(4);
    EXPECT_EQ(Status().find("Station ID"), std::string::npos) << "heard out: " << Status();
    EXPECT_EQ(Messages().back(), "Stream ran dry: dead air until 2.5 s of audio are buffered");
}

TEST_F(OnAirWindowTest, WithTheOutputDownNoStationIDIsClaimed) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Run(6);
    services.services.audio.openResults.assign(100, -9985);
    card->lostWith = -9999;
    Run(1);
    window->IDNowButton->click();
    EXPECT_EQ(Messages().back(), "ID Now: no audio output plays; the Station ID plays once one does");
    Run(2);
    EXPECT_TRUE(Status().starts_with("No audio output")) << Status();
}
