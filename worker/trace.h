#pragma once

#include <QDebug>
#include <QString>

// Trace lines go to Qt's debug stream in the category "default". Each is the marker, two blanks,
// the writing function, its source line and then the values of interest, one blank apart (texts
// in double quotes, as QDebug prints them):
//   ========================>    BKInstallThread::UnZipFile 235 "/root" "/opt/Hollyvane/"
inline constexpr char TraceMarker[] = "========================>  ";

// The stream of one trace line of `function` written at source line `line`; the values follow.
inline QDebug TraceLine(QDebug debug, const char *function, int line)
{
    debug.nospace() << TraceMarker << "  " << function << ' ' << line;
    // space() writes the blank before the first value and puts one after each value; the line
    // drops the last one when it ends.
    return debug.space();
}

// HV_TRACE("BKInstallThread::UnZipFile") << value << value;
#define HV_TRACE(function) TraceLine(qDebug(), function, __LINE__)

// What every trace line of `function` starts with, up to its line number: for readers of the trace.
inline QString TraceStart(const char *function)
{
    return QLatin1String(TraceMarker) + QLatin1String("  ") + QLatin1String(function);
}
