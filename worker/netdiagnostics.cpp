/*
 * Supplies the installer's User-Agent string and a failure text for network replies.
 */
#include "worker/netdiagnostics.h"

#include "hollyvane/config.h"

#include <QNetworkReply>
#include <QUrl>

QString UserAgent()
{
    return QStringLiteral("HollyvaneSetup/" HOLLYVANE_VERSION);
}

QString ReplyErrorText(const QNetworkReply *reply)
{
    const QString text = reply->errorString();
    const QUrl address = reply->request().url();
    if (address.host().isEmpty() || text.contains(address.host(), Qt::CaseInsensitive))
        return text;
    // User name and password are cut from the address, so they never reach the message.
    return QStringLiteral("%1 (%2)").arg(text, address.toString(QUrl::RemoveUserInfo));
}
