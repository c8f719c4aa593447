// HttpTransfer alone against httpfixture.py on 127.0.0.1: redirects, final statuses, resumed
// and restarted transfers, ranges and tails of one version.

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "testfiles.h"
#include "worker/httptransfer.h"
#include "workertestsupport.h"

namespace {

// What a call handed to its sink and callbacks, checked as it goes: every piece must follow the
// one before it (or start the call's range again after a restart).
struct Received
{
    // Holds the current run alone: a restart empties it, so the tests compare what the last run
    // delivered and not the thrown away pieces.
    QByteArray bytes;
    qint64 firstOffset = -1; // the offset the bytes start at
    // Counts the calls of the restart callback; nothing resets it, so a test sees restarts that
    // later succeeded as well.
    int restarts = 0;
    // Pairs of received and total in the order of the calls. A restart leaves them in place, which
    // lets resumesOrRestarts count the steps back.
    QList<QPair<qint64, qint64>> progress;
    // The first gap or overlap found, empty when the pieces joined up. Later ones are dropped,
    // since they mostly follow from the first.
    QString fault;

    // The lambda captures this, so the Received object must stay where it is until the transfer
    // call has returned. The same holds for the two callbacks below.
    HttpTransfer::Sink sink()
    {
        return [this](qint64 offset, const char *data, qint64 size) {
            // The first piece sets the base instead of being checked against one: 0 for a whole
            // file, 199000 for the last 1000 of 200000 bytes. The tests check this base on their
            // own.
            if (firstOffset < 0)
                firstOffset = offset;
            // The offset due next is the base plus the bytes held: with base 1000 and 2000 bytes
            // held it is 3000. The check has to come before the append, which would count the new
            // piece too.
            if (offset != firstOffset + bytes.size() && fault.isEmpty())
                fault = QStringLiteral("piece at %1, expected %2").arg(offset).arg(firstOffset + bytes.size());
            bytes.append(data, static_cast<int>(size));
            return true;
        };
    }
    HttpTransfer::Restart restart()
    {
        return [this] {
            bytes.clear();
            // Back to the "nothing yet" value, so the next piece sets the base anew. A run that
            // starts again at a wrong place is therefore no fault here, but shows when a test
            // compares firstOffset.
            firstOffset = -1;
            ++restarts;
            return true;
        };
    }
    HttpTransfer::Progress onProgress()
    {
        return [this](qint64 received, qint64 total) { progress.append({received, total}); };
    }
};

// The array may start uninitialized because the loop writes each byte. Random content makes a
// shifted, repeated or mixed piece differ from the expected bytes, which a regular pattern could
// hide.
QByteArray RandomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A null location leaves the header out, which the "3xx without Location" row needs; the test is
// isNull and not isEmpty, so an empty but non-null string would still be sent as a header.
QJsonObject Redirect(int status, const QString &location)
{
    QJsonObject route = Route(status, QString());
    if (!location.isNull())
        route.insert(QStringLiteral("headers"), QJsonObject {{QStringLiteral("Location"), location}});
    return route;
}

// Sets the pause and the timeout and leaves maxBodySize alone; the default row of boundedBody
// relies on that.
HttpTransfer::Settings FastSettings()
{
    HttpTransfer::Settings settings;
    settings.firstPause = 50;
    settings.transferTimeout = 5000;
    return settings;
}

// The cut points and ranges below are derived from this size: 30 % is 60000, 60 % is 120000 and
// the last byte is at 199999. It must stay well above the fixed offsets up to 5999 in
// rangesOfOneVersion.
const int PackageSize = 200000;

} // namespace

// Needed for the Failure column of rangeRefusedOrChanged: test data travels as QVariant. The macro
// specializes a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(HttpTransfer::Failure)

class tst_HttpTransfer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this slot once before the others, and each _data slot before the slot of the
    // same name, which then runs once per row.
    void initTestCase();
    void redirectsAndStatuses_data();
    void redirectsAndStatuses();
    void resumesOrRestarts_data();
    void resumesOrRestarts();
    void rangesOfOneVersion();
    void rangeRefusedOrChanged_data();
    void rangeRefusedOrChanged();
    void boundedBody_data();
    void boundedBody();

private:
    // The folder goes away with the test object, so the two files last for all the tests.
    QTemporaryDir m_dir;
    QByteArray m_old;
    QByteArray m_new;
    QString m_oldFile;
    QString m_newFile;
};

void tst_HttpTransfer::initTestCase()
{
    // Proxy settings from the machine's environment must not divert the requests meant for the
    // fixture on 127.0.0.1.
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    // The two versions differ in content and in length, 200000 and 201234 bytes, so a mix of them
    // shows in the body and a missed change of version shows in the total.
    m_old = RandomBytes(PackageSize);
    m_new = RandomBytes(PackageSize + 1234);
    m_oldFile = m_dir.filePath(QStringLiteral("old.bin"));
    m_newFile = m_dir.filePath(QStringLiteral("new.bin"));
    QVERIFY(WriteTestFile(m_oldFile, m_old));
    QVERIFY(WriteTestFile(m_newFile, m_new));
}

void tst_HttpTransfer::redirectsAndStatuses_data()
{
    QTest::addColumn<QJsonObject>("routes"); // "%1" in a Location stands for the server's address
    QTest::addColumn<int>("failure"); // HttpTransfer::Failure
    QTest::addColumn<QString>("error"); // part of the error text
    QTest::addColumn<QStringList>("requests");

    // "OLD" is a placeholder that the test replaces with the path of the old file.
    const QJsonObject file {{QStringLiteral("bodyFile"), QStringLiteral("OLD")}};
    const int none = static_cast<int>(HttpTransfer::Failure::None);
    const int redirect = static_cast<int>(HttpTransfer::Failure::Redirect);
    const int status = static_cast<int>(HttpTransfer::Failure::Status);
    // Covers an absolute Location, then one that is a bare path with a query. The query has to
    // survive into the request and into FinalUrl, although the route is keyed by the path alone.
    QTest::newRow("302 then 301 then the file")
        << QJsonObject {{QStringLiteral("/a"), Redirect(302, QStringLiteral("%1/b"))},
                        {QStringLiteral("/b"), Redirect(301, QStringLiteral("/c?sig=1"))},
                        {QStringLiteral("/c"), file}}
        << none << QString() << QStringList {"/a", "/b", "/c?sig=1"};
    QTest::newRow("303, 307 and 308") << QJsonObject {{QStringLiteral("/a"), Redirect(303, QStringLiteral("/b"))},
                                                      {QStringLiteral("/b"), Redirect(307, QStringLiteral("/c"))},
                                                      {QStringLiteral("/c"), Redirect(308, QStringLiteral("/d"))},
                                                      {QStringLiteral("/d"), file}}
                                      << none << QString() << QStringList {"/a", "/b", "/c", "/d"};
    // The second redirect leads back to an address already visited, so the transfer stops before a
    // third request.
    QTest::newRow("loop") << QJsonObject {{QStringLiteral("/a"), Redirect(302, QStringLiteral("/b"))},
                                          {QStringLiteral("/b"), Redirect(302, QStringLiteral("/a"))}}
                          << redirect << QStringLiteral("Redirect loop") << QStringList {"/a", "/b"};
    // /0 to /5 each redirect to the next number and /6 has the file. The requests end at /5: five
    // redirects are followed, the sixth is refused, and /6 is not asked for.
    QJsonObject chain;
    for (int i = 0; i < 6; ++i)
        chain.insert(QStringLiteral("/%1").arg(i), Redirect(302, QStringLiteral("/%1").arg(i + 1)));
    chain.insert(QStringLiteral("/6"), file);
    QTest::newRow("six hops") << chain << redirect << QStringLiteral("Too many redirects")
                              << QStringList {"/0", "/1", "/2", "/3", "/4", "/5"};
    QTest::newRow("3xx without Location") << QJsonObject {{QStringLiteral("/a"), Redirect(302, QString())}} << redirect
                                          << QStringLiteral("without Location") << QStringList {"/a"};
    // The scheme is refused on reading the Location, so /a remains the one request.
    QTest::newRow("to ftp") << QJsonObject {{QStringLiteral("/a"), Redirect(302, QStringLiteral("ftp://127.0.0.1/p"))}}
                            << redirect << QStringLiteral("unsupported scheme") << QStringList {"/a"};
    // A success code without a file still counts as a failure; otherwise an empty body would pass
    // for a finished transfer.
    QTest::newRow("204") << QJsonObject {{QStringLiteral("/a"), Route(204, QString())}} << status
                         << QStringLiteral("204") << QStringList {"/a"};
    QTest::newRow("500 after a redirect")
        << QJsonObject {{QStringLiteral("/a"), Redirect(302, QStringLiteral("/b"))},
                        {QStringLiteral("/b"), Route(500, QStringLiteral("oops"))}}
        << status << QStringLiteral("500 Internal Server Error") << QStringList {"/a", "/b"};
    // The answer carries a Location, yet 300 is not followed: it ends as a Status failure, not a
    // Redirect one.
    QTest::newRow("300") << QJsonObject {{QStringLiteral("/a"), Redirect(300, QStringLiteral("/b"))}} << status
                         << QStringLiteral("300") << QStringList {"/a"};
    // Get asked for no range, so a 206 here could pass off a part as the whole file.
    QTest::newRow("206 not asked for") << QJsonObject {{QStringLiteral("/a"), Route(206, QStringLiteral("part"))}}
                                       << status << QStringLiteral("206") << QStringList {"/a"};
}

void tst_HttpTransfer::redirectsAndStatuses()
{
    QFETCH(QJsonObject, routes);
    QFETCH(int, failure);
    QFETCH(QString, error);
    QFETCH(QStringList, requests);

    HttpFixture server;
    // Started without routes, because absolute Locations need the server's address, which is
    // filled in below once it runs.
    QVERIFY(server.start({}));
    QJsonObject resolved;
    for (auto it = routes.begin(); it != routes.end(); ++it) {
        QJsonObject route = it.value().toObject();
        if (route.value(QStringLiteral("bodyFile")).toString() == QLatin1String("OLD"))
            route.insert(QStringLiteral("bodyFile"), m_oldFile);
        resolved.insert(it.key(), server.withAddress(route));
    }
    server.setRoutes(resolved);

    // The first expected request is also the address the transfer starts from, so the order of
    // that column matters.
    HttpTransfer transfer(QUrl(server.url(requests.first())), FastSettings());
    Received received;
    const bool ok = transfer.Get(received.sink(), received.restart(), received.onProgress());
    QCOMPARE(static_cast<int>(transfer.LastFailure()), failure);
    QCOMPARE(ok, failure == static_cast<int>(HttpTransfer::Failure::None));
    QVERIFY2(transfer.ErrorString().contains(error), qPrintable(transfer.ErrorString()));
    QCOMPARE(server.requests(), requests);
    if (ok) {
        QVERIFY(received.bytes == m_old);
        // After redirects the final address is that of the last request, query included.
        QCOMPARE(transfer.FinalUrl(), QUrl(server.url(requests.last())));
    } else {
        // Nothing of a redirect's or an error's body reaches the sink.
        QCOMPARE(received.bytes, QByteArray());
    }
}

void tst_HttpTransfer::resumesOrRestarts_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("isNew"); // the body is the new file's
    QTest::addColumn<int>("restarts");
    QTest::addColumn<QStringList>("ranges"); // "Range If-Range" of each request; "ETAG"/"DATE" the old file's

    // Despite their names these are 30 % and 60 % of the file: offsets 60000 and 120000.
    const int third = PackageSize * 3 / 10;
    const int sixth = PackageSize * 6 / 10;
    // Keys in extra are inserted last and so replace a base key of the same name; the others are
    // added beside it.
    const auto route = [&](const QJsonObject &extra) {
        QJsonObject result {{QStringLiteral("bodyFile"), m_oldFile}, {QStringLiteral("ranges"), true}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            result.insert(it.key(), it.value());
        return result;
    };
    // A request with neither Range nor If-Range, that is, one for the whole file.
    const QString full = QStringLiteral("- -");
    // Byte ranges include their last byte, so the file's end is 199999 and not 200000.
    const QString last = QString::number(PackageSize - 1);
    // The first answer breaks off at 60000 and the second, for 60000-199999, at 120000; the third
    // brings the rest. Cuts are offsets in the file, not lengths of an answer. Nothing is thrown
    // away, hence no restart.
    QTest::newRow("cut at 30 % and at 60 %")
        << route({{QStringLiteral("cuts"), QJsonArray {third, sixth}}}) << true << false << 0
        << QStringList {full, QStringLiteral("bytes=%1-%2 ETAG").arg(third).arg(last),
                        QStringLiteral("bytes=%1-%2 ETAG").arg(sixth).arg(last)};
    QTest::newRow("Last-Modified as validator")
        << route({{QStringLiteral("cuts"), QJsonArray {third}}, {QStringLiteral("etag"), false}}) << true << false << 0
        << QStringList {full, QStringLiteral("bytes=%1-%2 DATE").arg(third).arg(last)};
    // The resume is answered with the whole file. That answer is used from its start after one
    // restart, so no third request follows.
    QTest::newRow("server ignores ranges")
        << QJsonObject {{QStringLiteral("bodyFile"), m_oldFile},
                        {QStringLiteral("cuts"), QJsonArray {third}},
                        {QStringLiteral("headers"), QJsonObject {{QStringLiteral("ETag"), QStringLiteral("\"v1\"")}}}}
        << true << false << 1 << QStringList {full, QStringLiteral("bytes=%1-%2 \"v1\"").arg(third).arg(last)};
    // Without a validator nothing ties the first 60000 bytes to the file now served, so the second
    // request asks for the whole again.
    QTest::newRow("no validator: starts again")
        << QJsonObject {{QStringLiteral("bodyFile"), m_oldFile}, {QStringLiteral("cuts"), QJsonArray {third}}} << true
        << false << 1 << QStringList {full, full};
    // Each answer starts from 0 and breaks at 60000, so the transfer gets no further. It gives up
    // after five requests, the first and four restarts; the sixth cut is there so that no request
    // within that limit could finish.
    QTest::newRow("ignores ranges and cuts every time")
        << QJsonObject {{QStringLiteral("bodyFile"), m_oldFile},
                        {QStringLiteral("cuts"), QJsonArray {third, third, third, third, third, third}},
                        {QStringLiteral("headers"), QJsonObject {{QStringLiteral("ETag"), QStringLiteral("\"v1\"")}}}}
        << false << false << 4
        << QStringList {full, QStringLiteral("bytes=%1-%2 \"v1\"").arg(third).arg(last),
                        QStringLiteral("bytes=%1-%2 \"v1\"").arg(third).arg(last),
                        QStringLiteral("bytes=%1-%2 \"v1\"").arg(third).arg(last),
                        QStringLiteral("bytes=%1-%2 \"v1\"").arg(third).arg(last)};
    // If-Range names the old version, so the server sends the whole new file. The old 60000 bytes
    // must go before the new ones are taken, or the body would mix both.
    QTest::newRow("file replaced before the resume")
        << route({{QStringLiteral("bodyFiles"), QJsonArray {m_oldFile, m_newFile}},
                  {QStringLiteral("cuts"), QJsonArray {third}}})
        << true << true << 1 << QStringList {full, QStringLiteral("bytes=%1-%2 ETAG").arg(third).arg(last)};
    // The partial answer claims to start at 0 where 60000 was asked for. It cannot be joined on,
    // so a third request without a range fetches the whole file. The next row does the same for a
    // wrong total.
    QTest::newRow("Content-Range from 0")
        << route({{QStringLiteral("lie"), QStringLiteral("start")}, {QStringLiteral("cuts"), QJsonArray {third}}})
        << true << false << 1 << QStringList {full, QStringLiteral("bytes=%1-%2 ETAG").arg(third).arg(last), full};
    QTest::newRow("Content-Range with another total")
        << route({{QStringLiteral("lie"), QStringLiteral("total")}, {QStringLiteral("cuts"), QJsonArray {third}}})
        << true << false << 1 << QStringList {full, QStringLiteral("bytes=%1-%2 ETAG").arg(third).arg(last), full};
}

void tst_HttpTransfer::resumesOrRestarts()
{
    QFETCH(QJsonObject, route);
    QFETCH(bool, ok);
    QFETCH(bool, isNew);
    QFETCH(int, restarts);
    QFETCH(QStringList, ranges);

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), route}}));
    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), FastSettings());
    Received received;
    QCOMPARE(transfer.Get(received.sink(), received.restart(), received.onProgress()), ok);
    QVERIFY2(received.fault.isEmpty(), qPrintable(received.fault));
    QCOMPARE(received.restarts, restarts);

    // The old file's validators as the fixture writes them.
    const QString eTag = QStringLiteral("\"%1\"").arg(
        QString::fromLatin1(QCryptographicHash::hash(m_old, QCryptographicHash::Sha1).toHex().left(16)));
    const QString date = QStringLiteral("Tue, 14 Nov 2023 22:13:20 GMT");
    QStringList expected;
    // Works on a copy, since replace edits the string in place. The lower-case hex of the tag
    // cannot contain "DATE", so the second replacement touches the placeholder alone.
    for (const QString &line : ranges)
        expected << QString(line).replace(QLatin1String("ETAG"), eTag).replace(QLatin1String("DATE"), date);
    // The HTTP client itself may send a request once more when its connection closes before
    // the answer begins: one repeated request is no attempt of ours.
    QStringList seen = server.ranges();
    // Forgives exactly one extra request, and just when it equals the one before it: full, full,
    // range becomes full, range. The removal makes the sizes equal and ends the loop; with two
    // extras nothing is removed and the comparison fails.
    for (int i = 1; seen.size() == expected.size() + 1 && i < seen.size(); ++i) {
        if (seen.at(i) == seen.at(i - 1))
            seen.removeAt(i);
    }
    QCOMPARE(seen, expected);

    // The row that gives up holds a partial body, so the checks of the whole below do not apply to
    // it.
    if (!ok) {
        QCOMPARE(transfer.LastFailure(), HttpTransfer::Failure::Network);
        QVERIFY2(!transfer.ErrorString().isEmpty(), "no error text");
        return;
    }
    const QByteArray &want = isNew ? m_new : m_old;
    QVERIFY2(received.bytes == want, "the body differs");
    QCOMPARE(received.firstOffset, 0);
    // The total must follow the version delivered: 201234 after the file was replaced, not the
    // 200000 first announced.
    QCOMPARE(transfer.TotalSize(), want.size());
    // Progress never goes back but where the transfer starts again, and ends at the whole.
    int backs = 0;
    for (int i = 1; i < received.progress.size(); ++i) {
        if (received.progress.at(i).first < received.progress.at(i - 1).first)
            ++backs;
    }
    // An upper bound, not an exact count: a restart shows no step back when the first report after
    // it is already as high as the last one before it.
    QVERIFY2(backs <= restarts, qPrintable(QString::number(backs)));
    // Both sides have to be pairs of qint64 for the comparison to compile, hence the casts of the
    // size.
    QCOMPARE(received.progress.last(), qMakePair(qint64(want.size()), qint64(want.size())));
    // What the transfer took in: the file once, when nothing was thrown away. (Not what the
    // server wrote: an answer to the HTTP client's own repeat of a request is written into the
    // kernel's buffers and dropped unread.)
    if (restarts == 0)
        QCOMPARE(transfer.BytesReceived(), qint64(want.size()));
}

void tst_HttpTransfer::rangesOfOneVersion()
{
    // The tail first (it tells the length and the version), then a range with a cut in it.
    HttpFixture server;
    // The cut at 3000 lies outside the tail, which starts at 199000, and so takes effect in the
    // range request that follows.
    QJsonObject route {{QStringLiteral("bodyFile"), m_oldFile},
                       {QStringLiteral("ranges"), true},
                       {QStringLiteral("cuts"), QJsonArray {3000}}};
    QVERIFY(server.start({{QStringLiteral("/p.zip"), route}}));
    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), FastSettings());

    Received tail;
    // No version is known yet, so this request goes out without If-Range. It has to come first:
    // the total and the validator checked below come from its answer.
    QVERIFY2(transfer.GetTail(1000, tail.sink(), tail.restart(), tail.onProgress()),
             qPrintable(transfer.ErrorString()));
    // Offsets handed to a sink count from the start of the file, also for a tail: 200000 - 1000 =
    // 199000.
    QCOMPARE(tail.firstOffset, qint64(PackageSize - 1000));
    QVERIFY(tail.bytes == m_old.right(1000));
    QCOMPARE(transfer.TotalSize(), qint64(PackageSize));
    QVERIFY(!transfer.Validator().isEmpty());

    Received range;
    // Both ends are included, so 1000 to 5999 is 5000 bytes. After the cut at 3000 the transfer
    // asks for 3000-5999 and the sink must see no gap.
    QVERIFY2(transfer.GetRange(1000, 5999, range.sink(), range.restart(), range.onProgress()),
             qPrintable(transfer.ErrorString()));
    QVERIFY2(range.fault.isEmpty(), qPrintable(range.fault));
    QCOMPARE(range.firstOffset, qint64(1000));
    QVERIFY(range.bytes == m_old.mid(1000, 5000));
    // Progress of a range is counted against the range's own length, not against the file's.
    QCOMPARE(range.progress.last(), qMakePair(qint64(5000), qint64(5000)));

    // A range past the end is taken down to the last byte.
    Received end;
    // The range goes out as asked, 199990-200100, and the answer ends at byte 199999: ten bytes,
    // which counts as success.
    QVERIFY(transfer.GetRange(PackageSize - 10, PackageSize + 100, end.sink(), end.restart()));
    QVERIFY(end.bytes == m_old.right(10));

    const QString v = QString::fromLatin1(transfer.Validator());
    // Each request after the tail carries the tail's validator, which ties the parts to one
    // version. The "-" in the first entry is the absent If-Range.
    QCOMPARE(server.ranges(),
             (QStringList {QStringLiteral("bytes=-1000 -"), QStringLiteral("bytes=1000-5999 ") + v,
                           QStringLiteral("bytes=3000-5999 ") + v,
                           QStringLiteral("bytes=%1-%2 ").arg(PackageSize - 10).arg(PackageSize + 100) + v}));
}

void tst_HttpTransfer::rangeRefusedOrChanged_data()
{
    QTest::addColumn<QJsonObject>("route");
    QTest::addColumn<HttpTransfer::Failure>("failure");

    // Get starts again when the whole file comes back, but a caller that asked for a part gets a
    // failure instead.
    QTest::newRow("server ignores ranges")
        << QJsonObject {{QStringLiteral("bodyFile"), m_oldFile}} << HttpTransfer::Failure::RangeRefused;
    // The tail comes from the old file and the range request meets the new one; parts of two
    // versions must not be combined.
    QTest::newRow("file replaced after the tail")
        << QJsonObject {{QStringLiteral("bodyFiles"), QJsonArray {m_oldFile, m_newFile}},
                        {QStringLiteral("ranges"), true}}
        << HttpTransfer::Failure::Changed;
    QTest::newRow("another total") << QJsonObject {{QStringLiteral("bodyFile"), m_oldFile},
                                                   {QStringLiteral("lie"), QStringLiteral("total")}}
                                   << HttpTransfer::Failure::Changed;
}

void tst_HttpTransfer::rangeRefusedOrChanged()
{
    QFETCH(QJsonObject, route);
    QFETCH(HttpTransfer::Failure, failure);

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), route}}));
    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), FastSettings());
    Received tail;
    Received range;
    // The range is asked for only when the tail succeeded, so LastFailure belongs to whichever
    // call failed first.
    const bool ok = transfer.GetTail(1000, tail.sink(), tail.restart())
        && transfer.GetRange(0, 999, range.sink(), range.restart());
    QVERIFY(!ok);
    QCOMPARE(transfer.LastFailure(), failure);
    QVERIFY(!transfer.ErrorString().isEmpty());
    // Not a byte of the other version or of the whole body reached a sink.
    QVERIFY(range.bytes.isEmpty());
    // Depending on the row the tail either failed before its first byte or arrived complete; a
    // partial or foreign tail is wrong in both cases.
    QVERIFY(tail.bytes.isEmpty() || tail.bytes == m_old.right(1000));
}

// Defines main with a QCoreApplication, so the test needs no display. It needs just the class
// declaration, which is why slots may still be defined after it.
QTEST_GUILESS_MAIN(tst_HttpTransfer)

void tst_HttpTransfer::boundedBody_data()
{
    // A body is bounded by the setting (4 GiB unless set: no package is larger) and by what its
    // answer announced, whatever the server goes on sending.
    QTest::addColumn<QJsonObject>("route");
    // A qint64, since sizes around 4 GiB do not fit in an int.
    QTest::addColumn<qint64>("bound"); // the setting; -1 for the default
    QTest::addColumn<QString>("error");

    // No length is announced, so the excess shows only while counting: 1 << 20 is 1048576 bytes,
    // and up to that many may reach the sink before the transfer stops.
    QTest::newRow("endless chunked answer")
        << QJsonObject {{QStringLiteral("body"), QString(4096, QLatin1Char('c'))},
                        {QStringLiteral("mode"), QStringLiteral("endless")}}
        << qint64(1 << 20) << QStringLiteral("The answer is larger than 1048576 bytes");
    // The announced 5368709120 bytes are 5 GiB, above the default of 4294967296. The header alone
    // decides, so the 4096 bytes that the route really has must not be delivered.
    QTest::newRow("announced above 4 GiB")
        << QJsonObject {{QStringLiteral("body"), QString(4096, QLatin1Char('a'))},
                        {QStringLiteral("mode"), QStringLiteral("nolength")},
                        {QStringLiteral("headers"),
                         QJsonObject {{QStringLiteral("Content-Length"), QStringLiteral("5368709120")}}}}
        << qint64(-1) << QStringLiteral("The answer of 5368709120 bytes is larger than 4294967296");
}

void tst_HttpTransfer::boundedBody()
{
    QFETCH(QJsonObject, route);
    QFETCH(qint64, bound);
    QFETCH(QString, error);

    HttpFixture server;
    QVERIFY(server.start({{QStringLiteral("/p.zip"), route}}));
    HttpTransfer::Settings settings = FastSettings();
    // For -1 the setting stays untouched, so that row tests the built-in default.
    if (bound >= 0)
        settings.maxBodySize = bound;
    HttpTransfer transfer(QUrl(server.url(QStringLiteral("/p.zip"))), settings);
    Received received;
    QVERIFY(!transfer.Get(received.sink(), received.restart(), received.onProgress()));
    QCOMPARE(transfer.LastFailure(), HttpTransfer::Failure::TooLarge);
    QCOMPARE(transfer.ErrorString(), error);
    // With a bound set, bytes up to it may have arrived; with the default the announced length is
    // refused first, so none may.
    QVERIFY2(received.bytes.size() <= (bound >= 0 ? bound : 0), qPrintable(QString::number(received.bytes.size())));
    // An oversized answer is final: unlike a cut connection it must not lead to another try from
    // the start.
    QCOMPARE(received.restarts, 0);
}

#include "tst_httptransfer.moc"
