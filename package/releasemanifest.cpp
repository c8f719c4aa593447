/*
 * Builds, signs and checks the signed JSON statement that accompanies an update answer. On the
 * publishing side the fields become compact JSON text, which is prefixed, signed and returned as a
 * one-line signature. On the reading side Read takes text and signature line out of the answer,
 * parses the fields, picks the trusted key by its id and verifies the signature over the received
 * text. Parsing comes before verification, so the output fields may be filled although nothing
 * vouches for them; only the verdict Valid does.
 */
#include "package/releasemanifest.h"

#include <sodium.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "package/contentdigest.h"
#include "package/packagesignature.h"
#include "package/updateinfo.h"

namespace {

// Signatures over the manifest cannot be mistaken for any other signature made with the key.
const char SignedPrefix[] = "HVREL1\n";
const char SignatureMagic[] = "HVREL1 ed25519 key=";
const char SignatureKeyEnd[] = " sig=";
// 19 for the magic, 16 for the key id, 5 for " sig=" and 128 for the signature: 168 characters.
// The two literal lengths must follow any change to the strings above.
constexpr int SignatureTextSize = 19 + 2 * PackageSignature::KeyIdSize + 5 + 2 * PackageSignature::SignatureSize;

const char ExpiresFormat[] = "yyyy-MM-ddTHH:mm:ssZ";

// Signing and verifying both build their message here, so the two cannot drift apart. Changing the
// prefix invalidates every signature already published.
QByteArray SignedBytes(const QByteArray &text)
{
    return QByteArray(SignedPrefix) + text;
}

bool IsLowerHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

QByteArray ReleaseManifest::Text() const
{
    // QJsonObject keeps its members sorted, which fixes the order.
    QJsonObject object {{QStringLiteral("version"), version},
                        {QStringLiteral("size"), static_cast<double>(size)},
                        {QStringLiteral("digest"), QString::fromLatin1(digest.toHex())},
                        {QStringLiteral("channel"), channel},
                        {QStringLiteral("rollout"), rollout},
                        {QStringLiteral("expires"), expires.toUTC().toString(QLatin1String(ExpiresFormat))}};
    // Optional members are left out when empty, and Parse reads an absent member back as an empty
    // string, so both forms mean the same.
    if (!minimumVersion.isEmpty())
        object.insert(QStringLiteral("minimumVersion"), minimumVersion);
    if (!rollbackTo.isEmpty())
        object.insert(QStringLiteral("rollbackTo"), rollbackTo);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray ReleaseManifest::Sign(const QByteArray &secretKey) const
{
    // The fields are signed as they stand: a manifest that fails IsWellFormed still gets a
    // signature, but Read answers it with Malformed.
    return SignText(Text(), secretKey);
}

QByteArray ReleaseManifest::SignText(const QByteArray &text, const QByteArray &secretKey)
{
    // sodium_init returns 1 when it has already run, so only a negative result is a failure. An
    // empty array tells the caller that nothing was signed.
    if (sodium_init() < 0 || secretKey.size() != PackageSignature::SecretKeySize)
        return QByteArray();
    const QByteArray message = SignedBytes(text);
    QByteArray signature(PackageSignature::SignatureSize, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));
    // The key id is derived from the secret key itself, so it always names the key that made the
    // signature.
    return QByteArray(SignatureMagic) + PackageSignature::KeyId(PackageSignature::PublicKeyOf(secretKey))
        + SignatureKeyEnd + signature.toHex();
}

bool ReleaseManifest::IsWellFormed() const
{
    // "rollbackTo" needs no version check of its own, since it must equal "version", which has
    // already passed one.
    return PackageSignature::IsValidVersion(version) && size >= 0 && digest.size() == ContentDigest::Size
        && IsValidChannel(channel) && rollout >= 0 && rollout <= 100
        && (minimumVersion.isEmpty() || PackageSignature::IsValidVersion(minimumVersion))
        && (rollbackTo.isEmpty() || rollbackTo == version) && expires.isValid();
}

bool ReleaseManifest::Parse(const QByteArray &text, ReleaseManifest *manifest)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    // Fields start from their defaults, so a missing or unusable size stays -1 and a bad digest
    // stays empty; IsWellFormed then refuses both.
    ReleaseManifest read;
    read.version = object.value(QLatin1String("version")).toString();
    const QJsonValue size = object.value(QLatin1String("size"));
    // Whole numbers only: a size that a double cannot hold exactly is no package of ours.
    if (size.isDouble() && size.toDouble() >= 0 && size.toDouble() < 9007199254740992.0
        && size.toDouble() == static_cast<double>(static_cast<qint64>(size.toDouble())))
        read.size = static_cast<qint64>(size.toDouble());
    const QByteArray digestHex = object.value(QLatin1String("digest")).toString().toLatin1();
    if (digestHex.size() == 2 * ContentDigest::Size && IsLowerHex(digestHex))
        read.digest = QByteArray::fromHex(digestHex);
    read.channel = object.value(QLatin1String("channel")).toString();
    const QJsonValue rollout = object.value(QLatin1String("rollout"));
    // A missing, non-numeric or fractional rollout becomes -1, not the struct's default of 100.
    // For 50.5, toInt(-1) gives -1, the comparison fails and the manifest is refused.
    read.rollout = rollout.isDouble() && rollout.toDouble() == rollout.toInt(-1) ? rollout.toInt() : -1;
    read.minimumVersion = object.value(QLatin1String("minimumVersion")).toString();
    read.rollbackTo = object.value(QLatin1String("rollbackTo")).toString();
    const QString expires = object.value(QLatin1String("expires")).toString();
    // The "Z" in the format is a literal letter and sets no time zone, so the result is first
    // taken as local time. Setting the spec to UTC keeps the clock digits and fixes their meaning;
    // without it the expiry would shift with the machine's zone.
    read.expires = QDateTime::fromString(expires, QLatin1String(ExpiresFormat));
    read.expires.setTimeSpec(Qt::UTC);
    if (!expires.endsWith(QLatin1Char('Z')))
        read.expires = QDateTime();
    *manifest = read;
    return manifest->IsWellFormed();
}

ReleaseManifest::Verdict ReleaseManifest::Read(const QByteArray &answer, const QList<QByteArray> &trustedKeys,
                                               const QDateTime &now, ReleaseManifest *manifest)
{
    const QJsonObject object = QJsonDocument::fromJson(answer).object();
    const QJsonValue textValue = object.value(QLatin1String(Member));
    const QJsonValue signatureValue = object.value(QLatin1String(SignatureMember));
    // An answer that is not a JSON object gives an empty object and so also ends here as Missing.
    // One member without the other is Malformed.
    if (textValue.isUndefined() && signatureValue.isUndefined())
        return Verdict::Missing;
    if (!textValue.isString() || !signatureValue.isString())
        return Verdict::Malformed;
    // The signature is checked over this received text, not over a fresh Text(), so unknown
    // members and other spacing or order do not break it.
    const QByteArray text = textValue.toString().toUtf8();
    const QByteArray signatureText = signatureValue.toString().toLatin1();
    // The result is kept until the signature has been checked, so badly formed fields under a
    // wrong signature give BadSignature, not Malformed.
    const bool wellFormed = Parse(text, manifest);

    // The signature line: magic, key id, " sig=", signature, nothing else.
    const int magicSize = static_cast<int>(sizeof SignatureMagic) - 1;
    const int idSize = 2 * PackageSignature::KeyIdSize;
    // The arrays' sizeof counts the terminating null, hence the -1. The signature digits start at
    // 19 + 16 + 5 = 40.
    const int sigAt = magicSize + idSize + static_cast<int>(sizeof SignatureKeyEnd) - 1;
    if (signatureText.size() != SignatureTextSize || !signatureText.startsWith(SignatureMagic)
        || signatureText.mid(magicSize + idSize, sigAt - magicSize - idSize) != SignatureKeyEnd
        || !IsLowerHex(signatureText.mid(magicSize, idSize)) || !IsLowerHex(signatureText.mid(sigAt)))
        return Verdict::Malformed;
    const QByteArray keyId = signatureText.mid(magicSize, idSize);
    const QByteArray signature = QByteArray::fromHex(signatureText.mid(sigAt));

    const QByteArray *key = nullptr;
    // The id only selects a key, and the first match is the one tried. The pointer refers into
    // `trustedKeys`, whose entries must be full 32-byte public keys.
    for (const QByteArray &trusted : trustedKeys) {
        if (PackageSignature::KeyId(trusted) == keyId) {
            key = &trusted;
            break;
        }
    }
    if (!key)
        return Verdict::WrongKey;
    const QByteArray message = SignedBytes(text);
    if (sodium_init() < 0
        || crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(message.constData()),
                                       static_cast<unsigned long long>(message.size()),
                                       reinterpret_cast<const unsigned char *>(key->constData()))
            != 0)
        return Verdict::BadSignature;
    // Signed, but with fields that break the format: a publishing tool's fault, never acted on.
    if (!wellFormed)
        return Verdict::Malformed;
    // A manifest whose expiry equals `now` already counts as expired.
    if (manifest->expires <= now.toUTC())
        return Verdict::Expired;
    return Verdict::Valid;
}

bool ReleaseManifest::IsValidChannel(const QString &channel)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z][a-z0-9-]{0,31}$"));
    return pattern.match(channel).hasMatch();
}

QString ReleaseManifest::AnswerPath(const QString &channel)
{
    // An empty name means the default channel; "beta" gives "/windows/update/beta/updateInfo".
    if (channel.isEmpty() || channel == QLatin1String(DefaultChannel))
        return QLatin1String(UpdateInfo::Path);
    return QStringLiteral("/windows/update/%1/updateInfo").arg(channel);
}

const char *ReleaseManifest::VerdictText(Verdict verdict)
{
    // Without a default case, compilers can warn when a new verdict has no text here.
    switch (verdict) {
    case Verdict::Valid:
        return "valid";
    case Verdict::Missing:
        return "no release manifest";
    case Verdict::Malformed:
        return "malformed release manifest";
    case Verdict::WrongKey:
        return "release manifest signed with an untrusted key";
    case Verdict::BadSignature:
        return "release manifest signature does not match";
    case Verdict::Expired:
        return "release manifest expired";
    }
    return "unknown";
}
