// The release manifest alone: what it signs, what breaks it, and when it stops being believed.

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "package/contentdigest.h"
#include "package/packagesignature.h"
#include "package/releasemanifest.h"

namespace {

// A fixed clock handed to both Read() calls, so the expiry verdicts don't depend on the day the
// tests run.
const QDateTime Now = QDateTime(QDate(2027, 3, 1), QTime(12, 0), Qt::UTC);

// The valid manifest the other cases are derived from. The replacements in verdicts_data() search
// its text for these exact values, so changing one here means changing the patterns there.
// rollbackTo stays unset.
ReleaseManifest Sample()
{
    ReleaseManifest manifest;
    manifest.version = QStringLiteral("1.0.26");
    // Larger than 32 bits can hold (4294967295), so a size narrowed on the way would fail the
    // round trip.
    manifest.size = 123456789012;
    manifest.digest = ContentDigest::OfBytes("the package");
    manifest.channel = QStringLiteral("stable");
    manifest.rollout = 5;
    manifest.minimumVersion = QStringLiteral("1.0.20");
    manifest.expires = Now.addDays(30);
    return manifest;
}

// Builds the server's JSON answer around a manifest. The text goes in as a JSON string, not a
// nested object, so parsing gives back the very bytes that were signed.
QByteArray Answer(const QByteArray &text, const QByteArray &signature)
{
    QJsonObject object {{QStringLiteral("zipUrl"), QStringLiteral("http://h/windows/packages/p.zip")}};
    // Null, not empty, leaves the key out: QByteArray() gives an answer without the field, while
    // an empty but non-null array would insert an empty string.
    if (!text.isNull())
        object.insert(QStringLiteral("release"), QString::fromUtf8(text));
    if (!signature.isNull())
        object.insert(QStringLiteral("releaseSignature"), QString::fromLatin1(signature));
    return QJsonDocument(object).toJson();
}

} // namespace

class tst_ReleaseManifest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip();
    void verdicts_data();
    void verdicts();
    void answerPaths();

private:
    // Filled by initTestCase(), which Qt Test runs before the data functions, so verdicts_data()
    // can already sign with the secret key.
    QByteArray m_publicKey;
    QByteArray m_secretKey;
};

void tst_ReleaseManifest::initTestCase()
{
    PackageSignature::GenerateKeyPair(&m_publicKey, &m_secretKey);
}

void tst_ReleaseManifest::roundTrip()
{
    ReleaseManifest manifest = Sample();
    // A rollback must name the manifest's own version: 1.0.26 is accepted here, while 1.0.25 is
    // refused in verdicts_data().
    manifest.rollbackTo = manifest.version;
    ReleaseManifest read;
    // QCOMPARE returns from the test on failure, so the fields below are compared only after a
    // Valid verdict.
    QCOMPARE(ReleaseManifest::Read(Answer(manifest.Text(), manifest.Sign(m_secretKey)), {m_publicKey}, Now, &read),
             ReleaseManifest::Verdict::Valid);
    QCOMPARE(read.version, manifest.version);
    QCOMPARE(read.size, manifest.size);
    QCOMPARE(read.digest, manifest.digest);
    QCOMPARE(read.channel, manifest.channel);
    QCOMPARE(read.rollout, manifest.rollout);
    QCOMPARE(read.minimumVersion, manifest.minimumVersion);
    QCOMPARE(read.rollbackTo, manifest.rollbackTo);
    QCOMPARE(read.expires, manifest.expires);
    QCOMPARE(read.Text(), manifest.Text());
    // The signature names the key by its id, as the package signature does.
    QVERIFY(manifest.Sign(m_secretKey).contains("key=" + PackageSignature::KeyId(m_publicKey) + " sig="));
}

void tst_ReleaseManifest::verdicts_data()
{
    QTest::addColumn<QByteArray>("answer");
    // The verdict travels as an int, which Qt's meta-type system already knows, and verdicts()
    // casts it back.
    QTest::addColumn<int>("verdict");

    const ReleaseManifest sample = Sample();
    const QByteArray text = sample.Text();
    const QByteArray signature = sample.Sign(m_secretKey);
    const auto row = [](const char *name, const QByteArray &answer, ReleaseManifest::Verdict verdict) {
        QTest::newRow(name) << answer << static_cast<int>(verdict);
    };
    using V = ReleaseManifest::Verdict;
    row("valid", Answer(text, signature), V::Valid);
    // Neither field counts as Missing; just one of the two is Malformed, as the next two rows
    // show.
    row("an answer of today's kind", Answer(QByteArray(), QByteArray()), V::Missing);
    row("no signature", Answer(text, QByteArray()), V::Malformed);
    row("a signature alone", Answer(QByteArray(), signature), V::Malformed);

    // Any byte of the manifest changed after signing.
    QByteArray halted = text;
    halted.replace("\"rollout\":5", "\"rollout\":0");
    row("rollout changed", Answer(halted, signature), V::BadSignature);
    QByteArray older = text;
    older.replace("1.0.26", "1.0.16");
    row("version changed", Answer(older, signature), V::BadSignature);
    // The JSON means the same with a trailing blank, yet the verdict changes: the signature covers
    // bytes, not parsed values.
    row("a blank added", Answer(text + ' ', signature), V::BadSignature);
    QByteArray flipped = signature;
    // Swaps the last digit for one that surely differs: '0' becomes '1', anything else becomes
    // '0'. The line keeps its form, so the result is BadSignature and not Malformed.
    flipped[flipped.size() - 1] = flipped.at(flipped.size() - 1) == '0' ? '1' : '0';
    row("a signature digit changed", Answer(text, flipped), V::BadSignature);

    // The signature line's form.
    row("signature in upper case", Answer(text, signature.left(19) + signature.mid(19).toUpper()), V::Malformed);
    row("signature cut short", Answer(text, signature.chopped(2)), V::Malformed);
    QByteArray magic = signature;
    magic.replace("HVREL1", "HVSIG2");
    row("another magic", Answer(text, magic), V::Malformed);

    QByteArray otherPublic;
    QByteArray otherSecret;
    PackageSignature::GenerateKeyPair(&otherPublic, &otherSecret);
    // A sound signature by a key that isn't in the list given to Read() has its own verdict, apart
    // from BadSignature.
    row("another key", Answer(text, sample.Sign(otherSecret)), V::WrongKey);

    ReleaseManifest expired = sample;
    // The expiry moment itself is already too late: a manifest holds only while the clock is
    // before it. Both rows sign again after the change, so the signature can't be what fails.
    expired.expires = Now;
    row("expires now", Answer(expired.Text(), expired.Sign(m_secretKey)), V::Expired);
    expired.expires = Now.addSecs(-1);
    row("expired", Answer(expired.Text(), expired.Sign(m_secretKey)), V::Expired);

    // Validly signed fields out of range are never acted on.
    const auto signedBroken = [&](const char *name, const QByteArray &from, const QByteArray &to) {
        QByteArray broken = text;
        // Guards against a pattern that no longer matches, which would leave the text valid.
        // QVERIFY2 returns from the lambda only, so the test is marked failed, this row is dropped
        // and the later ones are still added.
        QVERIFY2(broken.contains(from), name);
        broken.replace(from, to);
        // SignText() signs the altered text as it stands, so the signature holds and the field
        // itself must cause the refusal.
        row(name, Answer(broken, ReleaseManifest::SignText(broken, m_secretKey)), V::Malformed);
    };
    signedBroken("rollout above 100", "\"rollout\":5", "\"rollout\":101");
    signedBroken("rollout negative", "\"rollout\":5", "\"rollout\":-1");
    signedBroken("rollout a fraction", "\"rollout\":5", "\"rollout\":5.5");
    signedBroken("rollout a string", "\"rollout\":5", "\"rollout\":\"5\"");
    signedBroken("version not a version", "\"version\":\"1.0.26\"", "\"version\":\"1.0-beta\"");
    // Puts two more characters in front of the digest, so its length no longer fits.
    signedBroken("digest short", "\"digest\":\"", "\"digest\":\"00");
    signedBroken("size negative", "\"size\":123456789012", "\"size\":-1");
    signedBroken("size a fraction", "\"size\":123456789012", "\"size\":1.5");
    signedBroken("channel not a name", "\"channel\":\"stable\"", "\"channel\":\"Stable\"");
    signedBroken("expiry without zone", "Z\"", "\"");
    signedBroken("rollback to another version", "\"rollout\"", "\"rollbackTo\":\"1.0.25\",\"rollout\"");
    // The text now opens with "[" but still ends with "}", so it doesn't parse as JSON at all.
    signedBroken("not an object", "{", "[");
}

void tst_ReleaseManifest::verdicts()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, verdict);
    ReleaseManifest manifest;
    const ReleaseManifest::Verdict got = ReleaseManifest::Read(answer, {m_publicKey}, Now, &manifest);
    // On failure the message names the verdict that was returned; the data row's name tells which
    // was expected.
    QVERIFY2(got == static_cast<ReleaseManifest::Verdict>(verdict), ReleaseManifest::VerdictText(got));
}

void tst_ReleaseManifest::answerPaths()
{
    // The stable channel has no path segment of its own; another channel's name becomes one, which
    // is why "/" and ".." are refused below.
    QCOMPARE(ReleaseManifest::AnswerPath(QStringLiteral("stable")), QStringLiteral("/windows/update/updateInfo"));
    QCOMPARE(ReleaseManifest::AnswerPath(QStringLiteral("beta")), QStringLiteral("/windows/update/beta/updateInfo"));
    // The last name has 34 characters, all of them allowed ones, so only its length rules it out.
    for (const char *bad : {"", "Beta", "1beta", "be/ta", "..", "beta_1", "a234567890123456789012345678901234"})
        QVERIFY2(!ReleaseManifest::IsValidChannel(QString::fromLatin1(bad)), bad);
    for (const char *good : {"stable", "beta", "canary-2"})
        QVERIFY2(ReleaseManifest::IsValidChannel(QString::fromLatin1(good)), good);
}

QTEST_APPLESS_MAIN(tst_ReleaseManifest)
#include "tst_releasemanifest.moc"
