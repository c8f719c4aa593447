#pragma once

#include <QString>

// Every text the installer window, its reminder banner and its dialog show, in the language of
// the installed translator (translation.h). The Chinese texts are the source language; the
// translations live in translations/hollyvane_<language>.ts.
namespace WindowTexts {

QString InstallNow(); // the install button before an installation: "立即安装"
QString OpenNow(); // the same button on the finish page: "立即打开"
QString Installing(const QString &displayName); // the status line: "正在安装Dovazevere"
QString Updating(const QString &displayName); // the status line of an update: "正在更新Dovazevere"
QString Agree(); // the agreement box
QString ServiceAgreement(); // the first agreement link: "《许可及服务协议》"
QString And(); // between the two links: " 和 "
QString PrivacyGuidelines(); // the second agreement link: "《隐私保护指引》"
QString CustomInstall(); // the toggle of the custom-install panel
QString Browse(); // the browse button of the panel
QString ChooseFolder(); // the folder chooser's caption
QString TickAgreement(); // the reminder banner
QString ConfirmCancel(); // the close button's question

// The finish page, drawn over the finish picture.
QString Finished();
QString FinishedDetail(const QString &applicationName);
// What the completion made; empty when it made no shortcut at all.
QString ShortcutsNote(bool desktop, bool startMenu);

// Names and descriptions for assistive technology.
QString CloseName();
QString CloseDescription();
QString ProgressName();
QString InstallPathName();
QString InstallPathDescription();
QString LinkDescription();
QString CustomInstallDescription(bool open);

// The confirmation dialog.
QString DialogTitle(); // "提示"
QString DialogInitialText(); // "确定要退出吗"
QString Cancel(); // "取消"
QString Confirm(); // "确定"

// The question for a proxy's credentials.
QString ProxyLoginTitle(); // "代理服务器登录"
QString ProxyLoginText(const QString &proxy); // "代理服务器 HOST:PORT 需要用户名和密码"
QString ProxyUser(); // "用户名"
QString ProxyPassword(); // "密码"

} // namespace WindowTexts
