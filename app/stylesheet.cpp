/*
 * Reads the style sheet resource and scales it with the given DpiScale, cutting the bytes before
 * decoding so that nothing after a NUL is scaled.
 */
#include "app/stylesheet.h"

#include "app/dpiscale.h"

#include <QByteArray>
#include <QFile>

QString LoadApplicationStyleSheet(const DpiScale &scale)
{
    QFile file(QStringLiteral(":/qss/default"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    file.close();
    const int nul = bytes.indexOf('\0');
    if (nul != -1)
        bytes.truncate(nul);
    return scale.ScaleStyleSheet(QString::fromUtf8(bytes));
}
