#pragma once

#include <QString>

class DpiScale;
class QApplication;

// The style sheet in the file or resource `path` scaled for `scale`: its bytes up to the first
// NUL, decoded as UTF-8 (a leading byte-order mark is dropped), through
// DpiScale::ScaleStyleSheet. Empty when it cannot be opened.
QString LoadStyleSheet(const QString &path, const DpiScale &scale);

// The application style sheet ":/qss/default" followed by ":/qss/access" (focus frames, the
// finish page's texts), each loaded as above.
QString LoadApplicationStyleSheet(const DpiScale &scale);

// The application's look, as the entry installs it: the application style sheet scaled for
// `scale`, over the widget style the platform names (ShellWidgetStyle: Qt's "Windows" style
// where the native style is not the Windows one the sheet was written for).
void InstallApplicationStyle(QApplication *app, const DpiScale &scale);
