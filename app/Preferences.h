#pragma once

#include <functional>

#include <QString>

// The settings store: text pairs of key and value, held in memory and written
// through to "Preferences.txt" in the product folder on every change. Nothing
// is saved at exit. A setting that can't be saved keeps its new value in memory
// for the rest of the run; only a failed rewrite in place is reported.

namespace app {

// The product folder "Dazorude Zovadeveruvir" under the user's application-data
// folder (%APPDATA% on Windows, $XDG_CONFIG_HOME or ~/.config elsewhere). It is
// not created here. Empty when the application-data folder can't be determined.
// The settings file and the log file both live in it.
QString ProductFolderPath();

// The path of the settings file, which need not exist. Creates the product
// folder when it is missing. Empty when there is no application-data folder.
QString PreferencesFile();

// Replaces the table with the file's entries (an empty table when there is no
// file, or when it isn't a regular file: a FIFO or a device is never opened).
// Lines end at CR LF, LF or a lone CR and split at their first "="; nothing is
// trimmed; lines with an empty key are skipped; a later line wins over an
// earlier one with its key. Keys and values keep the file's bytes, and each
// line its ending, so that an entry the program doesn't change is written back
// exactly as it was; one it adds or changes ends as most of the file's lines
// do (as the platform's lines do, for a new file).
void LoadPreferences();

// Rewrites the settings file from the table, if the table was ever loaded. The
// file is replaced as a whole: it holds either its old or its new content, never
// a part. Only when no temporary file can be made beside it (a read-only
// folder) is a writable file rewritten in place, and should that fail part-way
// its old bytes are put back. Anything but a regular file is left alone.
void SavePreferences();

// Where a save that had to rewrite the file in place, and failed, says so (the
// main window's log). Nothing is said while none is set.
void SetPreferencesLog(std::function<void(const QString&)> log);

// Stores the value under the key, then saves the file (even when unchanged).
void SetPref(const QString& key, const QString& value);

// The value stored under the key (possibly empty), or the default when absent.
QString GetPref(const QString& key, const QString& defaultValue);

// Back to the unloaded state, as at program start. For tests.
void UnloadPreferences();

}  // namespace app
