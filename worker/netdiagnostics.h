#pragma once

// What the installer's requests say about themselves, to servers and in failures.

#include <QString>

class QNetworkReply;

// The User-Agent of every request: "HollyvaneSetup/" and the installer's version
// ("HollyvaneSetup/1.0.0.25"), so that the servers' logs tell installer versions apart.
QString UserAgent();

// The reply's error text, with the address it asked for added where the text does not name its
// host (a refused connection says only "Connection refused"): "Connection refused
// (http://127.0.0.1:8765/windows/update/updateInfo)".
QString ReplyErrorText(const QNetworkReply *reply);
