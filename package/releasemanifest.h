#pragma once

// The release manifest: what the publisher says about the release an update-info answer points
// at, signed with the release key, so that an installer can act on it without trusting the host.
// The answer keeps its "zipUrl" for installers that know nothing of the manifest, and carries
// beside it two more members:
//
//     "release":          the manifest, a JSON object written as compact text (a string member,
//                         so that the signed bytes are exactly the bytes served)
//     "releaseSignature": "HVREL1 ed25519 key=<16 hex digits> sig=<128 hex digits>"
//
// The signature is a plain Ed25519 signature over "HVREL1\n" followed by the manifest text; the
// key id is the first 8 bytes of the signer's public key, as in the package signature. The
// manifest's members:
//
//     "version"         the release's version ("1.0.26"), the one its package's signature names
//     "size"            the package's size in bytes
//     "digest"          the package's BLAKE2b-256 (ContentDigest) in 64 lower-case hex digits
//     "channel"         the channel the answer is served on ("stable")
//     "rollout"         0 to 100: the percentage of installations that take the release
//     "minimumVersion"  optional: installations below it take the release whatever the rollout
//     "rollbackTo"      optional: the release rolls installations above it back to this version,
//                       which is then also "version"
//     "expires"         the time after which the manifest is no longer believed, ISO 8601 UTC
//                       ("2027-01-17T06:00:00Z")

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

struct ReleaseManifest
{
    QString version;
    qint64 size = -1;
    QByteArray digest; // ContentDigest::Size bytes
    QString channel;
    int rollout = 100;
    QString minimumVersion;
    QString rollbackTo;
    QDateTime expires;

    // The answer's members.
    static constexpr char Member[] = "release";
    static constexpr char SignatureMember[] = "releaseSignature";
    static constexpr char DefaultChannel[] = "stable";

    enum class Verdict {
        Valid, // signed by a trusted key, well-formed and not expired
        Missing, // the answer carries no manifest (an answer of an earlier publishing tool)
        Malformed, // a manifest or signature that breaks the format, or fields out of range
        WrongKey, // signed with a key that is not trusted
        BadSignature, // the signature does not match the manifest's bytes
        Expired, // validly signed, but its expiry has passed
    };

    // The manifest's text: compact JSON, members in a fixed order.
    QByteArray Text() const;
    // The "releaseSignature" value for Text() signed with `secretKey` (64 bytes).
    QByteArray Sign(const QByteArray &secretKey) const;
    // The "releaseSignature" value for the manifest text `text` as it stands.
    static QByteArray SignText(const QByteArray &text, const QByteArray &secretKey);
    // Whether the fields are within their ranges: a valid version, a size of at least 0, a
    // digest of ContentDigest::Size bytes, a valid channel, a rollout of 0 to 100, valid optional
    // versions, a "rollbackTo" equal to "version", and an expiry.
    bool IsWellFormed() const;

    // Reads the manifest of an update-info answer (the JSON object's text) and checks it against
    // `trustedKeys` at `now`. `*manifest` receives the fields whenever they could be read, even
    // for a verdict other than Valid (for traces and tools); act on them only when Valid.
    static Verdict Read(const QByteArray &answer, const QList<QByteArray> &trustedKeys, const QDateTime &now,
                        ReleaseManifest *manifest);
    // Parses a manifest's text alone, without a signature.
    static bool Parse(const QByteArray &text, ReleaseManifest *manifest);

    // A channel name: 1 to 32 characters of lower-case letters, digits and "-", starting with a
    // letter.
    static bool IsValidChannel(const QString &channel);
    // The path of a channel's answer on the update server: UpdateInfo::Path for the default
    // channel, "/windows/update/<channel>/updateInfo" for any other.
    static QString AnswerPath(const QString &channel);

    static const char *VerdictText(Verdict verdict);
};
