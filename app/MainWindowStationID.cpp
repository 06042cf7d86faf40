// The Station ID: the chosen file or a default one next to the program, loaded
// into the engine, and the "ID Now" button.

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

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

}  // namespace

std::optional<QFileInfo> MainWindow::FindStationIDFile() {
    const QString chosen = GetPref(QStringLiteral("StationIDFile"), QString());
    QString missingName;
    if (!chosen.isEmpty()) {
        const QFileInfo item = FileItem(chosen);
        if (item.exists()) return item;
        // A path with no name in it (a folder's, ending in a separator) stands for itself.
        missingName = item.fileName();
        if (missingName.isEmpty()) missingName = chosen;
        AddLog(QStringLiteral("The chosen Station ID file wasn't found: %1 (%2)").arg(missingName, chosen));
    }

    const QDir programFolder(mServices.ProgramFolder());
    for (const char* name : kDefaultIDNames) {
        const QFileInfo item = FileItem(programFolder.filePath(QString::fromUtf8(name)));
        if (!item.exists()) continue;
        if (!missingName.isEmpty()) AddLog(QStringLiteral("Using %1 next to the app instead").arg(item.fileName()));
        return item;
    }
    return std::nullopt;
}

void MainWindow::LoadStationID() {
    const std::optional<QFileInfo> file = FindStationIDFile();
    if (!file) {
        AddLog(QStringLiteral("Station ID file not found. Put \"Station ID.wav\" next to the app or choose one with "
                              "Station ID\u2026"));
        RetainStationID();
        return;
    }

    const QString name = file->fileName();
    std::string error;
    std::optional<std::vector<float>> samples =
        engine::SoundFiles::LoadSound(NativePath(file->filePath()), kIDRate, error, mServices.engine().libraries());
    if (!samples) {
        AddLog(QStringLiteral("Unable to open the sound file: %1 (%2)").arg(name, QString::fromStdString(error)));
        RetainStationID();
        return;
    }

    const double seconds = double(samples->size() * sizeof(float)) / 4.0 / double(kIDRate);
    // A new buffer each time: a splice under way keeps the one it started with.
    if (Engine) Engine->IDSamples = std::make_shared<const std::vector<float>>(std::move(*samples));
    AddLog(QStringLiteral("Sound file located and opened: %1 (%2 s)").arg(name, Seconds(seconds, 1)));
    if (std::abs(seconds - 3.0) > 0.05 && std::abs(seconds - 8.0) > 0.05) {
        AddLog(QStringLiteral("Warning: %1 is %2 s long. Station IDs should be exactly 3 or 8 seconds, including "
                              "silence, so the stream rejoins between phrases.")
                   .arg(name, Seconds(seconds, 3)));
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
