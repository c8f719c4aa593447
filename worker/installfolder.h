#pragma once

#include "worker/pathforms.h"

#include <QString>

// The folder one installation goes into, kept as the window handed it over (its text normally
// ends with a separator) and never rewritten; the forms the worker's calls take are made from it.
class InstallFolder final
{
public:
    explicit InstallFolder(const QString &text)
        : m_text(text)
    { }

    // As handed over: what the folder is created from and what the extraction's first trace shows.
    const QString &Text() const { return m_text; }
    // In backslash form: the zip library's base folder, and what the paths below it start with.
    QString Native() const { return WithBackslashes(m_text); }
    // In "/" form, for Qt's file classes.
    QString QtPath() const { return WithSlashes(m_text); }
    // Whether `folder` (a recorded install folder, say) names this folder, however spelled.
    bool IsSameAs(const QString &folder) const { return IsSameFolder(m_text, folder); }

private:
    QString m_text;
};
