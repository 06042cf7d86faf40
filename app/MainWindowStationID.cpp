// The Station ID: the chosen file or a default one next to the program, loaded
// into the engine, and the "ID Now" button.
//
// Reading and decoding a long ID takes up to a second or so, and longer from a
// slow disk; the event loop pumps the audio, so loads run on a thread of their
// own, one after another, and their outcomes come back to the event loop in the
// order they were asked for. Looking for the file is done there too: on a
// network share that hangs, even asking whether a file exists can take minutes.

#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QMetaObject>

#include "MainWindow.h"
#include "Preferences.h"
#include "WindowServices.h"
#include "engine/NumberFormat.h"
#include "engine/SoundFiles.h"

namespace app {

namespace {

constexpr int64_t kIDRate = 44100;

// Looked for in this order next to the program when no chosen file exists.
const char* const kDefaultIDNames[] = {"Station ID.wav", "Station ID.aiff", "Station ID.aif", "Station ID.mp3"};

// A file as the operator's system names it: a Windows shortcut stands for the
// file it points to (elsewhere the system follows links by itself).
QFileInfo FileItem(const QString& path) {
    QFileInfo item(path);
#ifdef Q_OS_WIN
    if (item.isShortcut()) item = QFileInfo(item.symLinkTarget());
#endif
    return item;
}

std::filesystem::path NativePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(QDir::toNativeSeparators(path).toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString Seconds(double seconds, int decimals) {
    return QString::fromStdString(engine::FormatNumber(seconds, decimals));
}

// How long a window being destroyed waits for a load under way; past that the
// load is left to finish on its own, and its outcome is dropped.
constexpr auto kClosingWait = std::chrono::seconds(3);

// A load that has run this long is most likely stuck in a read; every later
// load waits behind it, so the log says so, once.
constexpr int64_t kSlowLoadMicroseconds = 10'000'000;

// The Station ID file: the chosen one when it exists, else the first default
// one next to the program. `notes` gets what the search has to say, for the log.
// Touches the file system only, so it runs on any thread.
std::optional<QFileInfo> FindIDFile(const QString& chosen, const QString& programFolderPath, QStringList& notes) {
    QString missingName;
    if (!chosen.isEmpty()) {
        const QFileInfo item = FileItem(chosen);
        if (item.exists()) return item;
        // A path with no name in it (a folder's, ending in a separator) stands for itself.
        missingName = item.fileName();
        if (missingName.isEmpty()) missingName = chosen;
        notes << QStringLiteral("The chosen Station ID file wasn't found: %1 (%2)").arg(missingName, chosen);
    }

    const QDir programFolder(programFolderPath);
    for (const char* name : kDefaultIDNames) {
        const QFileInfo item = FileItem(programFolder.filePath(QString::fromUtf8(name)));
        if (!item.exists()) continue;
        if (!missingName.isEmpty()) notes << QStringLiteral("Using %1 next to the app instead").arg(item.fileName());
        return item;
    }
    return std::nullopt;
}

}  // namespace

// One request to load the Station ID: where to look, taken from the settings
// on the event loop; then, once the worker has been at it, what the search
// found and what the loader gave.
struct StationIDLoad {
    QString chosen;         // the StationIDFile setting
    QString programFolder;  // where the default files lie
    QStringList notes;      // the search's messages, logged before the outcome
    bool found = false;
    QString name;
    std::filesystem::path path;
    std::optional<std::vector<float>> samples;
    std::string error;
};

// The loads asked for and not yet taken back, and the thread that works through
// them. Everything the thread touches lives in `Shared`, which the thread keeps
// alive itself (the library loader included, which it shares with the window's
// services), so a thread left running after the window and its services have
// gone harms nothing.
class StationIDLoads {
public:
    // `done` runs on the window's thread whenever a load has finished.
    StationIDLoads(QObject* window, std::shared_ptr<platform::LibraryLoader> libraries, std::function<void()> done)
        : mShared(std::make_shared<Shared>()) {
        mShared->window = window;
        mShared->libraries = std::move(libraries);
        mShared->done = std::move(done);
        mWorker = std::thread(Work, mShared);
    }

    ~StationIDLoads() {
        std::unique_lock lock(mShared->mutex);
        mShared->window = nullptr;
        mShared->stopping = true;
        mShared->waiting.clear();
        mShared->changed.notify_all();
        if (mShared->changed.wait_for(lock, kClosingWait, [&] { return mShared->exited; })) {
            lock.unlock();
            mWorker.join();
        } else {
            mWorker.detach();
        }
    }
    StationIDLoads(const StationIDLoads&) = delete;
    StationIDLoads& operator=(const StationIDLoads&) = delete;

    void Ask(StationIDLoad load) {
        std::lock_guard lock(mShared->mutex);
        mShared->waiting.push_back(std::move(load));
        mShared->changed.notify_all();
    }

    std::deque<StationIDLoad> TakeFinished() {
        std::lock_guard lock(mShared->mutex);
        return std::exchange(mShared->finished, {});
    }

    bool WaitUntilIdle(std::chrono::milliseconds bound) {
        std::unique_lock lock(mShared->mutex);
        return mShared->changed.wait_for(lock, bound,
                                         [&] { return mShared->waiting.empty() && !mShared->busy; });
    }

    // Called on the event loop, often, with the clock's monotonic reading: the
    // log line for a load that has been under way for more than 10 s, once for
    // that load; otherwise nothing. A load counts from when this first sees it.
    std::optional<QString> SlowLoad(int64_t nowMicroseconds) {
        uint64_t serial = 0;
        QString what;
        {
            std::lock_guard lock(mShared->mutex);
            if (mShared->busy) serial = mShared->busySerial;
            what = mShared->busyWhat;
        }
        if (serial != mWatched) {
            mWatched = serial;
            mWatchedSince = nowMicroseconds;
            mWatchedReported = false;
            return std::nullopt;
        }
        if (serial == 0 || mWatchedReported || nowMicroseconds - mWatchedSince <= kSlowLoadMicroseconds)
            return std::nullopt;
        mWatchedReported = true;
        return QStringLiteral("Loading the Station ID (%1) has taken more than 10 seconds; is its disk or network "
                              "share stalled? Later loads wait until it ends")
            .arg(what);
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<StationIDLoad> waiting;
        std::deque<StationIDLoad> finished;
        bool busy = false;
        uint64_t busySerial = 0;  // counts the loads begun; the one under way while `busy`
        QString busyWhat;         // the file it reads, or where it looks for one
        bool stopping = false;
        bool exited = false;
        QObject* window = nullptr;  // none once the window is going
        std::shared_ptr<platform::LibraryLoader> libraries;
        std::function<void()> done;
    };

    static void Work(std::shared_ptr<Shared> shared) {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->changed.wait(lock, [&] { return shared->stopping || !shared->waiting.empty(); });
            if (shared->stopping) break;
            StationIDLoad load = std::move(shared->waiting.front());
            shared->waiting.pop_front();
            shared->busy = true;
            ++shared->busySerial;
            shared->busyWhat = load.chosen.isEmpty() ? load.programFolder : load.chosen;
            lock.unlock();
            if (const std::optional<QFileInfo> file = FindIDFile(load.chosen, load.programFolder, load.notes)) {
                load.found = true;
                load.name = file->fileName();
                load.path = NativePath(file->filePath());
                lock.lock();
                shared->busyWhat = file->filePath();
                lock.unlock();
                load.samples =
                    engine::SoundFiles::LoadSound(load.path, kIDRate, load.error, *shared->libraries);
            }
            lock.lock();
            shared->busy = false;
            if (shared->stopping) break;
            shared->finished.push_back(std::move(load));
            // Posted while the window is known to be there: it clears `window`
            // under this lock before it goes, and Qt drops what is still queued.
            QMetaObject::invokeMethod(shared->window, shared->done, Qt::QueuedConnection);
            shared->changed.notify_all();
        }
        shared->exited = true;
        shared->changed.notify_all();
    }

    std::shared_ptr<Shared> mShared;
    std::thread mWorker;
    // The event loop's watch over the load under way (SlowLoad).
    uint64_t mWatched = 0;
    int64_t mWatchedSince = 0;
    bool mWatchedReported = false;
};

std::optional<QFileInfo> MainWindow::FindStationIDFile(QStringList& notes) {
    return FindIDFile(GetPref(QStringLiteral("StationIDFile"), QString()), mServices.ProgramFolder(), notes);
}

void MainWindow::LoadStationID() {
    StationIDLoad load;
    load.chosen = GetPref(QStringLiteral("StationIDFile"), QString());
    load.programFolder = mServices.ProgramFolder();
    if (!mIDLoads) {
        mIDLoads = std::make_shared<StationIDLoads>(this, mServices.StationIDLibraries(),
                                                    [this] { DeliverStationIDLoads(); });
    }
    mIDLoads->Ask(std::move(load));
}

void MainWindow::WatchStationIDLoads() {
    if (!mIDLoads || mClosed) return;
    if (const std::optional<QString> slow = mIDLoads->SlowLoad(mServices.engine().clock().Microseconds()))
        AddLog(*slow);
}

bool MainWindow::FinishStationIDLoads(std::chrono::milliseconds bound) {
    if (!mIDLoads) return true;
    const bool idle = mIDLoads->WaitUntilIdle(bound);
    DeliverStationIDLoads();
    return idle;
}

void MainWindow::DeliverStationIDLoads() {
    if (!mIDLoads) return;
    for (StationIDLoad& load : mIDLoads->TakeFinished()) {
        if (mClosed) continue;  // the engine has stopped: nothing more goes on the air or in the log
        for (const QString& note : load.notes) AddLog(note);
        if (!load.found) {
            AddLog(QStringLiteral("Station ID file not found. Put \"Station ID.wav\" next to the app or choose one "
                                  "with Station ID\u2026"));
            RetainStationID();
            continue;
        }
        if (!load.samples) {
            AddLog(QStringLiteral("Unable to open the sound file: %1 (%2)")
                       .arg(load.name, QString::fromStdString(load.error)));
            RetainStationID();
            continue;
        }
        const double seconds = double(load.samples->size() * sizeof(float)) / 4.0 / double(kIDRate);
        // A new buffer each time: a splice under way keeps the one it started with.
        if (Engine) Engine->IDSamples = std::make_shared<const std::vector<float>>(std::move(*load.samples));
        AddLog(QStringLiteral("Sound file located and opened: %1 (%2 s)").arg(load.name, Seconds(seconds, 1)));
        if (std::abs(seconds - 3.0) > 0.05 && std::abs(seconds - 8.0) > 0.05) {
            AddLog(QStringLiteral("Warning: %1 is %2 s long. Station IDs should be exactly 3 or 8 seconds, including "
                                  "silence, so the stream rejoins between phrases.")
                       .arg(load.name, Seconds(seconds, 3)));
        }
    }
}

void MainWindow::RetainStationID() {
    if (Engine && Engine->IDSamples) AddLog(QStringLiteral("Retaining last sound file data"));
}

void MainWindow::IDFileButton_Pressed() {
    const QString chosen = mServices.ChooseFile(this, QStringLiteral("Choose the Station ID sound file"));
    if (chosen.isEmpty()) return;
    // Saved before the load, so a file that fails to load stays the choice.
    SetPref(QStringLiteral("StationIDFile"), QDir::toNativeSeparators(chosen));
    LoadStationID();
}

void MainWindow::IDNowButton_Pressed() {
    if (Engine) Engine->PlayIDNow();
}

}  // namespace app
