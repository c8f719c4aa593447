#pragma once

// The two spellings of a path in the worker. The platform layer (the Win32 names) takes either
// separator and is handed paths in backslash form, as Windows writes them; Qt's file classes take
// "/" on every platform ("\" only on Windows). The text as the platform layer takes it: Wide()
// in widetext.h.

#include <QDir>
#include <QString>

// `path` with every "\" turned into "/": the form Qt's file classes take everywhere.
inline QString WithSlashes(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// `path` with every "/" turned into "\": the form the worker hands to the platform layer.
inline QString WithBackslashes(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

// Whether two texts name the same folder: "/" and "\" alike, a trailing separator, "." and ".."
// segments and doubled separators do not count, and on Windows neither does case.
inline bool IsSameFolder(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() && b.isEmpty();
#ifdef _WIN32
    const Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity sensitivity = Qt::CaseSensitive;
#endif
    return QDir::cleanPath(WithSlashes(a)).compare(QDir::cleanPath(WithSlashes(b)), sensitivity) == 0;
}
