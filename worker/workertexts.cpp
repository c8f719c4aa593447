/*
 * Supplies the worker's user-visible texts, each looked up in Qt's translations at the moment of
 * the call. Every function passes its source text through Translated, which adds the shared
 * context. Nothing is cached, so a translator must be installed before a text is asked for.
 */
#include "worker/workertexts.h"

#include <QCoreApplication>

namespace {

// The context every worker text is translated in: the class whose messages carry them.
const char Context[] = "BKInstallThread";

// When no installed translator knows the text, translate returns the source text itself, so the
// result is Chinese rather than empty.
QString Translated(const char *text)
{
    // The lookup key is the context together with the exact source text: changing either one loses
    // the existing translations.
    return QCoreApplication::translate(Context, text);
}

} // namespace

namespace WorkerTexts {

QString UpdateInfoFailure()
{
    // QT_TRANSLATE_NOOP yields the plain literal at run time; it is there so that Qt's extraction
    // tool finds the text. The tool reads source code, so the context is spelled out and must
    // equal Context.
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "获取更新信息错误，请联系客服！"));
}

QString CreateFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "创建文件失败，请确认是否拥有管理员权限！"));
}

QString DownloadFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "下载文件失败，请确认网络正常！"));
}

QString PackageFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包校验失败，请重新运行安装程序！"));
}

QString SignatureFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包签名无效，请联系客服！"));
}

QString InstallFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装文件失败，请关闭Hollyvane后重新运行安装程序！"));
}

QString RollbackFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包版本低于已安装的版本，请联系客服！"));
}

QString UnversionedFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包没有版本号，请联系客服！"));
}

QString DiskFullFailure()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "磁盘空间不足：需要 %1 MB，可用 %2 MB"));
}

QString UpdateInfoTooLarge()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "更新信息过大"));
}

QString JsonUnreadable()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "Json解析失败"));
}

QString NoPackageAddress()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "缺少安装包地址"));
}

QString WriteFailed()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "写文件失败"));
}

QString FolderNotCreated()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "创建安装目录失败"));
}

QString PackageUnopened()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包无法打开"));
}

QString SignatureInvalid()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包签名无效"));
}

QString FolderInvalid()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装目录无效"));
}

QString DiskWriteFailed()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "写入磁盘失败"));
}

QString NotEnoughSpace()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "可用空间不足"));
}

QString UnversionedDetail()
{
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包没有版本号，已安装版本%1"));
}

QString RollbackDetail()
{
    // A translation may reorder the markers but must keep both, since the numbers decide which
    // version goes where.
    return Translated(QT_TRANSLATE_NOOP("BKInstallThread", "安装包版本%1低于已安装版本%2"));
}

} // namespace WorkerTexts
