#pragma once

#include <QString>

// The desktop shell services the installer uses: shortcuts, starting a program, the
// taskbar pin. Windows: shell links (".lnk" through QFile::link) and ShellExecuteW.
// Elsewhere: freedesktop desktop entries (".desktop") and a detached process; there is
// no taskbar to pin to.
//
// Paths may use "\" or "/". On Windows both are separators already; elsewhere every "\" in
// a target or working folder is turned into "/" before it reaches the file system.

// The file-name extension of a shortcut on this platform: ".lnk" or ".desktop".
QString ShellLinkExtension();

// Creates the shortcut `linkBase` + ShellLinkExtension() pointing to `target`. Like
// QFile::link it never replaces anything: an existing file (or dangling link) at that path
// makes it fail, so a caller that wants a fresh shortcut removes the old one first.
//
// Windows: QFile::link(target, link); `workingDir` is not used (the shell link gets the
// folder QFile::link gives it).
// Elsewhere: a desktop entry (Type=Application) named after the link's base name, running
// `target` with no arguments in `workingDir`; written atomically and made executable, as
// file managers trust only executable launchers.
//
// Returns true when the shortcut was written.
bool CreateShellLink(const QString &target, const QString &linkBase, const QString &workingDir);

// Creates `folder`, the folder that holds a group of shortcuts. Windows: one level
// (QDir::mkdir; the Start-menu programs folder always exists). Elsewhere with its missing
// parents, since a fresh account may not have its applications folder yet. Returns true
// when the folder exists afterwards.
bool ShellMakeLinkFolder(const QString &folder);

// Starts `program` with no arguments and `workingDir` as its working folder, without
// waiting for it. Windows: ShellExecuteW "open" with the program in double quotes, the
// folder with "\" separators and SW_SHOWNORMAL. Elsewhere: a detached process started
// directly (no shell), so nothing in the paths is interpreted.
//
// Returns what ShellExecuteW returns: a value above 32 on success, 32 or less on failure.
int ShellExecuteOpen(const QString &program, const QString &workingDir);

// Asks the shell to pin the shortcut at `linkPath` to the taskbar ("taskbarpin", the
// Windows 7 to 8.1 verb, SW_SHOW). Returns what ShellExecuteW returns; elsewhere always
// SE_ERR_NOASSOC (31), as no shell there knows the verb.
int ShellPinToTaskbar(const QString &linkPath);

// Whether the shortcut at `linkPath` (with its extension) starts a program inside `folder`
// (given with "/" separators and without a trailing one): the target of a Windows shell link,
// elsewhere the desktop entry's text. False when the shortcut cannot be read.
bool ShellLinkPointsInto(const QString &linkPath, const QString &folder);

// The Qt widget style to draw with before the application style sheet applies: empty on
// Windows (the native style, which the sheet was written for); elsewhere "Windows", the
// closest to it (Fusion would paint the sheet's transparent buttons black and the unchecked
// agreement box invisible).
QString ShellWidgetStyle();
