#include "Preferences.h"

#include <optional>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QStringList>

namespace app {

namespace {

#ifdef Q_OS_WIN
constexpr char kLineEnding[] = "\r\n";
#else
constexpr char kLineEnding[] = "\n";
#endif

// Keys keep the order in which they first appeared, so a saved file lists a
// hand-edited file's entries where the station put them.
struct PrefTable {
    QStringList order;
    QHash<QString, QString> values;

    void Set(const QString& key, const QString& value) {
        if (!values.contains(key)) order.append(key);
        values.insert(key, value);
    }
};

// Nothing until the first load.
std::optional<PrefTable> PrefValues;

void EnsureLoaded() {
    if (!PrefValues) LoadPreferences();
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
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;

    bool first = true;
    while (!file.atEnd()) {
        QByteArray raw = file.readLine();
        if (raw.isEmpty() && file.error() != QFileDevice::NoError) break;  // keep what was read
        if (raw.endsWith('\n')) raw.chop(1);
        if (raw.endsWith('\r')) raw.chop(1);
        QString line = QString::fromUtf8(raw);
        // Editors on Windows like to start a UTF-8 file with a byte-order mark.
        if (first && line.startsWith(QChar(0xFEFF))) line.remove(0, 1);
        first = false;

        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? line : line.left(eq);
        if (key.isEmpty()) continue;
        PrefValues->Set(key, eq < 0 ? QString() : line.mid(eq + 1));
    }
}

void SavePreferences() {
    if (!PrefValues) return;
    const QString path = PreferencesFile();
    if (path.isEmpty()) return;

    QByteArray text;
    for (const QString& key : PrefValues->order) {
        text += key.toUtf8();
        text += '=';
        text += PrefValues->values.value(key).toUtf8();
        text += kLineEnding;
    }
    // Written beside the old file and renamed over it, so a full disk or a
    // crash part-way leaves the old settings whole. Unbuffered, and the write
    // checked here: Qt's commit misses an error that only shows when its own
    // buffer is flushed, and would put a cut-short file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return;
    if (file.write(text) != text.size()) file.cancelWriting();
    file.commit();  // after a failure the old file stays as it was
}

void SetPref(const QString& key, const QString& value) {
    EnsureLoaded();
    PrefValues->Set(key, value);
    SavePreferences();
}

QString GetPref(const QString& key, const QString& defaultValue) {
    EnsureLoaded();
    const auto it = PrefValues->values.constFind(key);
    return it == PrefValues->values.cend() ? defaultValue : *it;
}

void UnloadPreferences() {
    PrefValues.reset();
}

}  // namespace app
