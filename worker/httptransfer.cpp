#include "worker/httptransfer.h"

#include "worker/netdiagnostics.h"
#include "worker/trace.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QMetaEnum>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkAccessManager>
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

QString ProxyName(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1:%2").arg(proxy.hostName()).arg(proxy.port());
}

// The credentials a proxy accepted in this process, so that the next request (the package after
// the update information) is not asked again. Memory only.
struct ProxyLogin
{
    QString user;
    QString password;
};
QMutex g_loginMutex;
QHash<QString, ProxyLogin> g_logins;

const char ProxyAuthenticationSuffix[] = " (407 Proxy Authentication Required)";

} // namespace

QString ProxyAuthenticationText(const QString &proxy)
{
    return QStringLiteral("Proxy authentication failed at %1").arg(proxy) + QLatin1String(ProxyAuthenticationSuffix);
}

bool IsProxyAuthenticationText(const QString &text)
{
    return text.startsWith(QLatin1String("Proxy authentication failed at "))
        && text.endsWith(QLatin1String(ProxyAuthenticationSuffix));
}

void HttpTransfer::ForgetProxyLogins()
{
    QMutexLocker locker(&g_loginMutex);
    g_logins.clear();
}

HttpTransfer::HttpTransfer(const QUrl &url, const Settings &settings)
    : m_url(url)
    , m_settings(settings)
{
    NewManager();
}

void HttpTransfer::NewManager()
{
    m_manager.reset(new QNetworkAccessManager);
    m_manager->setProxyFactory(new ProxyChoice(m_settings.proxy));
    QObject::connect(
        m_manager.get(), &QNetworkAccessManager::proxyAuthenticationRequired, m_manager.get(),
        [this](const QNetworkProxy &proxy, QAuthenticator *authenticator) { AnswerProxy(proxy, authenticator); },
        Qt::DirectConnection);
}

void HttpTransfer::AnswerProxy(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    const QString name = ProxyName(proxy);
    const bool refused = m_proxyChallenges++ > 0;
    if (refused) {
        QMutexLocker locker(&g_loginMutex);
        g_logins.remove(name);
    } else {
        // A new request: what this proxy accepted before, else the sources from the first.
        QMutexLocker locker(&g_loginMutex);
        const auto known = g_logins.constFind(name);
        if (known != g_logins.constEnd()) {
            HV_TRACE("HttpTransfer::AnswerProxy") << name << "credentials accepted before";
            authenticator->setUser(known->user);
            authenticator->setPassword(known->password);
            return;
        }
        m_proxyStage = 0;
    }
    const auto give = [&](const QString &user, const QString &password) {
        HV_TRACE("HttpTransfer::AnswerProxy") << name << "given credentials";
        authenticator->setUser(user);
        authenticator->setPassword(password);
        QMutexLocker locker(&g_loginMutex);
        g_logins.insert(name, ProxyLogin {user, password});
    };
    for (;;) {
        switch (m_proxyStage++) {
        case 0:
#ifdef Q_OS_WIN
            // No realm: a connection-based scheme (NTLM, Negotiate), which Qt answers with the
            // logged-on user's credentials when the authenticator names no user.
            if (authenticator->realm().isEmpty()) {
                HV_TRACE("HttpTransfer::AnswerProxy") << name << "integrated";
                return;
            }
#endif
            continue;
        case 1: {
            QString user = m_settings.proxy.user;
            QString password = m_settings.proxy.password;
            if (user.isEmpty()) {
                // Those of the environment's proxy address (http://USER:PASSWORD@HOST:PORT).
                user = m_proxy.user();
                password = m_proxy.password();
            }
            if (user.isEmpty())
                continue;
            return give(user, password);
        }
        default:
            // Left empty: the request ends with the proxy's 407. The user is asked after it, when
            // no request is under way: no time limit of the HTTP client runs while the question
            // waits for an answer.
            HV_TRACE("HttpTransfer::AnswerProxy") << name << "no credentials";
            m_askProxy = static_cast<bool>(m_settings.proxy.ask);
            --m_proxyStage;
            return;
        }
    }
}

bool HttpTransfer::AskProxy()
{
    const QString name = ProxyName(m_proxy);
    QString user = m_settings.proxy.user;
    QString password;
    if (!m_settings.proxy.ask(name, &user, &password)) {
        HV_TRACE("HttpTransfer::AskProxy") << name << "declined";
        return false;
    }
    HV_TRACE("HttpTransfer::AskProxy") << name << "answered";
    QMutexLocker locker(&g_loginMutex);
    g_logins.insert(name, ProxyLogin {user, password});
    return true;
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
    // The server was there: an answer began, or the server closed or reset the connection.
    bool connected = false;
};

// One call: what it asks for, what it holds so far, and where its bytes go.
struct HttpTransfer::Call
{
    Call(Kind what, const Sink &to, const Restart &onRestart, const Progress &onProgress)
        : kind(what)
        , sink(to)
        , restart(onRestart)
        , progress(onProgress)
    { }

    Kind kind;
    const Sink &sink;
    const Restart &restart;
    const Progress &progress;
    QElapsedTimer clock;
    // The call fetches bytes [start, end] of the resource; -1 while unknown (a tail before its
    // answer, the end of a resource of unknown length).
    qint64 tailLength = -1;
    qint64 start = -1;
    qint64 end = -1;
    qint64 held = 0; // bytes handed to the sink, from start
    bool receivedAny = false;
    // The Range and If-Range headers of the attempt under way (empty: none).
    QByteArray range;
    QByteArray ifRange;
};

// One answer of one request (one hop of an attempt): the decision when its headers arrive, and
// the drain of its body into the call's sink.
class HttpTransfer::Answer final
{
public:
    Answer(HttpTransfer *transfer, Call *call, Attempt *result, const QUrl &url, QNetworkReply *reply)
        : m_transfer(transfer)
        , m_call(call)
        , m_result(result)
        , m_url(url)
        , m_reply(reply)
    { }
    Q_DISABLE_COPY(Answer)

    // Runs the request to its end: decided, drained, limited by the speed floor and the deadline.
    void Run();

    bool decided = false;
    bool accepted = false;
    QUrl redirect;
    qint64 bodyStart = 0; // the resource offset of the answer's first body byte
    qint64 bodyLength = -1; // the answer's announced body length
    qint64 bodyReceived = 0;
    Attempt::End rejected = Attempt::End::Failed;
    QString rejection;
    QStringList tlsErrors; // why the server's certificate does not verify

private:
    void Reject(Attempt::End how, const QString &text);
    void Decide();
    // Checks a 206 against the range asked for and the version held; false when rejected.
    bool TakePart(const QByteArray &validator, bool sameVersion, bool eTag);
    void Drain();
    void Report(qint64 bytesReceived, qint64 bytesTotal);

    HttpTransfer *m_transfer;
    Call *m_call;
    Attempt *m_result;
    QUrl m_url;
    QNetworkReply *m_reply;
    qint64 m_windowStart = 0;
};

void HttpTransfer::Answer::Reject(Attempt::End how, const QString &text)
{
    rejected = how;
    rejection = text;
    if (how == Attempt::End::Failed && m_transfer->m_failure == Failure::None)
        m_transfer->m_failure = Failure::Status;
    m_reply->abort();
}

void HttpTransfer::Answer::Decide()
{
    if (decided)
        return;
    decided = true;
    HttpTransfer &t = *m_transfer;
    Call &call = *m_call;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    t.m_status = status;
    t.m_finalUrl = m_url;
    if (IsRedirect(status)) {
        const QByteArray location = m_reply->rawHeader("Location").trimmed();
        if (location.isEmpty()) {
            t.m_failure = Failure::Redirect;
            return Reject(Attempt::End::Failed,
                          QStringLiteral("Redirect without Location from %1 (%2)")
                              .arg(m_url.toString(QUrl::RemoveUserInfo))
                              .arg(status));
        }
        redirect = m_url.resolved(QUrl::fromEncoded(location, QUrl::TolerantMode));
        return Reject(Attempt::End::Complete, QString());
    }
    bool lengthKnown = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthKnown);
    if (lengthKnown)
        bodyLength = length;
    const bool eTag = !ValidatorOf(m_reply, true).isEmpty();
    const QByteArray validator = t.m_validator.isEmpty() ? QByteArray() : ValidatorOf(m_reply, t.m_validatorIsETag);
    const bool sameVersion = validator.isEmpty() || validator == t.m_validator;

    if (IsWholeBody(status)) {
        if (call.kind != Kind::Whole) {
            t.m_failure = sameVersion ? Failure::RangeRefused : Failure::Changed;
            // The whole answer's length is the resource's all the same.
            if (sameVersion && t.m_totalSize < 0)
                t.m_totalSize = bodyLength;
            return Reject(Attempt::End::Failed,
                          QStringLiteral("%1 answered %2 to the range request %3")
                              .arg(m_url.toString(QUrl::RemoveUserInfo))
                              .arg(status)
                              .arg(QString::fromLatin1(call.range)));
        }
        // The server ignores ranges or the resource changed: this is all of it again.
        if (call.held > 0 && !t.StartAgain(call, QStringLiteral("%1 to a range request").arg(status)))
            return Reject(Attempt::End::Failed, t.m_errorString);
        // A fresh start from byte 0: this answer's version is the one.
        t.m_validatorIsETag = eTag;
        t.m_validator = ValidatorOf(m_reply, eTag);
        t.m_totalSize = bodyLength;
        call.start = 0;
        call.end = bodyLength >= 0 ? bodyLength - 1 : -1;
        bodyStart = 0;
    } else if (status == 206 && !call.range.isEmpty()) {
        if (!TakePart(validator, sameVersion, eTag))
            return;
    } else if (status == 416 && !call.range.isEmpty()) {
        const QString text = StatusText(m_url, status, reason);
        if (call.kind != Kind::Whole) {
            t.m_failure = Failure::Changed;
            return Reject(Attempt::End::Failed, text);
        }
        return Reject(Attempt::End::Restart, text);
    } else if (status == 407 && t.m_proxy.type() != QNetworkProxy::NoProxy) {
        // The proxy's own answer: no credentials it accepts (AnswerProxy has run out of them).
        t.m_failure = Failure::ProxyAuth;
        return Reject(Attempt::End::Failed, ProxyAuthenticationText(ProxyName(t.m_proxy)));
    } else {
        t.m_failure = Failure::Status;
        return Reject(Attempt::End::Failed, StatusText(m_url, status, reason));
    }
    // What the answer announced: its body, and for a whole resource the resource's length.
    const qint64 announced = call.kind == Kind::Whole ? qMax(bodyLength, t.m_totalSize) : bodyLength;
    if (t.m_settings.maxBodySize >= 0 && announced > t.m_settings.maxBodySize) {
        t.m_failure = Failure::TooLarge;
        return Reject(
            Attempt::End::Failed,
            QStringLiteral("The answer of %1 bytes is larger than %2").arg(announced).arg(t.m_settings.maxBodySize));
    }
    accepted = true;
}

bool HttpTransfer::Answer::TakePart(const QByteArray &validator, bool sameVersion, bool eTag)
{
    HttpTransfer &t = *m_transfer;
    Call &call = *m_call;
    const ContentRange answer = ParseContentRange(m_reply->rawHeader("Content-Range"));
    const qint64 knownTotal = t.m_totalSize >= 0 ? t.m_totalSize : answer.total;
    if (!sameVersion || (answer.valid && t.m_totalSize >= 0 && answer.total >= 0 && answer.total != t.m_totalSize)) {
        const QString text = QStringLiteral("%1 changed: validator %2, Content-Range %3")
                                 .arg(m_url.toString(QUrl::RemoveUserInfo), QString::fromLatin1(validator),
                                      QString::fromLatin1(m_reply->rawHeader("Content-Range")));
        if (call.kind != Kind::Whole) {
            t.m_failure = Failure::Changed;
            Reject(Attempt::End::Failed, text);
        } else {
            Reject(Attempt::End::Restart, text);
        }
        return false;
    }
    qint64 wantFirst = call.start + call.held;
    qint64 wantLast = call.end;
    if (call.kind == Kind::Tail && call.start < 0) {
        // The tail's place is learned from its answer.
        wantFirst = answer.total >= 0 ? qMax<qint64>(0, answer.total - call.tailLength) : answer.first;
        wantLast = answer.total >= 0 ? answer.total - 1 : answer.last;
    }
    if (wantLast < 0 || (knownTotal >= 0 && wantLast >= knownTotal))
        wantLast = knownTotal >= 0 ? knownTotal - 1 : answer.last;
    if (!answer.valid || answer.first != wantFirst || answer.last != wantLast
        || (bodyLength >= 0 && bodyLength != answer.last - answer.first + 1)) {
        Reject(Attempt::End::Restart,
               QStringLiteral("Content-Range %1 for the range %2")
                   .arg(QString::fromLatin1(m_reply->rawHeader("Content-Range")), QString::fromLatin1(call.range)));
        return false;
    }
    if (t.m_validator.isEmpty()) {
        t.m_validatorIsETag = eTag;
        t.m_validator = ValidatorOf(m_reply, eTag);
    }
    if (t.m_totalSize < 0)
        t.m_totalSize = answer.total;
    if (call.start < 0)
        call.start = answer.first;
    call.end = answer.last;
    bodyStart = answer.first;
    bodyLength = answer.last - answer.first + 1;
    return true;
}

// Each piece goes to the sink as it arrives, so memory stays flat whatever the size.
void HttpTransfer::Answer::Drain()
{
    HttpTransfer &t = *m_transfer;
    Call &call = *m_call;
    if (!decided)
        Decide();
    while (accepted && !m_reply->atEnd()) {
        const QByteArray piece = m_reply->readAll();
        if (piece.isEmpty())
            break;
        qint64 size = piece.size();
        const qint64 offset = bodyStart + bodyReceived;
        if (bodyLength >= 0 && bodyReceived + size > bodyLength) {
            accepted = false;
            return Reject(Attempt::End::Restart, QStringLiteral("More bytes than announced"));
        }
        // A whole resource counts from its first byte, resumed or not.
        const qint64 before = call.kind == Kind::Whole ? bodyStart : 0;
        if (t.m_settings.maxBodySize >= 0 && before + bodyReceived + size > t.m_settings.maxBodySize) {
            accepted = false;
            t.m_failure = Failure::TooLarge;
            return Reject(Attempt::End::Failed,
                          QStringLiteral("The answer is larger than %1 bytes").arg(t.m_settings.maxBodySize));
        }
        bodyReceived += size;
        t.m_bytesReceived += size;
        call.held = bodyStart + bodyReceived - call.start;
        m_result->gotBytes = true;
        call.receivedAny = true;
        if (!call.sink(offset, piece.constData(), size)) {
            accepted = false;
            t.m_failure = Failure::Sink;
            return Reject(Attempt::End::Failed, QStringLiteral("The received bytes could not be stored"));
        }
    }
}

void HttpTransfer::Answer::Report(qint64 bytesReceived, qint64 bytesTotal)
{
    const Call &call = *m_call;
    if (!accepted || !call.progress)
        return;
    const qint64 before = bodyStart - call.start;
    qint64 total = call.end >= 0 ? call.end - call.start + 1 : -1;
    if (total < 0 && bytesTotal >= 0)
        total = before + bytesTotal;
    call.progress(before + bytesReceived, total);
}

void HttpTransfer::Answer::Run()
{
    const Settings &settings = m_transfer->m_settings;
    QObject::connect(
        m_reply, &QNetworkReply::metaDataChanged, m_reply, [this] { Decide(); }, Qt::DirectConnection);
    QObject::connect(
        m_reply, &QIODevice::readyRead, m_reply, [this] { Drain(); }, Qt::DirectConnection);
    QObject::connect(
        m_reply, &QNetworkReply::downloadProgress, m_reply,
        [this](qint64 bytesReceived, qint64 bytesTotal) { Report(bytesReceived, bytesTotal); }, Qt::DirectConnection);
    QObject::connect(
        m_reply, &QNetworkReply::sslErrors, m_reply,
        [this](const QList<QSslError> &errors) {
            for (const QSslError &error : errors) {
                HV_TRACE("HttpTransfer::Fetch") << "TLS" << m_url << error.errorString();
                tlsErrors << error.errorString();
            }
        },
        Qt::DirectConnection);

    // A drip cannot hold the transfer: every transfer time limit it must have brought at
    // least minRate bytes a second.
    QTimer floor;
    QObject::connect(&floor, &QTimer::timeout, m_reply, [&] {
        if (bodyReceived - m_windowStart < settings.minRate * settings.transferTimeout / 1000) {
            HV_TRACE("HttpTransfer::Fetch") << "too slow" << bodyReceived - m_windowStart;
            m_reply->abort();
        }
        m_windowStart = bodyReceived;
    });
    if (settings.minRate > 0)
        floor.start(settings.transferTimeout);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, m_reply, &QNetworkReply::abort);
    if (settings.deadline >= 0)
        deadline.start(static_cast<int>(qMax<qint64>(0, settings.deadline - m_call->clock.elapsed())));

    QEventLoop loop;
    QObject::connect(m_reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!m_reply->isFinished())
        loop.exec();
    if (!decided && m_reply->error() == QNetworkReply::NoError)
        Decide();
    if (accepted && m_reply->isOpen())
        Drain();
    floor.stop();
    deadline.stop();
}

bool HttpTransfer::StartAgain(Call &call, const QString &reason)
{
    HV_TRACE("HttpTransfer::Fetch") << "restart" << call.held << reason;
    call.held = 0;
    if (call.restart && !call.restart())
        return Fail(Failure::Sink, QStringLiteral("The received bytes could not be discarded"));
    return true;
}

QNetworkReply *HttpTransfer::Send(const Call &call, const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The bytes as the server stores them: never inflated on the way, and ranges count them.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent());
    if (!call.range.isEmpty())
        request.setRawHeader("Range", call.range);
    if (!call.ifRange.isEmpty())
        request.setRawHeader("If-Range", call.ifRange);
    request.setTransferTimeout(m_settings.transferTimeout);
    ++m_requestCount;
    m_proxyChallenges = 0;
    m_proxy = ChooseProxy(m_settings.proxy, url);
    HV_TRACE("HttpTransfer::Send") << url << call.range.constData() << DescribeProxy(m_proxy);
    QNetworkReply *reply = m_manager->get(request);
    reply->setReadBufferSize(m_settings.readBufferSize);
    return reply;
}

bool HttpTransfer::FollowRedirect(const QUrl &from, const QUrl &to, int hop, QSet<QUrl> *visited)
{
    HV_TRACE("HttpTransfer::Fetch") << "redirect" << m_status << from << to;
    m_finalUrl = to;
    const QString scheme = to.scheme().toLower();
    if (!to.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return Fail(Failure::Redirect,
                    QStringLiteral("Redirect to an unsupported scheme: %1").arg(to.toString(QUrl::RemoveUserInfo)));
    if (from.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return Fail(Failure::Redirect,
                    QStringLiteral("Insecure redirect from https to http: %1").arg(to.toString(QUrl::RemoveUserInfo)));
    if (visited->contains(to))
        return Fail(Failure::Redirect, QStringLiteral("Redirect loop at %1").arg(to.toString(QUrl::RemoveUserInfo)));
    if (hop + 1 > m_settings.maxRedirects)
        return Fail(Failure::Redirect,
                    QStringLiteral("Too many redirects (more than %1) from %2")
                        .arg(m_settings.maxRedirects)
                        .arg(m_url.toString(QUrl::RemoveUserInfo)));
    visited->insert(to);
    return true;
}

HttpTransfer::Attempt HttpTransfer::RunAttempt(Call &call)
{
    Attempt result;
    QUrl url = m_url;
    QSet<QUrl> visited {url};
    for (int hop = 0;; ++hop) {
        QNetworkReply *reply = Send(call, url);
        Answer answer(this, &call, &result, url, reply);
        answer.Run();

        const QNetworkReply::NetworkError error = reply->error();
        const QString errorString = ReplyErrorText(reply);
        m_errorName
            = error == QNetworkReply::NoError || !answer.rejection.isEmpty() ? QByteArray() : QByteArray(NameOf(error));
        delete reply;

        if (!answer.redirect.isEmpty()) {
            if (!FollowRedirect(url, answer.redirect, hop, &visited))
                return result; // Failed
            url = answer.redirect;
            continue;
        }
        return Outcome(call, answer, url, error, errorString, result);
    }
}

HttpTransfer::Attempt HttpTransfer::Outcome(const Call &call, const Answer &answer, const QUrl &url, int errorCode,
                                            const QString &errorString, Attempt result)
{
    const auto error = static_cast<QNetworkReply::NetworkError>(errorCode);
    result.connected = answer.decided || error == QNetworkReply::RemoteHostClosedError;
    if (!answer.rejection.isEmpty() || answer.rejected != Attempt::End::Failed) {
        if (answer.rejected == Attempt::End::Failed)
            Fail(m_failure, answer.rejection);
        result.end = answer.rejected;
        result.error = answer.rejection;
    } else if (error != QNetworkReply::NoError && answer.bodyLength >= 0 && answer.bodyReceived == answer.bodyLength
               && IsTransportError(error)) {
        // Every announced byte arrived; only the connection's end was abrupt (a TLS peer that
        // closes without close_notify, as Windows' TLS reports it).
        HV_TRACE("HttpTransfer::Fetch") << "complete" << url << answer.bodyReceived << errorString;
        result.end = Attempt::End::Complete;
    } else if (error != QNetworkReply::NoError) {
        HV_TRACE("HttpTransfer::Fetch") << "ended" << url << call.held << errorString << NameOf(error);
        if (error == QNetworkReply::ProxyAuthenticationRequiredError) {
            Fail(Failure::ProxyAuth, ProxyAuthenticationText(ProxyName(m_proxy)));
            result.end = Attempt::End::Failed;
        } else if (error == QNetworkReply::SslHandshakeFailedError) {
            Fail(Failure::Tls,
                 answer.tlsErrors.isEmpty()
                     ? errorString
                     : QStringLiteral("%1: %2").arg(errorString, answer.tlsErrors.join(QStringLiteral("; "))));
            result.end = Attempt::End::Failed;
        } else if (!IsTransportError(error)) {
            // Another protocol failure (the server's answer could not be read).
            Fail(answer.decided ? Failure::Status : Failure::Network, errorString);
            result.end = Attempt::End::Failed;
        } else {
            result.end = Attempt::End::Early;
            result.error = errorString;
        }
    } else if (answer.bodyLength >= 0 && answer.bodyReceived < answer.bodyLength) {
        result.end = Attempt::End::Early;
        result.error
            = QStringLiteral("Connection closed after %1 of %2 bytes").arg(answer.bodyReceived).arg(answer.bodyLength);
    } else {
        result.end = Attempt::End::Complete;
    }
    return result;
}

void HttpTransfer::PrepareAttempt(Call &call)
{
    call.range.clear();
    if (call.kind == Kind::Tail && call.start < 0)
        call.range = "bytes=-" + QByteArray::number(call.tailLength);
    else if (call.kind != Kind::Whole || call.held > 0)
        call.range = "bytes=" + QByteArray::number(call.start + call.held) + '-'
            + (call.end >= 0 ? QByteArray::number(call.end) : "");
    call.ifRange = call.range.isEmpty() ? QByteArray() : m_validator;
}

bool HttpTransfer::Fetch(Kind kind, qint64 first, qint64 last, const Sink &sink, const Restart &restart,
                         const Progress &progress)
{
    m_failure = Failure::None;
    m_errorString.clear();
    m_errorName.clear();
    m_reachedServer = false;
    Call call(kind, sink, restart, progress);
    call.clock.start();
    call.tailLength = kind == Kind::Tail ? first : -1;
    call.start = kind == Kind::Range ? first : kind == Kind::Whole ? 0 : -1;
    call.end = kind == Kind::Range ? last : -1;
    if (kind == Kind::Whole && m_totalSize > 0)
        call.end = m_totalSize - 1;
    int pause = m_settings.firstPause;
    bool pauseFirst = false;

    for (int attempt = 1;; ++attempt) {
        if (pauseFirst) {
            Wait(call, pause);
            pause *= 2;
        }
        if (m_settings.deadline >= 0 && call.clock.elapsed() >= m_settings.deadline && attempt > 1)
            return Fail(Failure::Network,
                        m_errorString.isEmpty() ? QStringLiteral("Operation canceled") : m_errorString);

        // After an early end, a manager of its own: the HTTP client would otherwise take the
        // broken connection's place for the next request, find it closed and send the request
        // again on its own, and the server would answer twice.
        if (attempt > 1)
            NewManager();
        // A whole resource without a validator cannot be joined safely: it comes again from 0.
        if (kind == Kind::Whole && call.held > 0 && m_validator.isEmpty()
            && !StartAgain(call, QStringLiteral("no validator")))
            return false;
        PrepareAttempt(call);
        if (call.held > 0)
            HV_TRACE("HttpTransfer::Fetch")
                << "resume" << attempt << call.start + call.held << call.range << call.ifRange;

        m_askProxy = false;
        const Attempt result = RunAttempt(call);
        m_reachedServer = result.connected;
        switch (result.end) {
        case Attempt::End::Complete:
            return true;
        case Attempt::End::Failed:
            if (m_failure == Failure::ProxyAuth && m_askProxy && AskProxy()) {
                // The same attempt again with the user's answer; its time starts now.
                call.clock.restart();
                m_failure = Failure::None;
                m_errorString.clear();
                --attempt;
                NewManager();
                continue;
            }
            return false;
        case Attempt::End::Restart:
            if (!StartAgain(call, result.error))
                return false;
            if (kind == Kind::Whole) {
                // A fresh start names a fresh version.
                m_validator.clear();
                m_totalSize = -1;
                call.end = -1;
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
        const bool deadlinePassed = m_settings.deadline >= 0 && call.clock.elapsed() >= m_settings.deadline;
        // Nothing arrived at all and nobody answered: the server is not there (refused, not
        // found), asking again only keeps the user waiting. A server that closed or reset the
        // connection is there: it is asked again like one that cut a body.
        if (attempt >= m_settings.maxAttempts || deadlinePassed
            || (result.end == Attempt::End::Early && !call.receivedAny && !result.connected))
            return Fail(result.end == Attempt::End::Restart && kind != Kind::Whole ? Failure::Changed
                                                                                   : Failure::Network,
                        result.error);
    }
}

void HttpTransfer::Wait(const Call &call, int pause) const
{
    int wait = pause;
    if (m_settings.deadline >= 0)
        wait = static_cast<int>(qMax<qint64>(0, qMin<qint64>(wait, m_settings.deadline - call.clock.elapsed())));
    QThread::msleep(static_cast<unsigned long>(wait));
}
