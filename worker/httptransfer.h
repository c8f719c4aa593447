#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "worker/proxychoice.h"

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
template <typename T>
class QSet;

// How an HttpTransfer runs its requests.
struct HttpTransferSettings
{
    int transferTimeout = 30000; // ms: a request with no byte for that long ends early
    qint64 minRate = 1024; // bytes a second over each transferTimeout, or the request ends early
    int deadline = -1; // ms for the whole call (all attempts), or -1 for none
    int maxRedirects = 5; // hops per request
    int maxAttempts = 5; // requests per call, redirect hops not counted
    int firstPause = 500; // ms before an attempt after one that brought nothing, doubling
    // Bytes the resource may have (a whole body, or the total a range names), or -1 for no
    // limit. No package is larger: there is no ZIP64.
    qint64 maxBodySize = qint64(4) << 30;
    qint64 readBufferSize = 1024 * 1024; // what the HTTP client may read ahead of the sink
    ProxySettings proxy; // the proxy of every request (retries, resumes and ranges included)
};

// One HTTP resource fetched over GET as a hosting service serves it: redirects followed, the
// final status checked, and a transfer that ends early taken up again where it stopped with a
// range request, guarded by the resource's validator so that bytes of two versions are never
// joined. Every call blocks the calling thread in a local event loop until it has ended and
// hands the body to a sink as it arrives, never holding it whole.
//
// Redirects: 301, 302, 303, 307 and 308 with a Location are followed, at most maxRedirects hops
// per request; a loop, one hop too many, a 3xx without Location, a hop to a scheme other than
// http or https, or from https to http ends the call with Failure::Redirect. Each hop is traced.
// Requests that follow (resumes, later calls) start again from the address given to the
// constructor, so an expired hop (a signed CDN address) is never asked twice.
//
// Statuses: the answer that ends the chain must be 200 to 203, or 206 where a range was asked
// for; any other (204, 404, 500, a 300 or 304, a 206 nobody asked for) ends the call with
// Failure::Status without its body being read. A body whose announced length arrived whole is
// complete, however abruptly its connection ended.
//
// Resumes: a transfer that ends early (connection closed or reset before the announced length,
// the speed floor or the time limit, any transport error after a first byte arrived) is asked
// again for the bytes still missing with "Range: bytes=N-" (or "N-B") and "If-Range" (the first
// answer's strong ETag, else its Last-Modified; with neither, the transfer starts again). A 206
// must name the range asked for and the total length known so far, and carry the same
// validator. At most maxAttempts requests per call; an attempt that brought bytes before it
// ended is followed at once, one that brought none after a pause of firstPause milliseconds,
// doubling with each such attempt in a row. The last attempt's error is the call's; a first
// attempt that cannot reach the server (refused, host not found, no answer within the time
// limit) is not repeated, one whose connection the server closes or resets before the first
// byte is, as any other.
//
// Proxy: every request, redirect hops, resumes and ranges included, takes the proxy that
// settings.proxy chooses for its address (worker/proxychoice.h), and the trace names it ("proxy
// HOST:PORT" or "direct"). An https address goes through an HTTP proxy by CONNECT, its
// certificate checked as without one. A proxy that asks for credentials (407) gets those it
// accepted earlier in this process, else, in this order: on Windows, for a challenge without a
// realm (NTLM, Negotiate), the logged-on user's own (Qt's integrated authentication); the
// credentials given from outside (settings.proxy.user and password, or those the environment's
// proxy address names); then settings.proxy.ask's, asked between attempts (the attempt is made
// again with the answer, its time limits started anew), again after each refusal, until it
// declines.
// A 407 that stands ends the call with Failure::ProxyAuth and ProxyAuthenticationText().
// Credentials are never traced.
//
// TLS: the certificate must verify against the trusted roots of QSslConfiguration's default
// configuration; a failure ends the call with Failure::Tls and the reason, never a retry in
// plain HTTP.
//
// The object keeps the validator and the total length of the first answer across calls: a
// later call's answers must agree with them (If-Range is sent with it), so several ranges of
// one resource fetched by one object are of one version.
class HttpTransfer final
{
public:
    enum class Failure {
        None,
        Network, // a transport error (refused, reset, time-out, the speed floor), after the last attempt
        Tls, // the TLS handshake failed: the certificate does not verify, or no common protocol
        Redirect, // a loop, too many hops, no Location, or a hop to a refused scheme
        Status, // the final answer's status is not a success (see above)
        TooLarge, // the body is larger than maxBodySize (announced or received)
        RangeRefused, // GetRange/GetTail: the server sent the whole resource instead of the range
        Changed, // GetRange/GetTail: the resource is another version than the first answer's
        Sink, // the sink or the restart callback refused (a full disk)
        ProxyAuth, // the proxy asked for credentials (407) and none it accepts were given
    };

    // Receives `size` bytes found at `offset` of the resource (the byte's own position, for every
    // call), in order; false stops the call with Failure::Sink.
    using Sink = std::function<bool(qint64 offset, const char *data, qint64 size)>;
    // The bytes given to the sink in this call are void: they come again from the start of what
    // the call fetches (byte 0 for Get). False stops the call with Failure::Sink.
    using Restart = std::function<bool()>;
    // `received` bytes of the call's body held so far (resumed bytes included), of `total`
    // (-1 while unknown); once per progress notification of the HTTP client.
    using Progress = std::function<void(qint64 received, qint64 total)>;

    using Settings = HttpTransferSettings;

    // For `url`, the address the resource is asked at; the manager is made on the calling thread,
    // with the proxy choice of settings.proxy, and serves every call of this object (connections
    // are reused between them).
    explicit HttpTransfer(const QUrl &url, const Settings &settings = Settings());
    ~HttpTransfer();
    Q_DISABLE_COPY(HttpTransfer)

    // The whole resource, offsets from 0. When it starts again from byte 0 (the server ignores
    // the range, the resource changed, a lying Content-Range, a 416) `restart` is called first
    // and the new version's validator and length replace the old ones. True when the whole body
    // arrived (its announced length, or to the end of the connection when none was announced).
    bool Get(const Sink &sink, const Restart &restart, const Progress &progress = Progress());
    // Bytes `first` to `last` (inclusive) of the resource, one range per request; `last` may be
    // -1 for "to the end", and is taken down to the last byte when the resource is shorter. A 200 answer fails with
    // RangeRefused (or Changed when its validator is not the first answer's), as do a 416 and another total length with
    // Changed; a cut is resumed as for Get. True when the whole range arrived.
    bool GetRange(qint64 first, qint64 last, const Sink &sink, const Restart &restart,
                  const Progress &progress = Progress());
    // The last `length` bytes of the resource ("bytes=-N"; all of it when it is shorter); the
    // offsets given to the sink are the bytes' own, taken from the answer's Content-Range, and
    // TotalSize() is known afterwards. Failures as for GetRange.
    bool GetTail(qint64 length, const Sink &sink, const Restart &restart, const Progress &progress = Progress());

    // After a call that returned false: what ended it, and the text for the user's failure
    // message (the HTTP client's error text, or ours in its form).
    Failure LastFailure() const { return m_failure; }
    QString ErrorString() const { return m_errorString; }
    // The HTTP client's name for the last reply's error ("ConnectionRefusedError"), or empty
    // when the call ended for a reason of this class's own (a status, a redirect, a range).
    QByteArray ErrorName() const { return m_errorName; }
    // After a call that returned false with Failure::Network: whether its last attempt reached
    // the server (an answer began, or the server closed or reset the connection), rather than
    // not connecting at all (refused, host not found, no answer within the time limit).
    bool ReachedServer() const { return m_reachedServer; }
    // The status of the last answer (after its redirects), 0 before any.
    int Status() const { return m_status; }
    // The address the last answer came from, after its redirects.
    QUrl FinalUrl() const { return m_finalUrl; }
    // The If-Range validator in use: the strong ETag of the first answer, else its Last-Modified;
    // empty when it had neither.
    QByteArray Validator() const { return m_validator; }
    // The resource's total length, from the first answer's Content-Length or Content-Range; -1
    // while unknown.
    qint64 TotalSize() const { return m_totalSize; }
    // Body bytes received over all calls and attempts, what a restart threw away included.
    qint64 BytesReceived() const { return m_bytesReceived; }
    // Requests made over all calls, redirect hops included.
    int RequestCount() const { return m_requestCount; }
    // Forgets the proxy credentials accepted so far in this process (for tests).
    static void ForgetProxyLogins();

private:
    enum class Kind { Whole, Range, Tail };
    struct Attempt;
    struct Call;
    class Answer;

    // The loop of attempts and the waits between them.
    bool Fetch(Kind kind, qint64 first, qint64 last, const Sink &sink, const Restart &restart,
               const Progress &progress);
    // Sets the call's Range and If-Range for its next attempt.
    void PrepareAttempt(Call &call);
    // One attempt: a request, its redirects, the decision on its answer and the drain of its body.
    Attempt RunAttempt(Call &call);
    QNetworkReply *Send(const Call &call, const QUrl &url);
    // Checks a redirect's target; false (the call failed) when it is refused.
    bool FollowRedirect(const QUrl &from, const QUrl &to, int hop, QSet<QUrl> *visited);
    // What the attempt's last answer ended in.
    Attempt Outcome(const Call &call, const Answer &answer, const QUrl &url, int error, const QString &errorString,
                    Attempt result);
    // The bytes held are void: the call starts again from its first byte.
    bool StartAgain(Call &call, const QString &reason);
    void Wait(const Call &call, int pause) const;
    bool Fail(Failure failure, const QString &text);
    // A manager for the next requests, with the proxy choice and the answer to a 407.
    void NewManager();
    void AnswerProxy(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    // After an attempt that ended with the proxy's 407 for want of credentials: asks
    // settings.proxy.ask; true when it answered (the credentials are then the ones to give).
    bool AskProxy();

    QUrl m_url;
    Settings m_settings;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    Failure m_failure = Failure::None;
    QString m_errorString;
    QByteArray m_errorName;
    int m_status = 0;
    QUrl m_finalUrl;
    QByteArray m_validator;
    // Whether m_validator is an ETag (else a Last-Modified date).
    bool m_validatorIsETag = false;
    qint64 m_totalSize = -1;
    qint64 m_bytesReceived = 0;
    int m_requestCount = 0;
    bool m_reachedServer = false;
    // The 407 answers: how many challenges the request under way had, the next source of
    // credentials to try, and the proxy of the last request.
    int m_proxyChallenges = 0;
    int m_proxyStage = 0;
    bool m_askProxy = false; // the attempt under way ran out of credentials and may ask
    QNetworkProxy m_proxy;
};

// The text of a call that ended with Failure::ProxyAuth, for the proxy `proxy` ("HOST:PORT"):
// "Proxy authentication failed at HOST:PORT (407 Proxy Authentication Required)".
QString ProxyAuthenticationText(const QString &proxy);
// Whether a failure text is one of ProxyAuthenticationText's.
bool IsProxyAuthenticationText(const QString &text);
