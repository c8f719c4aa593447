#pragma once

#include <QString>

class DpiScale;
class QApplication;

// The style sheet in the file or resource `path` scaled for `scale`: its bytes up to the first
// NUL, decoded as UTF-8 (a leading byte-order mark is dropped), through
// DpiScale::ScaleStyleSheet. Empty when it cannot be opened.
QString LoadStyleSheet(const QString &path, const DpiScale &scale);

// The application style sheet ":/qss/default", loaded as above.
QString LoadApplicationStyleSheet(const DpiScale &scale);

// The application's look, as the entry installs it: the application style sheet scaled for
// `scale`. Elsewhere than on Windows the widgets are drawn with Qt's "Windows" style first, the
// closest to the native Windows look the sheet was written for (Fusion would paint the
// sheet's transparent buttons black and the unchecked agreement box invisible).
void InstallApplicationStyle(QApplication *app, const DpiScale &scale);
