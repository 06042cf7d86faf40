#pragma once

// Qt with no display, and the program's settings folder in a scratch place:
// the application tests call this first in main(), before any Qt object exists.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace support {

// Returns the folder that XDG_CONFIG_HOME now names (the settings land below it).
inline QString PrepareQtTestEnvironment() {
    static QTemporaryDir scratch;
    const QString runtime = scratch.path() + QStringLiteral("/runtime");
    const QString config = scratch.path() + QStringLiteral("/config");
    QDir().mkpath(runtime);
    QDir().mkpath(config);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    return config;
}

}  // namespace support
