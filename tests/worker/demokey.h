#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "package/keyfile.h"

// The demo public key (HV_DEMO_PUBLIC_KEY), read from its key file as the tools read it.
inline QByteArray DemoPublicKey()
{
    QByteArray key;
    QStringList warnings;
    QString error;
    KeyFile::Read(QStringLiteral(HV_DEMO_PUBLIC_KEY), KeyFile::Kind::Public, false, &key, &warnings, &error);
    return key;
}
