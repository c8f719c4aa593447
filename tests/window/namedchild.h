#pragma once

#include <QLatin1String>
#include <QWidget>
#include <QtGlobal>

// The child of `window` whose object name is `name` (the style sheet's name for it); null, with
// a warning that names it, when there is none.
template <typename T = QWidget>
T *NamedChild(const QWidget *window, const char *name)
{
    T *widget = window->findChild<T *>(QLatin1String(name));
    if (!widget)
        qWarning("no child %s", name);
    return widget;
}
