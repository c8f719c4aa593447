/*
 * Looks up the texts of the installer's windows in the installed translators. Each function passes
 * a Chinese literal to one of three helpers, which differ only in the translation context they
 * search. Nothing is cached, so a call made after a translator was installed returns the new
 * language, while strings fetched earlier stay as they were. Without a matching translation the
 * Chinese literal itself is returned.
 */
#include "window/texts.h"

#include <QCoreApplication>

namespace {

// The context here has to equal the one in the callers' QT_TRANSLATE_NOOP markers. The marker only
// files the literal for lupdate and expands to the bare literal, so a mismatch would compile and
// leave the text untranslated.
QString Window(const char *text)
{
    return QCoreApplication::translate("DoduvEZUpDate", text);
}

QString Dialog(const char *text)
{
    return QCoreApplication::translate("BkUConfirmWnd", text);
}

QString ProxyLogin(const char *text)
{
    return QCoreApplication::translate("ProxyLoginDialog", text);
}

} // namespace

namespace WindowTexts {

// lupdate reads the literals below from the QT_TRANSLATE_NOOP markers.
QString InstallNow()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "立即安装"));
}

QString OpenNow()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "立即打开"));
}

QString Installing(const QString &displayName)
{
    // The name is inserted after the lookup: the key keeps its %1, and a translation may put the
    // name anywhere in the sentence.
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "正在安装%1")).arg(displayName);
}

QString Updating(const QString &displayName)
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "正在更新%1")).arg(displayName);
}

QString Agree()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "我已仔细阅读并同意"));
}

QString ServiceAgreement()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "《许可及服务协议》"));
}

QString And()
{
    // The spaces are part of the lookup key as well as of the text; changing them here loses
    // existing translations until those are updated too.
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", " 和 "));
}

QString PrivacyGuidelines()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "《隐私保护指引》"));
}

QString CustomInstall()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "自定义安装"));
}

QString Browse()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "浏览"));
}

QString ChooseFolder()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "选择安装路径"));
}

QString TickAgreement()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "请勾选同意《许可及服务协议》和《隐私保护协议》"));
}

QString ConfirmCancel()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "确定要取消安装并退出吗?"));
}

QString Finished()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "安装完成"));
}

QString FinishedDetail(const QString &applicationName)
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "%1 已成功安装到您的电脑")).arg(applicationName);
}

// Both flags are tested first because the single-shortcut branches would also match that case.
// Each combination has a whole sentence of its own instead of joined pieces, so translations are
// free in their word order. For example, (false, true) names the start menu only, and (false,
// false) gives an empty string.
QString ShortcutsNote(bool desktop, bool startMenu)
{
    if (desktop && startMenu)
        return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "已为您创建桌面与开始菜单快捷方式"));
    if (desktop)
        return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "已为您创建桌面快捷方式"));
    if (startMenu)
        return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "已为您创建开始菜单快捷方式"));
    return QString();
}

QString CloseName()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "关闭"));
}

QString CloseDescription()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "关闭安装程序"));
}

QString ProgressName()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "安装进度"));
}

QString InstallPathName()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "安装路径"));
}

QString InstallPathDescription()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "安装程序将安装到此文件夹，点击“浏览”可更改"));
}

QString LinkDescription()
{
    return Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "在浏览器中打开"));
}

// Describes what pressing the toggle will do, not the present state: with the panel open it speaks
// of hiding the path, with it closed of showing it. The caller has to fetch it again after each
// toggle.
QString CustomInstallDescription(bool open)
{
    return open ? Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "隐藏安装路径"))
                : Window(QT_TRANSLATE_NOOP("DoduvEZUpDate", "显示安装路径，可选择其他文件夹"));
}

QString DialogTitle()
{
    // From here the dialog's own context is searched, so the same Chinese word could be translated
    // differently in the main window.
    return Dialog(QT_TRANSLATE_NOOP("BkUConfirmWnd", "提示"));
}

QString DialogInitialText()
{
    return Dialog(QT_TRANSLATE_NOOP("BkUConfirmWnd", "确定要退出吗"));
}

QString Cancel()
{
    return Dialog(QT_TRANSLATE_NOOP("BkUConfirmWnd", "取消"));
}

QString Confirm()
{
    return Dialog(QT_TRANSLATE_NOOP("BkUConfirmWnd", "确定"));
}

QString ProxyLoginTitle()
{
    return ProxyLogin(QT_TRANSLATE_NOOP("ProxyLoginDialog", "代理服务器登录"));
}

QString ProxyLoginText(const QString &proxy)
{
    // `proxy` replaces %1 as it is given; with "HOST:PORT" the sentence reads "代理服务器 HOST:PORT
    // 需要用户名和密码".
    return ProxyLogin(QT_TRANSLATE_NOOP("ProxyLoginDialog", "代理服务器 %1 需要用户名和密码")).arg(proxy);
}

QString ProxyUser()
{
    return ProxyLogin(QT_TRANSLATE_NOOP("ProxyLoginDialog", "用户名"));
}

QString ProxyPassword()
{
    return ProxyLogin(QT_TRANSLATE_NOOP("ProxyLoginDialog", "密码"));
}

} // namespace WindowTexts
