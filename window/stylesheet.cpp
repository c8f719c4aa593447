#include "window/stylesheet.h"

#include "platform/desktop/shell.h"
#include "window/dpiscale.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QStyle>
#include <QStyleFactory>
#include <QTextCodec>

QString LoadStyleSheet(const QString &path, const DpiScale &scale)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    file.close();
    const int nul = bytes.indexOf('\0');
    if (nul != -1)
        bytes.truncate(nul);
    // The codec's decoder, unlike QString::fromUtf8, drops a leading byte-order mark.
    return scale.ScaleStyleSheet(QTextCodec::codecForName("UTF-8")->toUnicode(bytes));
}

QString LoadApplicationStyleSheet(const DpiScale &scale)
{
    // The keyboard's focus frames and the finish page's texts come after the sheet, so that their
    // rules win over its rules for the same controls.
    return LoadStyleSheet(QStringLiteral(":/qss/default"), scale) + QLatin1Char('\n')
        + LoadStyleSheet(QStringLiteral(":/qss/access"), scale);
}

void InstallApplicationStyle(QApplication *app, const DpiScale &scale)
{
    const QString styleName = ShellWidgetStyle();
    if (QStyle *style = styleName.isEmpty() ? nullptr : QStyleFactory::create(styleName))
        app->setStyle(style);
    app->setStyleSheet(LoadApplicationStyleSheet(scale));
}
