#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

// The language of the installer's texts, chosen from the user's UI languages in their order of
// preference (QLocale::uiLanguages: "en-US", "zh-Hans-CN", ...): the first that is Chinese or
// English wins; Chinese, the language of the source texts, when none is. Returns "zh" or "en".
QString ChooseLanguage(const QStringList &uiLanguages);

// Loads the compiled-in translation of `language` (":/translations/hollyvane_<language>.qm")
// into `translator`. False for the source language, which needs none, and when it is missing.
bool LoadTranslation(QTranslator *translator, const QString &language);

// Installs the translation for the system's UI languages on `app` (the translator is a child
// of `app`). Call once, after InitResources and before the first text is made. Returns the
// language chosen.
QString InstallTranslation(QCoreApplication *app);
