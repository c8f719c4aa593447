#include "worker/httptransfer.h"

#include "worker/netdiagnostics.h"
#include "worker/trace.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QSslError>
#include <QThread>
#include <QTimer>

namespace {

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A whole body: 200 and the other success statuses that carry one (204 and 205 carry none, 206
// only a part).
bool IsWholeBody(int status)
{
    return status >= 200 && status <= 203;
}

// Transport errors, after which the same request may well succeed: the connection, the time
// limits, the proxy's connection. TLS failures and everything the server answered are not.
bool IsTransportError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::SslHandshakeFailedError)
        return false;
    return (error >= 1 && error <= 99) || error == QNetworkReply::ProxyConnectionClosedError
        || error == QNetworkReply::ProxyTimeoutError;
}

struct ContentRange
{
    bool valid = false;
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1; // "*": unknown
};

// "bytes A-B/T" or "bytes A-B/*".
ContentRange ParseContentRange(const QByteArray &value)
{
    static const QRegularExpression form(QStringLiteral("^\\s*bytes\\s+(\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption);
    ContentRange range;
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return range;
    range.first = match.captured(1).toLongLong();
    range.last = match.captured(2).toLongLong();
    range.total = match.captured(3) == QLatin1String("*") ? -1 : match.captured(3).toLongLong();
    range.valid = range.first <= range.last && (range.total < 0 || range.last < range.total);
    return range;
}

// The answer's validator of the given kind: a strong ETag, or the Last-Modified date.
QByteArray ValidatorOf(const QNetworkReply *reply, bool eTag)
{
    if (eTag) {
        const QByteArray value = reply->rawHeader("ETag").trimmed();
        return value.startsWith("W/") ? QByteArray() : value;
    }
    return reply->rawHeader("Last-Modified").trimmed();
}

QString StatusText(const QUrl &url, int status, const QByteArray &reason)
{
    // The form of the HTTP client's own text for an error status, with the number.
    return QStringLiteral("Error transferring %1 - server replied: %2 %3")
        .arg(url.toString(QUrl::RemoveUserInfo), QString::number(status), QString::fromLatin1(reason))
        .trimmed();
}

const char *NameOf(QNetworkReply::NetworkError error)
{
    return QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
}

} // namespace

HttpTransfer::HttpTransfer(const QUrl &url, const Settings &settings)
    : m_url(url)
    , m_settings(settings)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    m_manager.reset(new QNetworkAccessManager);
}

HttpTransfer::~HttpTransfer() = default;

bool HttpTransfer::Get(const Sink &sink, const Restart &restart, const Progress &progress)
{
    return Fetch(Kind::Whole, 0, -1, sink, restart, progress);
}

bool HttpTransfer::GetRange(qint64 first, qint64 last, const Sink &sink, const Restart &restart,
                            const Progress &progress)
{
    return Fetch(Kind::Range, first, last, sink, restart, progress);
}

bool HttpTransfer::GetTail(qint64 length, const Sink &sink, const Restart &restart, const Progress &progress)
{
    return Fetch(Kind::Tail, length, -1, sink, restart, progress);
}

bool HttpTransfer::Fail(Failure failure, const QString &text)
{
    m_failure = failure;
    m_errorString = text;
    HV_TRACE("HttpTransfer::Fail") << static_cast<int>(failure) << text;
    return false;
}

// What one request, with its redirects, ended in.
struct HttpTransfer::Attempt
{
    enum class End {
        Complete, // the body asked for arrived whole
        Early, // a transport error or a short body: the rest may be asked for
        Restart, // the answer cannot be joined to what is held: start again
        Failed, // m_failure says why
    };
    End end = End::Failed;
    QString error; // for Early and Restart
    bool gotBytes = false; // a body byte of an accepted answer arrived
};

bool HttpTransfer::Fetch(Kind kind, qint64 first, qint64 last, const Sink &sink, const Restart &restart,
                         const Progress &progress)
{
    m_failure = Failure::None;
    m_errorString.clear();
    m_errorName.clear();
    QElapsedTimer clock;
    clock.start();

    // The call fetches bytes [start, end] of the resource; -1 while unknown (a tail before its
    // answer, the end of a resource of unknown length).
    const qint64 tailLength = kind == Kind::Tail ? first : -1;
    qint64 start = kind == Kind::Range ? first : kind == Kind::Whole ? 0 : -1;
    qint64 end = kind == Kind::Range ? last : -1;
    if (kind == Kind::Whole && m_totalSize > 0)
        end = m_totalSize - 1;
    qint64 held = 0; // bytes handed to the sink, from start
    bool receivedAny = false;
    int pause = m_settings.firstPause;
    bool pauseFirst = false;

    const auto startAgain = [&](const QString &reason) {
        HV_TRACE("HttpTransfer::Fetch") << "restart" << held << reason;
        held = 0;
        if (restart && !restart())
            return Fail(Failure::Sink, QStringLiteral("The received bytes could not be discarded"));
        return true;
    };

    for (int attempt = 1;; ++attempt) {
        if (pauseFirst) {
            int wait = pause;
            if (m_settings.deadline >= 0)
                wait = static_cast<int>(qMax<qint64>(0, qMin<qint64>(wait, m_settings.deadline - clock.elapsed())));
            QThread::msleep(static_cast<unsigned long>(wait));
            pause *= 2;
        }
        if (m_settings.deadline >= 0 && clock.elapsed() >= m_settings.deadline && attempt > 1)
            return Fail(Failure::Network,
                        m_errorString.isEmpty() ? QStringLiteral("Operation canceled") : m_errorString);

        // After an early end, a manager of its own: the HTTP client would otherwise take the
        // broken connection's place for the next request, find it closed and send the request
        // again on its own, and the server would answer twice.
        if (attempt > 1)
            m_manager.reset(new QNetworkAccessManager);

        // A whole resource without a validator cannot be joined safely: it comes again from 0.
        if (kind == Kind::Whole && held > 0 && m_validator.isEmpty() && !startAgain(QStringLiteral("no validator")))
            return false;

        QByteArray range;
        if (kind == Kind::Tail && start < 0)
            range = "bytes=-" + QByteArray::number(tailLength);
        else if (kind != Kind::Whole || held > 0)
            range = "bytes=" + QByteArray::number(start + held) + '-' + (end >= 0 ? QByteArray::number(end) : "");
        const QByteArray ifRange = range.isEmpty() ? QByteArray() : m_validator;
        if (held > 0)
            HV_TRACE("HttpTransfer::Fetch") << "resume" << attempt << start + held << range << ifRange;

        Attempt result;
        QUrl url = m_url;
        QSet<QUrl> visited {url};
        for (int hop = 0;; ++hop) {
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            // The bytes as the server stores them: never inflated on the way, and ranges count them.
            request.setRawHeader("Accept-Encoding", "identity");
            request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
            if (!range.isEmpty())
                request.setRawHeader("Range", range);
            if (!ifRange.isEmpty())
                request.setRawHeader("If-Range", ifRange);
            request.setTransferTimeout(m_settings.transferTimeout);
            ++m_requestCount;
            QNetworkReply *reply = m_manager->get(request);
            reply->setReadBufferSize(m_settings.readBufferSize);

            // Decided when the headers arrive.
            bool accepted = false;
            bool decided = false;
            QUrl redirect;
            qint64 bodyStart = 0; // the resource offset of the answer's first body byte
            qint64 bodyLength = -1; // the answer's announced body length
            qint64 bodyReceived = 0;
            qint64 windowStart = 0;
            Attempt::End rejected = Attempt::End::Failed;
            QString rejection;
            QStringList tlsErrors; // why the server's certificate does not verify

            const auto reject = [&](Attempt::End how, const QString &text) {
                rejected = how;
                rejection = text;
                if (how == Attempt::End::Failed && m_failure == Failure::None)
                    m_failure = Failure::Status;
                reply->abort();
            };

            const auto decide = [&]() {
                if (decided)
                    return;
                decided = true;
                const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                const QByteArray reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
                m_status = status;
                m_finalUrl = url;
                if (IsRedirect(status)) {
                    const QByteArray location = reply->rawHeader("Location").trimmed();
                    if (location.isEmpty()) {
                        m_failure = Failure::Redirect;
                        return reject(Attempt::End::Failed,
                                      QStringLiteral("Redirect without Location from %1 (%2)")
                                          .arg(url.toString(QUrl::RemoveUserInfo))
                                          .arg(status));
                    }
                    redirect = url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
                    return reject(Attempt::End::Complete, QString());
                }
                bool lengthKnown = false;
                const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
                if (lengthKnown)
                    bodyLength = length;
                const bool eTag = !ValidatorOf(reply, true).isEmpty();
                const QByteArray validator
                    = m_validator.isEmpty() ? QByteArray() : ValidatorOf(reply, m_validatorIsETag);
                const bool sameVersion = validator.isEmpty() || validator == m_validator;

                if (IsWholeBody(status)) {
                    if (kind != Kind::Whole) {
                        m_failure = sameVersion ? Failure::RangeRefused : Failure::Changed;
                        return reject(Attempt::End::Failed,
                                      QStringLiteral("%1 answered %2 to the range request %3")
                                          .arg(url.toString(QUrl::RemoveUserInfo))
                                          .arg(status)
                                          .arg(QString::fromLatin1(range)));
                    }
                    if (held > 0) {
                        // The server ignores ranges or the resource changed: this is all of it again.
                        if (!startAgain(QStringLiteral("%1 to a range request").arg(status)))
                            return reject(Attempt::End::Failed, m_errorString);
                    }
                    // A fresh start from byte 0: this answer's version is the one.
                    m_validatorIsETag = eTag;
                    m_validator = ValidatorOf(reply, eTag);
                    m_totalSize = bodyLength;
                    start = 0;
                    end = bodyLength >= 0 ? bodyLength - 1 : -1;
                    bodyStart = 0;
                } else if (status == 206 && !range.isEmpty()) {
                    const ContentRange answer = ParseContentRange(reply->rawHeader("Content-Range"));
                    const qint64 knownTotal = m_totalSize >= 0 ? m_totalSize : answer.total;
                    if (!sameVersion
                        || (answer.valid && m_totalSize >= 0 && answer.total >= 0 && answer.total != m_totalSize)) {
                        const QString text
                            = QStringLiteral("%1 changed: validator %2, Content-Range %3")
                                  .arg(url.toString(QUrl::RemoveUserInfo), QString::fromLatin1(validator),
                                       QString::fromLatin1(reply->rawHeader("Content-Range")));
                        if (kind != Kind::Whole) {
                            m_failure = Failure::Changed;
                            return reject(Attempt::End::Failed, text);
                        }
                        return reject(Attempt::End::Restart, text);
                    }
                    qint64 wantFirst = start + held;
                    qint64 wantLast = end;
                    if (kind == Kind::Tail && start < 0) {
                        // The tail's place is learned from its answer.
                        wantFirst = answer.total >= 0 ? qMax<qint64>(0, answer.total - tailLength) : answer.first;
                        wantLast = answer.total >= 0 ? answer.total - 1 : answer.last;
                    }
                    if (wantLast < 0 || (knownTotal >= 0 && wantLast >= knownTotal))
                        wantLast = knownTotal >= 0 ? knownTotal - 1 : answer.last;
                    if (!answer.valid || answer.first != wantFirst || answer.last != wantLast
                        || (bodyLength >= 0 && bodyLength != answer.last - answer.first + 1)) {
                        return reject(Attempt::End::Restart,
                                      QStringLiteral("Content-Range %1 for the range %2")
                                          .arg(QString::fromLatin1(reply->rawHeader("Content-Range")),
                                               QString::fromLatin1(range)));
                    }
                    if (m_validator.isEmpty()) {
                        m_validatorIsETag = eTag;
                        m_validator = ValidatorOf(reply, eTag);
                    }
                    if (m_totalSize < 0)
                        m_totalSize = answer.total;
                    if (start < 0)
                        start = answer.first;
                    end = answer.last;
                    bodyStart = answer.first;
                    bodyLength = answer.last - answer.first + 1;
                } else if (status == 416 && !range.isEmpty()) {
                    const QString text = StatusText(url, status, reason);
                    if (kind != Kind::Whole) {
                        m_failure = Failure::Changed;
                        return reject(Attempt::End::Failed, text);
                    }
                    return reject(Attempt::End::Restart, text);
                } else {
                    m_failure = Failure::Status;
                    return reject(Attempt::End::Failed, StatusText(url, status, reason));
                }
                if (m_settings.maxBodySize >= 0 && bodyLength > m_settings.maxBodySize) {
                    m_failure = Failure::TooLarge;
                    return reject(Attempt::End::Failed,
                                  QStringLiteral("The answer of %1 bytes is larger than %2")
                                      .arg(bodyLength)
                                      .arg(m_settings.maxBodySize));
                }
                accepted = true;
            };

            // Each piece goes to the sink as it arrives, so memory stays flat whatever the size.
            const auto drain = [&]() {
                if (!decided)
                    decide();
                while (accepted && !reply->atEnd()) {
                    const QByteArray piece = reply->readAll();
                    if (piece.isEmpty())
                        break;
                    qint64 size = piece.size();
                    const qint64 offset = bodyStart + bodyReceived;
                    if (bodyLength >= 0 && bodyReceived + size > bodyLength) {
                        accepted = false;
                        return reject(Attempt::End::Restart, QStringLiteral("More bytes than announced"));
                    }
                    if (m_settings.maxBodySize >= 0 && bodyReceived + size > m_settings.maxBodySize) {
                        accepted = false;
                        m_failure = Failure::TooLarge;
                        return reject(Attempt::End::Failed,
                                      QStringLiteral("The answer is larger than %1 bytes").arg(m_settings.maxBodySize));
                    }
                    bodyReceived += size;
                    m_bytesReceived += size;
                    held = bodyStart + bodyReceived - start;
                    result.gotBytes = true;
                    receivedAny = true;
                    if (!sink(offset, piece.constData(), size)) {
                        accepted = false;
                        m_failure = Failure::Sink;
                        return reject(Attempt::End::Failed, QStringLiteral("The received bytes could not be stored"));
                    }
                }
            };

            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, decide, Qt::DirectConnection);
            QObject::connect(reply, &QIODevice::readyRead, reply, drain, Qt::DirectConnection);
            QObject::connect(
                reply, &QNetworkReply::downloadProgress, reply,
                [&](qint64 bytesReceived, qint64 bytesTotal) {
                    if (!accepted || !progress)
                        return;
                    const qint64 before = bodyStart - start;
                    qint64 total = end >= 0 ? end - start + 1 : -1;
                    if (total < 0 && bytesTotal >= 0)
                        total = before + bytesTotal;
                    progress(before + bytesReceived, total);
                },
                Qt::DirectConnection);
            QObject::connect(
                reply, &QNetworkReply::sslErrors, reply,
                [&](const QList<QSslError> &errors) {
                    for (const QSslError &error : errors) {
                        HV_TRACE("HttpTransfer::Fetch") << "TLS" << url << error.errorString();
                        tlsErrors << error.errorString();
                    }
                },
                Qt::DirectConnection);

            // A drip cannot hold the transfer: every transfer time limit it must have brought at
            // least minRate bytes a second.
            QTimer floor;
            QObject::connect(&floor, &QTimer::timeout, reply, [&] {
                if (bodyReceived - windowStart < m_settings.minRate * m_settings.transferTimeout / 1000) {
                    HV_TRACE("HttpTransfer::Fetch") << "too slow" << bodyReceived - windowStart;
                    reply->abort();
                }
                windowStart = bodyReceived;
            });
            if (m_settings.minRate > 0)
                floor.start(m_settings.transferTimeout);
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
            if (m_settings.deadline >= 0)
                deadline.start(static_cast<int>(qMax<qint64>(0, m_settings.deadline - clock.elapsed())));

            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            if (!decided && reply->error() == QNetworkReply::NoError)
                decide();
            if (accepted && reply->isOpen())
                drain();
            floor.stop();
            deadline.stop();

            const QNetworkReply::NetworkError error = reply->error();
            const QString errorString = ReplyErrorText(reply);
            m_errorName
                = error == QNetworkReply::NoError || !rejection.isEmpty() ? QByteArray() : QByteArray(NameOf(error));
            delete reply;

            if (!redirect.isEmpty()) {
                HV_TRACE("HttpTransfer::Fetch") << "redirect" << m_status << url << redirect;
                m_finalUrl = redirect;
                const QString scheme = redirect.scheme().toLower();
                if (!redirect.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
                    return Fail(Failure::Redirect,
                                QStringLiteral("Redirect to an unsupported scheme: %1")
                                    .arg(redirect.toString(QUrl::RemoveUserInfo)));
                if (url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
                    return Fail(Failure::Redirect,
                                QStringLiteral("Insecure redirect from https to http: %1")
                                    .arg(redirect.toString(QUrl::RemoveUserInfo)));
                if (visited.contains(redirect))
                    return Fail(Failure::Redirect,
                                QStringLiteral("Redirect loop at %1").arg(redirect.toString(QUrl::RemoveUserInfo)));
                if (hop + 1 > m_settings.maxRedirects)
                    return Fail(Failure::Redirect,
                                QStringLiteral("Too many redirects (more than %1) from %2")
                                    .arg(m_settings.maxRedirects)
                                    .arg(m_url.toString(QUrl::RemoveUserInfo)));
                visited.insert(redirect);
                url = redirect;
                continue;
            }

            if (!rejection.isEmpty() || rejected != Attempt::End::Failed) {
                if (rejected == Attempt::End::Failed)
                    return Fail(m_failure, rejection);
                result.end = rejected;
                result.error = rejection;
            } else if (error != QNetworkReply::NoError && bodyLength >= 0 && bodyReceived == bodyLength
                       && IsTransportError(error)) {
                // Every announced byte arrived; only the connection's end was abrupt (a TLS peer
                // that closes without close_notify, as Windows' TLS reports it).
                HV_TRACE("HttpTransfer::Fetch") << "complete" << url << bodyReceived << errorString;
                result.end = Attempt::End::Complete;
            } else if (error != QNetworkReply::NoError) {
                HV_TRACE("HttpTransfer::Fetch") << "ended" << url << held << errorString << NameOf(error);
                if (error == QNetworkReply::SslHandshakeFailedError)
                    return Fail(Failure::Tls,
                                tlsErrors.isEmpty()
                                    ? errorString
                                    : QStringLiteral("%1: %2").arg(errorString, tlsErrors.join(QStringLiteral("; "))));
                if (!IsTransportError(error)) {
                    // Another protocol failure (the server's answer could not be read).
                    return Fail(decided ? Failure::Status : Failure::Network, errorString);
                }
                result.end = Attempt::End::Early;
                result.error = errorString;
            } else if (bodyLength >= 0 && bodyReceived < bodyLength) {
                result.end = Attempt::End::Early;
                result.error
                    = QStringLiteral("Connection closed after %1 of %2 bytes").arg(bodyReceived).arg(bodyLength);
            } else {
                result.end = Attempt::End::Complete;
            }
            break;
        }

        switch (result.end) {
        case Attempt::End::Complete:
            return true;
        case Attempt::End::Failed:
            return false;
        case Attempt::End::Restart:
            if (!startAgain(result.error))
                return false;
            if (kind == Kind::Whole) {
                // A fresh start names a fresh version.
                m_validator.clear();
                m_totalSize = -1;
                end = -1;
            }
            pauseFirst = false;
            break;
        case Attempt::End::Early:
            // A connection that was bringing bytes is asked again at once; one that brought
            // nothing gets a pause, longer each time, for the network to come back.
            pauseFirst = !result.gotBytes;
            if (result.gotBytes)
                pause = m_settings.firstPause;
            break;
        }
        m_errorString = result.error;
        const bool deadlinePassed = m_settings.deadline >= 0 && clock.elapsed() >= m_settings.deadline;
        // Nothing arrived at all: the server is not there (refused, not found), asking again
        // only keeps the user waiting.
        if (attempt >= m_settings.maxAttempts || deadlinePassed || (result.end == Attempt::End::Early && !receivedAny))
            return Fail(result.end == Attempt::End::Restart && kind != Kind::Whole ? Failure::Changed
                                                                                   : Failure::Network,
                        result.error);
    }
}
