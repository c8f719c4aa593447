/*
 * Checks how style sheets are read and scaled: the two built-in sheets joined into the
 * application's sheet, and single files written to a temporary folder. Expected text comes from
 * the same raw bytes or is spelled out in a data row, so a change in decoding, joining or rounding
 * shows as a different string. Pixel lengths are multiplied by dpi / 96 and the fraction is cut
 * off. The resources are registered before the first test reads a `:/qss/` path.
 */
#include "resources/resources.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_StyleSheet : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void applicationSheetAtDesignDpi();
    void applicationSheetScaled();
    void fileContents_data();
    void fileContents();
    void missingFileGivesEmptySheet();
};

void tst_StyleSheet::initTestCase()
{
    InitResources();
}

void tst_StyleSheet::applicationSheetAtDesignDpi()
{
    QFile file(QStringLiteral(":/qss/default"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The mark is three bytes long, which is what makes `mid(3)` below the sheet without it.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));

    QFile access(QStringLiteral(":/qss/access"));
    QVERIFY(access.open(QIODevice::ReadOnly));
    const QByteArray accessBytes = access.readAll();
    QVERIFY(accessBytes.startsWith("\xEF\xBB\xBF"));

    const QString sheet = LoadApplicationStyleSheet(DpiScale(96.0, QSize(800, 600)));
    // The byte-order marks are gone, so the first rule's selector stands first; the focus rules
    // follow the sheet unchanged, so that theirs win.
    QVERIFY2(sheet.startsWith(QLatin1Char('*')), qPrintable(sheet.left(10)));
    QCOMPARE(sheet, QString::fromUtf8(bytes.mid(3)) + QLatin1Char('\n') + QString::fromUtf8(accessBytes.mid(3)));
}

void tst_StyleSheet::applicationSheetScaled()
{
    // Scaled, never bounded by a small screen.
    const QString sheet = LoadApplicationStyleSheet(DpiScale(120.0, QSize(100, 100)));
    // 120 / 96 gives 1.25: 12px becomes 15px, 600px becomes 750px, and 426px becomes 532.5, cut to
    // 532. A border of 1px stays 1px, as 1.25 is cut too.
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("\\*\\s*\\{[^}]*font-size:\\s*15px;"))));
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("min-width:\\s*750px;"))));
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("border:\\s*1px solid #E0E0E0"))));
    QVERIFY(sheet.contains(QLatin1String("#FF595A")));
    QVERIFY(sheet.contains(QRegularExpression(QStringLiteral("min-height:\\s*532px;"))));
}

void tst_StyleSheet::fileContents_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("bom dropped, crlf kept") << QByteArray("\xEF\xBB\xBF* { a: 10px; }\r\n") << "* { a: 15px; }\r\n";
    // The length is passed because a QByteArray built from a bare literal would end at the NUL: 7
    // + 1 + 7 = 15 bytes.
    QTest::newRow("cut at the first NUL") << QByteArray("a: 2px;\0b: 4px;", 15) << "a: 3px;";
    QTest::newRow("NUL first") << QByteArray("\0a: 2px;", 8) << "";
    QTest::newRow("UTF-8 text") << QByteArray("/* 字体 */ x: 2px;") << "/* 字体 */ x: 3px;";
}

void tst_StyleSheet::fileContents()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("sheet.qss")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out the buffered bytes before the loader opens the file by name.
    file.close();
    QCOMPARE(LoadStyleSheet(file.fileName(), DpiScale(144.0, QSize(1, 1))), expected);
}

void tst_StyleSheet::missingFileGivesEmptySheet()
{
    QTemporaryDir dir;
    const QString sheet = LoadStyleSheet(dir.filePath(QStringLiteral("none.qss")), DpiScale(144.0, QSize(1, 1)));
    QVERIFY(sheet.isEmpty());
}

QTEST_APPLESS_MAIN(tst_StyleSheet)
#include "tst_stylesheet.moc"
