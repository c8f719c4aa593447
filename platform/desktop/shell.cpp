#include "shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32

#include "platform/wintypes.h"

#include <shellapi.h>

namespace {
int ShellResult(HINSTANCE instance)
{
    return static_cast<int>(reinterpret_cast<INT_PTR>(instance));
}
} // namespace

QString ShellLinkExtension()
{
    return QStringLiteral(".lnk");
}

QString ShellWidgetStyle()
{
    return QString();
}

bool ShellLinkPointsInto(const QString &linkPath, const QString &folder)
{
    // Qt reads a shell link's target.
    QString target = QFileInfo(linkPath).symLinkTarget();
    target.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return !target.isEmpty() && target.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive);
}

bool CreateShellLink(const QString &target, const QString &linkBase, const QString &workingDir)
{
    Q_UNUSED(workingDir)
    return QFile::link(target, linkBase + ShellLinkExtension());
}

bool ShellMakeLinkFolder(const QString &folder)
{
    QDir().mkdir(folder);
    return QDir(folder).exists();
}

int ShellExecuteOpen(const QString &program, const QString &workingDir)
{
    const QString file = QLatin1Char('"') + program + QLatin1Char('"');
    QString dir = workingDir;
    dir.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return ShellResult(::ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(file.utf16()), L"",
                                       reinterpret_cast<LPCWSTR>(dir.utf16()), SW_SHOWNORMAL));
}

int ShellPinToTaskbar(const QString &linkPath)
{
    return ShellResult(::ShellExecuteW(nullptr, L"taskbarpin", reinterpret_cast<LPCWSTR>(linkPath.utf16()), nullptr,
                                       nullptr, SW_SHOW));
}

#else

#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

namespace {

// The ShellExecuteW results this side reports.
const int kShellOk = 33;
const int kShellFileNotFound = 2; // ERROR_FILE_NOT_FOUND
const int kShellAccessDenied = 5; // ERROR_ACCESS_DENIED
const int kShellNoAssociation = 31; // SE_ERR_NOASSOC

QString LocalPath(QString path)
{
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// A value of type string or localestring: backslash and control characters escaped, and a
// leading blank kept (readers drop blanks around "=").
QString EscapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size() + 8);
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QLatin1String("\\s");
        else
            out += c;
    }
    return out;
}

// One argument of an Exec key, quoted so that no character in it has a meaning: inside
// double quotes '"', '`', '$' and '\' take a backslash, and '%' is doubled so it is not a
// field code. The string escaping of EscapeValue applies on top of this.
QString QuoteExecArgument(const QString &argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

} // namespace

QString ShellLinkExtension()
{
    return QStringLiteral(".desktop");
}

QString ShellWidgetStyle()
{
    return QStringLiteral("Windows");
}

bool ShellLinkPointsInto(const QString &linkPath, const QString &folder)
{
    QFile file(linkPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return QString::fromUtf8(file.readAll()).contains(folder + QLatin1Char('/'));
}

bool CreateShellLink(const QString &target, const QString &linkBase, const QString &workingDir)
{
    const QString linkPath = linkBase + ShellLinkExtension();
    // QFile::link semantics: never write over what is there, not even through a symlink.
    const QFileInfo existing(linkPath);
    if (existing.exists() || existing.isSymLink())
        return false;

    const QString name = QFileInfo(linkBase).fileName();
    QString entry;
    entry += QLatin1String("[Desktop Entry]\n");
    entry += QLatin1String("Type=Application\n");
    entry += QLatin1String("Version=1.0\n");
    entry += QLatin1String("Name=") + EscapeValue(name) + QLatin1Char('\n');
    entry += QLatin1String("Exec=") + EscapeValue(QuoteExecArgument(LocalPath(target))) + QLatin1Char('\n');
    entry += QLatin1String("Path=") + EscapeValue(LocalPath(workingDir)) + QLatin1Char('\n');
    entry += QLatin1String("Terminal=false\n");

    QSaveFile file(linkPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = entry.toUtf8();
    if (file.write(bytes) != bytes.size())
        return false;
    // Launchers on the desktop run only when they are executable.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                             | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                             | QFileDevice::ExeOther))
        return false;
    return file.commit();
}

bool ShellMakeLinkFolder(const QString &folder)
{
    QDir().mkpath(folder);
    return QDir(folder).exists();
}

int ShellExecuteOpen(const QString &program, const QString &workingDir)
{
    const QString file = LocalPath(program);
    if (!QFileInfo::exists(file))
        return kShellFileNotFound;
    // The program is executed directly, never through a shell.
    if (!QProcess::startDetached(file, QStringList(), LocalPath(workingDir)))
        return kShellAccessDenied;
    return kShellOk;
}

int ShellPinToTaskbar(const QString &linkPath)
{
    Q_UNUSED(linkPath)
    return kShellNoAssociation;
}

#endif
