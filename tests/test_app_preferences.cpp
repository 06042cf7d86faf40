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

#ifdef __unix__
#include <sys/resource.h>
#endif

using app::GetPref;
using app::SetPref;

namespace {

#ifdef _WIN32
const QByteArray kEol = "\r\n";
#else
const QByteArray kEol = "\n";
#endif

// The file as the store writes it: lines given with "\n", ended as the platform ends them.
std::string Saved(QByteArray lines) {
    return lines.replace("\n", kEol).toStdString();
}

QStringList gQtMessages;

void CollectQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    gQtMessages << message;
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHome.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(mHome.path()));
        app::UnloadPreferences();
        gQtMessages.clear();
        qInstallMessageHandler(CollectQtMessage);
    }
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        app::UnloadPreferences();
        EXPECT_TRUE(gQtMessages.isEmpty()) << gQtMessages.join(QLatin1Char('\n')).toStdString();
    }

    QString Folder() const { return mHome.path() + QStringLiteral("/Dazorude Zovadeveruvir"); }
    QString FilePath() const { return Folder() + QStringLiteral("/Preferences.txt"); }

    void WriteFile(const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(Folder()));
        QFile file(FilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }
    QByteArray ReadFile() const {
        QFile file(FilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }
    // Anything in the folder besides the settings file (a temporary left behind).
    QStringList Strays() const {
        QStringList names = QDir(Folder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
        names.removeAll(QStringLiteral("Preferences.txt"));
        return names;
    }

    QTemporaryDir mHome;
};

struct Lookup {
    const char* key;
    const char* fallback;
    const char* expected;
};

struct FileCase {
    const char* name;
    std::optional<QByteArray> file;  // none: no settings file at all
    std::vector<Lookup> lookups;
    QByteArray savedAfterAdding;  // the file after SetPref("Added", "1"), lines ended by "\n"
};

TEST_F(PreferencesTest, FileLinesReadAndWrittenBack) {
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
         "Meter=False\nOutputDevice=Speakers (ALSA)\nAdded=1\n"},
        {"last line without an ending", QByteArray("Meter=False"),
         {{"Meter", "True", "False"}},
         "Meter=False\nAdded=1\n"},
        {"UTF-8 behind a byte-order mark", QByteArray("\xEF\xBB\xBFStationIDFile=/home/j\xC3\xBCrgen/Station ID.wav\n"),
         {{"StationIDFile", "", "/home/j\xC3\xBCrgen/Station ID.wav"}},
         "StationIDFile=/home/j\xC3\xBCrgen/Station ID.wav\nAdded=1\n"},
    };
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
        EXPECT_EQ(ReadFile().toStdString(), Saved(c.savedAfterAdding));
        EXPECT_TRUE(Strays().isEmpty()) << Strays().join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(PreferencesTest, FirstSetPrefCreatesTheFolderAndTheFile) {
    ASSERT_FALSE(QDir(Folder()).exists());
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("True"));
    EXPECT_FALSE(QFile::exists(FilePath())) << "reading writes nothing";

    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\n"));
    EXPECT_EQ(app::PreferencesFile(), FilePath());
}

TEST_F(PreferencesTest, EverySetPrefRewritesTheWholeFile) {
    WriteFile("Meter=True\n");
    SetPref(QStringLiteral("Meter"), QStringLiteral("True"));
    WriteFile("edited by hand while running\n");
    SetPref(QStringLiteral("Meter"), QStringLiteral("True"));  // unchanged, written all the same
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=True\n"));
}

TEST_F(PreferencesTest, LoadReplacesTheTable) {
    WriteFile("Meter=False\nOutputDevice=A\n");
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
    ASSERT_TRUE(QDir(Folder()).removeRecursively());

    SetPref(QStringLiteral("StationIDFile"), QStringLiteral("/ids/a.wav"));
    EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\nOutputDevice=Speakers\nStationIDFile=/ids/a.wav\n"));
}

TEST_F(PreferencesTest, FileThatCantBeCreatedKeepsTheValueInMemory) {
    ASSERT_TRUE(QDir().mkpath(FilePath()));  // a folder stands where the file should be
    testing::internal::CaptureStderr();
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PreferencesTest, ProductFolderThatCantBeMadeLeavesDefaultsAndMemory) {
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
    qputenv("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    qputenv("HOME", QFile::encodeName(mHome.path()));
    EXPECT_EQ(app::ProductFolderPath(), mHome.path() + QStringLiteral("/.config/Dazorude Zovadeveruvir"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(app::ProductFolderPath(), mHome.path() + QStringLiteral("/.config/Dazorude Zovadeveruvir"));

    // With no application-data folder at all the store works in memory only.
    qunsetenv("HOME");
    EXPECT_EQ(app::ProductFolderPath(), QString());
    EXPECT_EQ(app::PreferencesFile(), QString());
    SetPref(QStringLiteral("Meter"), QStringLiteral("False"));
    EXPECT_EQ(GetPref(QStringLiteral("Meter"), QStringLiteral("True")), QStringLiteral("False"));
    qputenv("HOME", savedHome);
}

#ifdef __unix__
// Writes beyond `bytes` fail as on a full disk, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mSaved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mOldHandler);
    }

private:
    rlimit mSaved{};
    void (*mOldHandler)(int) = nullptr;
};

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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::UnloadPreferences();
        WriteFile(old);
        EXPECT_EQ(GetPref(QStringLiteral("Meter"), QString()), QStringLiteral("True"));

        testing::internal::CaptureStderr();
        {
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
        EXPECT_EQ(ReadFile().toStdString(), Saved("Meter=False\nOutputDevice=Speakers\nStationIDFile=" + longPath.toUtf8() + "\n"));
    }
}
#endif

}  // namespace
