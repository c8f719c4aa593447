/*
 * Picks a language from the system's preferences and installs its translator; when nothing loads,
 * the source texts show as written.
 */
#include "window/translation.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

QString ChooseLanguage(const QStringList &uiLanguages)
{
    for (const QString &tag : uiLanguages) {
        // Cuts at the first hyphen, then the first underscore: "zh-Hans-CN" gives "zh", "en_US"
        // gives "en".
        const QString language = tag.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
        if (language == QLatin1String("zh") || language == QLatin1String("en"))
            return language;
    }
    return QStringLiteral("zh");
}

bool LoadTranslation(QTranslator *translator, const QString &language)
{
    if (language == QLatin1String("zh"))
        return false;
    return translator->load(QStringLiteral(":/translations/hollyvane_%1.qm").arg(language));
}

QString InstallTranslation(QCoreApplication *app)
{
    const QString language = ChooseLanguage(QLocale::system().uiLanguages());
    // installTranslator takes no ownership, so the parent frees it; one that loaded nothing is
    // deleted below.
    auto *translator = new QTranslator(app);
    if (LoadTranslation(translator, language))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
    return language;
}
