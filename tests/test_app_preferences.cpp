// The settings store against real files in a scratch folder.

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "app/Endpoints.h"
#include "app/Preferences.h"
#include "support/DiskFaults.h"

#ifdef __unix__
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#endif
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

using app::GetPref;
using app::SetPref;

namespace {

#ifdef __unix__
using testsupport::FileSizeLimit;
#endif
#ifdef __linux__
using testsupport::WithoutPermissionOverride;
#endif

#ifdef _WIN32
// The ending the store falls back on when the file gives none to follow, as the tie and
// single-line cases in LinesKeepTheirEndings show.
const QByteArray kEol = "\r\n";
#else
const QByteArray kEol = "\n";
#endif

// The file as the store writes it: lines given with "\n", ended as the platform ends them.
std::string Saved(QByteArray lines) {
    // Turns every "\n" into the platform's ending; used only on expected texts written with plain
    // "\n".
    return lines.replace("\n", kEol).toStdString();
}

// Filled by the handler SetUp installs; TearDown fails the test if the store sent any Qt message.
QStringList gQtMessages;

void CollectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    gQtMessages << message;
}

class PreferencesTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME points into a fresh temporary folder and the table is unloaded, so each test
    // starts without a settings file and reads the disk again on first use.
    void SetUp() override {
        ASSERT_TRUE(mHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(mHome.path()));
        app::UnloadPreferences();
        gQtMessages.clear();
        qInstallMessageHandler(CollectQtMessage);
    }
    void TearDown() override {
        // Owner rights come back before the temporary folder is deleted with the fixture, since a
        // folder left read-only could not be emptied.
        QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);  // if a test locked it
        qInstallMessageHandler(nullptr);
        app::UnloadPreferences();
        // Any Qt warning the store printed during the test fails it here.
        EXPECT_TRUE(gQtMessages.isEmpty()) << gQtMessages.join(QLatin1Char('\n')).toStdString();
    }

    // Where the store keeps its folder under XDG_CONFIG_HOME; WhereTheProductFolderLies checks the
    // same name under HOME's .config.
    QString Folder() const { return mHome.path() + QStringLiteral("/Dazorude Zovadeveruvir"); }
    QString FilePath() const { return Folder() + QStringLiteral("/Preferences.txt"); }

    // Creates the folder if needed and replaces the file's whole content.
    void WriteFile(const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(Folder()));
        QFile file(FilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    QByteArray ReadFile() const {
        QFile file(FilePath());
        // A marker no settings file holds, so a missing file shows plainly in a failed comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }
    // Anything in the folder besides the settings file (a temporary left behind).
    QStringList Strays() const {
        // Hidden names are listed too, so a temporary whose name starts with a dot is caught.
        QStringList names = QDir(Folder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll(QStringLiteral("Preferences.txt"));
        return names;
    }

    QTemporaryDir mHome;
};

// One GetPref call: with this key and fallback it must return expected.
struct Lookup {
    const char* key;
    const char* fallback;
    const char* expected;
};

struct FileCase {
    const char* name;
    std::optional<QByteArray> file;  // none: no settings file at all
    std::vector<Lookup> lookups;
    QByteArray savedAfterAdding;  // the file after SetPref("Added", "1"), lines ended by "\n"...
    bool asWritten = false;       // ...or, when set, exactly as given
};

TEST_F(PreferencesTest, FileLinesReadAndWrittenBack) {
    // Worked through the cases: a line splits at its first "=", a line without one is a key with
    // an empty value and is written back as "Orphan=", lines empty or starting with "=" are
    // dropped, spaces belong to key and value, a repeated key keeps its first place with the later
    // value, and a byte-order mark is not written back.
    const FileCase cases[] = {
        {"no file", std::nullopt,
         {{"Meter", "True", "True"}, {"StreamURL", app::kDefaultStreamURL, app::kDefaultStreamURL}},
         "Added=1\n"},
        {"= inside the value", QByteArray("StreamURL=http://radio.example:8000/listen?a=b=c\n"),
         {{"StreamURL", "x", "http://radio.example:8000/listen?a=b=c"}},
         "StreamURL=http://radio.example:8000/listen?a=b=c\nAdded=1\n"},
        {"line without =", QByteArray("Orphan\nMeter=False\n"),
         {{"Orphan", "default", ""}, {"Meter", "True", "False"}},
         "Orphan=\nMeter=False\nAdded=1\n"},
        {"empty and =-leading lines vanish", QByteArray("\nMeter=False\n=ghost\n\n"),
         {{"", "none", "none"}, {"Meter", "True", "False"}},
         "Meter=False\nAdded=1\n"},
        {"spaces around = are kept", QByteArray("Meter = False\n"),
         {{"Meter", "True", "True"}, {"Meter ", "?", " False"}},
         "Meter = False\nAdded=1\n"},
        {"a later line wins", QByteArray("Meter=False\nOutputDevice=A\nMeter=True\n"),
         {{"Meter", "x", "True"}, {"OutputDevice", "x", "A"}},
         "Meter=True\nOutputDevice=A\nAdded=1\n"},
        {"an empty value is not the default", QByteArray("OutputDevice=\n"),
         {{"OutputDevice", "default", ""}},
         "OutputDevice=\nAdded=1\n"},
        {"CR LF line endings", QByteArray("Meter=False\r\nOutputDevice=Speakers (ALSA)\r\n"),
         {{"Meter", "True", "False"}, {"OutputDevice", "", "Speakers (ALSA)"}},
         "Meter=False\r\nOutputDevice=Speakers (ALSA)\r\nAdded=1\r\n", true},
        {"last line without an ending", QByteArray("Meter=False"),
         {{"Meter", "True", "False"}},
         "Meter=False\nAdded=1\n"},
        {"lone CR line endings", QByteArray("Meter=False\rStreamURL=http://radio.example:8000/listen\rOutputDevice=A\r"),
         {{"Meter", "True", "False"}, {"StreamURL", "x", "http://radio.example:8000/listen"}, {"OutputDevice", "", "A"}},
         "Meter=False\rStreamURL=http://radio.example:8000/listen\rOutputDevice=A\rAdded=1\r", true},
        {"CR LF, CR and LF mixed; an empty line between two CRs", QByteArray("A=1\r\nB=2\rC=3\nD=4\r\rE=5"),
         {{"A", "", "1"}, {"B", "", "2"}, {"C", "", "3"}, {"D", "", "4"}, {"E", "", "5"}},
         "A=1\r\nB=2\rC=3\nD=4\rE=5\rAdded=1\r", true},
        {"bytes that aren't UTF-8 are written back as they were",
         QByteArray("StationIDFile=C:\\Radio\\J\xFCrgen \x96 ID.wav\nStra\xDF" "e=\xFF\nMeter=False\n"),
         {{"Meter", "True", "False"}},
         "StationIDFile=C:\\Radio\\J\xFCrgen \x96 ID.wav\nStra\xDF" "e=\xFF\nMeter=False\nAdded=1\n"},
        {"UTF-8 behind a byte-order mark", QByteArray("\xEF\xBB\xBFStationIDFile=/home/j\xC3\xBCrgen/Station ID.wav\n"),
         {{"StationIDFile", "", "/home/j\xC3\xBCrgen/Station ID.wav"}},
         "StationIDFile=/home/j\xC3\xBCrgen/Station ID.wav\nAdded=1\n"},
    };
    // Each case starts with no folder and no table, so the first GetPref reads the case's file,
    // and the SetPref then writes the whole table out.
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Folder()).removeRecursively();
        app::UnloadPreferences();
        if (c.file) WriteFile(*c.file);

        for (const Lookup& l : c.lookups) {
            EXPECT_EQ(GetPref(QString::fromUtf8(l.key), QString::fromUtf8(l.fallback)).toStdString(), l.expected)
                << "key '" << l.key << "'";
        }
        SetPref(QStringLiteral("Added"), QStringLiteral("1"));
        // Files with CR or mixed endings are compared exactly, since Saved would turn their "\n"
        // into the platform's ending; in the mixed case CR ends two lines against one each for CR
        // LF and LF, so E and Added take CR, and the empty line between two CRs is dropped.
        EXPECT_EQ(ReadFile().toStdString(), c.asWritten ? c.savedAfterAdding.toStdString() : Saved(c.savedAfterAdding));
        EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();
    }
}

// A line the program doesn't change keeps its own ending; one it adds or
// changes ends as most of the file's lines do.
TEST_F(PreferencesTest, LinesKeepTheirEndings) {
    // The usual ending is the one most lines end with: in the mixed case CR LF ends three lines,
    // LF and CR one each, so OutputDevice takes CR LF; in "mostly LF" two LF beat one CR LF; a
    // tie, or a file with no ending at all, takes the platform's.
    const struct {
        const char* name;
        QByteArray file;
        const char* key;
        const char* value;
        QByteArray saved;  // exactly, but for "<eol>": the platform's ending
    } cases[] = {
        {"a key changed in a CR LF file", "Meter=False\r\nStationIDFile=C:\\ID.wav\r\n", "Meter", "True",
         "Meter=True\r\nStationIDFile=C:\\ID.wav\r\n"},
        {"a key added to a CR LF file", "Meter=False\r\nStationIDFile=C:\\ID.wav\r\n", "OutputDevice", "A",
         "Meter=False\r\nStationIDFile=C:\\ID.wav\r\nOutputDevice=A\r\n"},
        {"mixed: the lines kept keep theirs, the changed one takes the usual",
         "Meter=False\r\nOutputDevice=A\nStreamURL=http://radio.example/\r\nX=1\rY=2\r\n", "OutputDevice", "B",
         "Meter=False\r\nOutputDevice=B\r\nStreamURL=http://radio.example/\r\nX=1\rY=2\r\n"},
        {"mostly LF", "A=1\nB=2\r\nC=3\n", "Added", "1", "A=1\nB=2\r\nC=3\nAdded=1\n"},
        {"a value set again unchanged keeps its line", "Meter=False\nA=1\r\nB=2\r\n", "Meter", "False",
         "Meter=False\nA=1\r\nB=2\r\n"},
        {"a later line wins, with its ending", "A=1\r\nB=2\r\nA=3\nC=4\r\n", "C", "5", "A=3\nB=2\r\nC=5\r\n"},
        {"the last line without an ending takes the usual", "A=1\r\nB=2", "Added", "1", "A=1\r\nB=2\r\nAdded=1\r\n"},
        {"a tie goes to the platform's", "A=1\r\nB=2\n", "Added", "1", "A=1\r\nB=2\nAdded=1<eol>"},
        {"a single line without an ending", "A=1", "Added", "1", "A=1<eol>Added=1<eol>"},
    };
    // A key set to the value it already has keeps its line, LF and all, although CR LF is the
    // usual there; a repeated key keeps the first line's place but the later line's ending.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(Folder()).removeRecursively();
        app::UnloadPreferences();
        WriteFile(c.file);
        SetPref(QString::fromUtf8(c.key), QString::fromUtf8(c.value));
        // "<eol>" becomes the platform's ending before comparing.
        EXPECT_EQ(ReadFile().toStdString(), QByteArray(c.saved).replace("<eol>", kEol).toStdString());
    }
}

TEST_F(PreferencesTest, FirstSetPrefCreatesTheFolderAndTheFile) {
    // Reading alone must create neither the folder nor the file; only the first SetPref makes
    // both.
    ASSERT_FALSE(QDir(Folder()).exists());
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("True"));
    EXPECT_FALSE(QFile::exists(FilePath())) << "reading writes nothing";

    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\n"));
    EXPECT_EQ(app::PreferencesFile(), FilePath());
}

TEST_F(PreferencesTest, EverySetPrefRewritesTheWholeFile) {
    // The hand edit lands while the store still holds Meter=True in memory; the next SetPref
    // writes the table out again, changed value or not, so the edit is lost.
    WriteFile("Meter=True\n");
    SetPref(QStringLiteral("Meter"), QStringLiteral("True"));
    WriteFile("edited by hand while running\n");
    SetPref(QStringLiteral("Meter"), QStringLiteral("True"));  // unchanged, written all the same
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=True\n"));
}

TEST_F(PreferencesTest, LoadReplacesTheTable) {
    WriteFile("Meter=False\nOutputDevice=A\n");
    // Each LoadPreferences replaces the whole table: a key missing from the newer file is gone,
    // not kept from the earlier load.
    app::LoadPreferences();
    EXPECT_EQ(GetPref(QStringLiteral("OutputDevice"), QString()), QStringLiteral("A"));
    WriteFile("Meter=True\n");
    app::LoadPreferences();
    EXPECT_EQ(GetPref(QStringLiteral("OutputDevice"), QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QString()), QStringLiteral("True"));
}

TEST_F(PreferencesTest, FolderRemovedWhileRunningIsMadeAgainWithEveryEntry) {
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    SetPref(QStringLiteral("OutputDevice"), QStringLiteral("Speakers"));
    // With the folder gone, the next SetPref makes it again and writes every entry held in memory,
    // in the order the keys were first set.
    ASSERT_TRUE(QDir(Folder()).removeRecursively());

    SetPref(QStringLiteral("StationIDFile"), QStringLiteral("/ids/a.wav"));
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\nOutputDevice=Speakers\nStationIDFile=/ids/a.wav\n"));
}

TEST_F(PreferencesTest, FileThatCantBeCreatedKeepsTheValueInMemory) {
    ASSERT_TRUE(QDir().mkpath(FilePath()));  // a folder stands where the file should be
    testing::internal::CaptureStderr();
    // The save fails, but the value is kept in memory and nothing is printed to stderr.
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PreferencesTest, ProductFolderThatCantBeMadeLeavesDefaultsAndMemory) {
    // The product folder can't be made because a plain file has its name; reads give the fallback
    // and a SetPref is kept in memory, again without any output.
    QFile blocker(Folder());  // a plain file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("True"));
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PreferencesTest, WhereTheProductFolderLies) {
    const QByteArray savedHome = qgetenv("HOME");
    // A relative XDG_CONFIG_HOME is ignored, and with it unset the folder lies under HOME's
    // .config just the same.
    qputenv("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    qputenv("HOME", QFile::encodeName(mHome.path()));
    EXPECT_EQ(app::ProductFolderPath(), mHome.path() + QStringLiteral("/.config/Dazorude Zovadeveruvir"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(app::ProductFolderPath(), mHome.path() + QStringLiteral("/.config/Dazorude Zovadeveruvir"));

    // With no application-data folder at all the store works in memory only.
    qunsetenv("HOME");
    // With HOME unset as well there is no folder and no file path, and SetPref and GetPref still
    // work on the table in memory.
    EXPECT_EQ(app::ProductFolderPath(), QString());
    EXPECT_EQ(app::PreferencesFile(), QString());
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
    // HOME is put back at the end; XDG_CONFIG_HOME is set again by the next test's SetUp.
    qputenv("HOME", savedHome);
}

#ifdef __unix__
TEST_F(PreferencesTest, FailedSaveLeavesTheOldFileWholeAndTheValueInMemory) {
    struct Case {
        const char* name;
        rlim_t limit;
    } cases[] = {
        {"nothing can be written", 0},
        {"the disk fills part-way through the save", 40},
    };
    const QByteArray old = "Meter=True\nOutputDevice=Speakers\n";
    const QString longPath = QStringLiteral("/ids/") + QString(300, QLatin1Char('x')) + QStringLiteral(".wav");
    // Per the case names, a limit of 0 lets nothing be written and 40 bytes stops the save
    // part-way, as the new text runs past 300 bytes with the long path in it; the old file must
    // stay whole, no temporary be left, nothing be printed and the values stay in memory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::UnloadPreferences();
        WriteFile(old);
        EXPECT_EQ(GetPref(QStringLiteral("Meter"), QString()), QStringLiteral("True"));

        testing::internal::CaptureStderr();
        {
            // The limit holds only while this object lives, so both SetPref calls inside the block
            // fail and the one after it succeeds.
            FileSizeLimit full(c.limit);
            SetPref(QStringLiteral("StationIDFile"), longPath);
            SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "failures are not reported";
        EXPECT_EQ(ReadFile().toStdString(), old.toStdString());
        EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
        EXPECT_EQ(GetPref(QStringLiteral("StationIDFile"), QString()), longPath);

        // Room again: the next change saves everything held in memory.
        SetPref(QStringLiteral("OutputDevice"), QStringLiteral("Speakers"));
        // The save after the limit writes the whole table: Meter's new value in its old place,
        // then OutputDevice, then the path added last.
        EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\nOutputDevice=Speakers\nStationIDFile=" + longPath.toUtf8() + "\n"));
    }
}
#endif

#ifdef __linux__
// A station that locked its product folder but left the settings file writable:
// no temporary file can be made beside it, so the file is rewritten in place.
TEST_F(PreferencesTest, ReadOnlyFolderWithAWritableFileIsStillSaved) {
    WriteFile("StreamURL=http://radio.example:8000/listen\nMeter=True\n");
    // The folder loses its write right but the file keeps its own, so no new file can be made
    // beside it and the store has to rewrite the file in place.
    ASSERT_TRUE(QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::ExeOwner));
    {
        // The probe just below checks that the folder's missing write right takes effect while
        // this object lives.
        WithoutPermissionOverride asAnOperator;
        QFile probe(Folder() + QStringLiteral("/probe"));
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly)) << "the folder takes no new file";

        SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
        EXPECT_EQ(ReadFile().toStdString(), Saved("StreamURL=http://radio.example:8000/listen\nMeter=False\n"));
        EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();

        // A file locked as well stays as it is, and the value lives on in memory.
        ASSERT_TRUE(QFile::setPermissions(FilePath(), QFile::ReadOwner));
        SetPref(QStringLiteral("Meter"), QStringLiteral("True"));
        EXPECT_EQ(ReadFile().toStdString(), Saved("StreamURL=http://radio.example:8000/listen\nMeter=False\n"));
        EXPECT_EQ(GetPref(QStringLiteral("Meter"), QString()), QStringLiteral("True"));
    }
}

// Rewritten in place, the file can't be swapped whole for a new one: a disk that
// fills part-way must not leave it cut short, which would lose the stream's
// address and put the device and the Station ID back at their defaults.
TEST_F(PreferencesTest, RewriteInPlaceOnAFullDiskPutsTheOldBytesBack) {
    struct Case {
        const char* name;
        rlim_t limit;
    } cases[] = {
        {"nothing can be written", 0},
        {"the disk fills inside the old text", 20},
        {"the disk fills just past the old text", 60},
    };
    // CR LF endings and a byte that isn't UTF-8: the bytes come back as they were.
    const QByteArray old = "StreamURL=http://radio.example:8000/listen\r\nMeter=True\r\nNote=\xE9t\xE9\r\n";
    const QString longPath = QStringLiteral("/ids/") + QString(300, QLatin1Char('x')) + QStringLiteral(".wav");
    QStringList logged;
    // Collects whatever the store logs; set once for all cases and cleared after the loop, since
    // the lambda refers to this local list.
    app::SetPreferencesLog([&](const QString& message) { logged << message; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        app::UnloadPreferences();
        // The folder is made writable again first, because the case before left it read-only and
        // WriteFile has to replace the file.
        QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        WriteFile(old);
        // Locked again once the file is written, so the save has to go in place.
        ASSERT_TRUE(QFile::setPermissions(Folder(), QFile::ReadOwner | QFile::ExeOwner));
        WithoutPermissionOverride asAnOperator;
        EXPECT_EQ(GetPref(QStringLiteral("Meter"), QString()), QStringLiteral("True"));
        {
            FileSizeLimit full(c.limit);
            // The long path makes the new text far longer than the old, so each limit stops the
            // rewrite before it ends, and the store must put the old bytes back, CR LF endings and
            // non-UTF-8 bytes included.
            SetPref(QStringLiteral("StationIDFile"), longPath);
        }
        EXPECT_EQ(ReadFile().toStdString(), old.toStdString());
        EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(GetPref(QStringLiteral("StationIDFile"), QString()), longPath) << "kept in memory";
        // One failed save gives exactly one message, naming the error and the file.
        ASSERT_EQ(logged.size(), 1) << logged.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(logged[0].toStdString(),
                  "Couldn't save the settings (File too large): Preferences.txt keeps the settings it had");

        // Room again: the next change saves everything held in memory, in place.
        SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
        // The next save succeeds in place and holds everything from memory, the added key taking
        // the file's CR LF ending; it logs nothing new.
        EXPECT_EQ(ReadFile().toStdString(),
                  ("StreamURL=http://radio.example:8000/listen\r\nMeter=False\r\nNote=\xE9t\xE9\r\nStationIDFile=" +
                   longPath.toUtf8() + "\r\n")
                      .toStdString());
        EXPECT_EQ(logged.size(), 1);
    }
    app::SetPreferencesLog(nullptr);
}
#endif

#ifdef __unix__
// A FIFO where the settings file should be: opening it for reading would wait
// for a writer for ever. It is treated as a file that can't be read, and it is
// never replaced by a save.
TEST_F(PreferencesTest, SettingsFileThatIsAFifoIsNeitherReadNorReplaced) {
    // A FIFO stands at the settings file's path.
    ASSERT_TRUE(QDir().mkpath(Folder()));
    const QByteArray fifo = QFile::encodeName(FilePath());
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    // Should the store open it after all, a writer comes after five seconds, so
    // that the test fails rather than hangs.
    std::atomic<bool> done{false}, rescued{false};
    // Polls done every 10 ms for up to 500 rounds, about five seconds; if the store is still busy
    // then, opening the FIFO for writing gives a blocked reader its writer, and rescued records
    // that this was needed.
    std::thread rescuer([&] {
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        rescued = true;
        // O_NONBLOCK keeps this open from waiting itself when no reader holds the FIFO; it then
        // simply fails.
        const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("True"));
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    // Set before the join, so the thread leaves at its next check instead of running out its five
    // seconds.
    done = true;
    rescuer.join();
    EXPECT_FALSE(rescued) << "the store opened the FIFO and waited";
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False")) << "kept in memory";
    // Still a FIFO after the save: a save that put a new file in its place would have changed its
    // type.
    struct stat info = {};
    ASSERT_EQ(::stat(fifo.constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "not written over";
    EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();
}
#endif

}  // namespace
