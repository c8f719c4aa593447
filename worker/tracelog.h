#pragma once

// The installer's log file: every trace line, warning and failure of one run, each with its
// time, in "hollyvane-setup.log" in the user's temporary folder; the previous run's log is kept
// as "hollyvane-setup.log.1". A GUI program on Windows has no console, so there this file is the
// only trace a user can send.
//
// Installing it puts a message handler in front of Qt's: the console shows exactly what it
// showed before (the same lines, under the same logging rules), while the file also receives the
// trace lines that the rules keep off the console. The file is bounded: past MaxLogSize only
// warnings and failures are still written, and nothing past MaxLogSize + MaxErrorSize.

#include <QString>
#include <QtGlobal>

namespace TraceLog {

inline constexpr char FileName[] = "hollyvane-setup.log";
inline constexpr qint64 MaxLogSize = 2 * 1024 * 1024;
inline constexpr qint64 MaxErrorSize = 256 * 1024;

// Starts the log in `folder`: the last run's log becomes FileName.1, a new file is begun with the
// installer's version, the time and the system, and the message handler is installed. Call once,
// on the GUI thread, after the single-instance guard has passed. False when the file cannot be
// created (the handler is not installed then).
bool Install(const QString &folder);

// The same into the file at `path` (an administrator's --log), appended to what it holds, with no
// copy of an earlier run kept aside.
bool InstallFile(const QString &path);

// Writes a line to the log file alone (a result the user was shown); nothing without a log.
// Safe from any thread.
void Note(const QString &text);

} // namespace TraceLog
