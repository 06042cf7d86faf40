#include "Preferences.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSaveFile>

namespace app {

namespace {

#ifdef Q_OS_WIN
constexpr char kLineEnding[] = "\r\n";
#else
constexpr char kLineEnding[] = "\n";
#endif

// Keys and values are kept as the file's own bytes, so that a line the
// program never changes is written back exactly as it was read, even when it
// isn't valid UTF-8 (a path typed in by hand in a Windows code page). Keys keep
// the order in which they first appeared, so a saved file lists a hand-edited
// file's entries where the station put them.
// Each line also keeps its own ending (CR LF, LF or a lone CR), so that the
// program's own saves don't rewrite the line endings of a hand-edited file;
// lines the program adds or changes take the ending most of the file's lines
// have.
struct PrefTable {
    QList<QByteArray> order;
    QHash<QByteArray, QByteArray> values;
    QHash<QByteArray, QByteArray> endings;  // none (or empty): the file's usual ending
    QByteArray usualEnding = kLineEnding;

    void Set(const QByteArray& key, const QByteArray& value) {
        const auto it = values.constFind(key);
        if (it == values.cend()) {
            order.append(key);
        } else if (*it != value) {
            endings.remove(key);
        }
        values.insert(key, value);
    }
    QByteArray EndingOf(const QByteArray& key) const {
        const QByteArray ending = endings.value(key);
        return ending.isEmpty() ? usualEnding : ending;
    }
};

// Nothing until the first load.
std::optional<PrefTable> PrefValues;

void EnsureLoaded() {
    if (!PrefValues) LoadPreferences();
}

enum class FileKind { Missing, Regular, Other };

// Looked at before the file is opened: opening a FIFO for reading waits for a
// writer that never comes, and a device can be read for ever. Anything but a
// regular file (a symbolic link is followed) is neither read nor written over;
// so is a file whose kind can't be found out.
FileKind KindOf(const QString& path) {
#ifdef Q_OS_WIN
    const std::filesystem::path native(path.toStdWString());
#else
    const std::filesystem::path native(QFile::encodeName(path).toStdString());
#endif
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(native, ec);
    if (status.type() == std::filesystem::file_type::not_found) return FileKind::Missing;
    if (ec) return FileKind::Other;
    return status.type() == std::filesystem::file_type::regular ? FileKind::Regular : FileKind::Other;
}

struct Line {
    QByteArray text;
    QByteArray ending;  // empty for a last line without one
};

// The lines of the file: a line ends at CR LF, at LF or at a lone CR,
// whichever editor wrote it.
QList<Line> SplitLines(const QByteArray& text) {
    QList<Line> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        const qsizetype end = i;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        lines.append({text.mid(start, end - start), text.mid(end, i + 1 - end)});
        start = i + 1;
    }
    if (start < text.size()) lines.append({text.mid(start), QByteArray()});
    return lines;
}

// The ending most of the lines have; on a tie, or with none, the platform's.
QByteArray UsualEnding(const QList<Line>& lines) {
    const QByteArray candidates[] = {kLineEnding, "\r\n", "\n", "\r"};
    QByteArray usual = kLineEnding;
    qsizetype most = 0;
    for (const QByteArray& ending : candidates) {
        const auto count = std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.ending == ending; });
        if (count > most) {
            most = count;
            usual = ending;
        }
    }
    return usual;
}

// Written beside the old file and renamed over it, so a full disk or a crash
// part-way leaves the old settings whole. Unbuffered, and the write checked
// here: Qt's commit misses an error that only shows when its own buffer is
// flushed, and would put a cut-short file in place. Returns false when the
// temporary file can't be made at all.
bool ReplaceFile(const QString& path, const QByteArray& text) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
    if (file.write(text) != text.size()) file.cancelWriting();
    file.commit();  // after a failure the old file stays as it was
    return true;
}

// A short write is tried again for the rest, so a failure ends with its reason.
bool WriteAll(QFile& file, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 n = file.write(bytes.constData() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<qsizetype>(n);
    }
    return true;
}

std::function<void(const QString&)> PrefLog;

void Log(const QString& message) {
    if (PrefLog) PrefLog(message);
}

// When the folder is read-only but the file itself writable, there is no room
// for a temporary file: the file is then rewritten where it stands. The new
// text goes over the old from the start and the file is cut to its length only
// once all of it is there. Should a write fail (a full disk), the old bytes go
// back over the ones they had, which need no new room on the disk: the file is
// never left worse than it was, and the values live on in memory.
void RewriteInPlace(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) return;  // left as it was
    const QByteArray old = file.readAll();
    if (file.error() != QFileDevice::NoError) return;  // what to put back is unknown: not touched
    if (file.seek(0) && WriteAll(file, text) && file.resize(text.size())) return;

    const QString why = file.errorString();
    file.unsetError();
    bool restored = file.seek(0) && WriteAll(file, old) && file.resize(old.size());
    if (!restored && file.seek(0)) {
        // Nothing written at all (not even the old bytes again) leaves the file as it was.
        file.unsetError();
        const QByteArray now = file.readAll();
        restored = file.error() == QFileDevice::NoError && now == old;
    }
    const QString name = QFileInfo(path).fileName();
    if (restored) {
        Log(QStringLiteral("Couldn't save the settings (%1): %2 keeps the settings it had").arg(why, name));
    } else {
        Log(QStringLiteral("Couldn't save the settings (%1), nor put back what %2 held: it may be cut short")
                .arg(why, name));
    }
}

}  // namespace

QString ProductFolderPath() {
    QString base;
#ifdef Q_OS_WIN
    base = qEnvironmentVariable("APPDATA");
#else
    base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG path is invalid and must be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        base = home.isEmpty() ? QString() : home + QStringLiteral("/.config");
    }
#endif
    if (base.isEmpty()) return {};
    return QDir::cleanPath(QDir::fromNativeSeparators(base) + QStringLiteral("/Dazorude Zovadeveruvir"));
}

QString PreferencesFile() {
    const QString folder = ProductFolderPath();
    if (folder.isEmpty()) return {};
    QDir().mkpath(folder);  // a failure shows later as a file that can't be read or written
    return folder + QStringLiteral("/Preferences.txt");
}

void LoadPreferences() {
    PrefValues.emplace();
    const QString path = PreferencesFile();
    if (path.isEmpty() || KindOf(path) != FileKind::Regular) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray text = file.readAll();  // a read error keeps what was read before it

    // Editors on Windows like to start a UTF-8 file with a byte-order mark.
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    const QList<Line> lines = SplitLines(text);
    PrefValues->usualEnding = UsualEnding(lines);
    for (const Line& line : lines) {
        const qsizetype eq = line.text.indexOf('=');
        const QByteArray key = eq < 0 ? line.text : line.text.left(eq);
        if (key.isEmpty()) continue;
        PrefValues->Set(key, eq < 0 ? QByteArray() : line.text.mid(eq + 1));
        PrefValues->endings.insert(key, line.ending);
    }
}

void SavePreferences() {
    if (!PrefValues) return;
    const QString path = PreferencesFile();
    if (path.isEmpty()) return;
    const FileKind kind = KindOf(path);
    if (kind == FileKind::Other) return;

    QByteArray text;
    for (const QByteArray& key : PrefValues->order) {
        text += key;
        text += '=';
        text += PrefValues->values.value(key);
        text += PrefValues->EndingOf(key);
    }
    if (!ReplaceFile(path, text) && kind == FileKind::Regular) RewriteInPlace(path, text);
}

void SetPref(const QString& key, const QString& value) {
    EnsureLoaded();
    PrefValues->Set(key.toUtf8(), value.toUtf8());
    SavePreferences();
}

QString GetPref(const QString& key, const QString& defaultValue) {
    EnsureLoaded();
    const auto it = PrefValues->values.constFind(key.toUtf8());
    return it == PrefValues->values.cend() ? defaultValue : QString::fromUtf8(*it);
}

void SetPreferencesLog(std::function<void(const QString&)> log) {
    PrefLog = std::move(log);
}

void UnloadPreferences() {
    PrefValues.reset();
}

}  // namespace app
