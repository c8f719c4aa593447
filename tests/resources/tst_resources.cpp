/*
 * Checks the pictures and the style sheet that are compiled into the program as Qt resources. The
 * resources are registered once, then the picture tests decode files under :/img and the style
 * sheet tests read :/qss/default, first as raw bytes and then as parsed rules. The tests share no
 * state, so each opens its own file or reader. The expected values are exact, so a changed picture
 * size, an added picture or an edited style sheet has to be matched here.
 */
#include "resources/resources.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtTest/QtTest>

class tst_Resources : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots itself: this one once before the tests, and pictures() once
    // for each row that pictures_data() adds, paired by the _data suffix.
    void initTestCase();
    void pictures_data();
    void pictures();
    void onlyTheKnownPictures();
    void styleSheetEncoding();
    void styleSheetRules();
};

void tst_Resources::initTestCase()
{
    InitResources();
}

void tst_Resources::pictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("transparent");

    // The format is wrapped in QByteArray because Qt Test stores a bare string literal as a
    // QString, which would not match the column's type.
    QTest::newRow("install-bk") << ":/img/install-bk" << QByteArray("jpeg") << QSize(600, 326) << false;
    QTest::newRow("fulfill") << ":/img/fulfill" << QByteArray("jpeg") << QSize(600, 426) << false;
    QTest::newRow("title_icon") << ":/img/title_icon" << QByteArray("png") << QSize(504, 119) << true;
    QTest::newRow("close") << ":/img/close" << QByteArray("png") << QSize(22, 22) << true;
    QTest::newRow("close_hover") << ":/img/close_hover" << QByteArray("png") << QSize(22, 22) << true;
    QTest::newRow("check") << ":/img/check" << QByteArray("png") << QSize(14, 14) << true;
    QTest::newRow("down") << ":/img/down" << QByteArray("png") << QSize(20, 20) << true;
    QTest::newRow("up") << ":/img/up" << QByteArray("png") << QSize(20, 20) << true;
    QTest::newRow("tiptext-bk") << ":/img/tiptext-bk" << QByteArray("png") << QSize(360, 54) << true;
}

// Each picture decodes (the JPEG ones through Qt's image-format plugin) at its designed size;
// the pictures drawn over the window carry real transparency.
void tst_Resources::pictures()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, format);
    QFETCH(QSize, size);
    QFETCH(bool, transparent);

    QImageReader reader(path);
    // The format has to be asked for before read(): once the image has been read, QImageReader may
    // report an empty format.
    QCOMPARE(reader.format(), format);
    const QImage img = reader.read();
    QVERIFY2(!img.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(img.size(), size);
    QCOMPARE(img.hasAlphaChannel(), transparent);

    if (transparent) {
        // One 32-bit format for every picture, whatever the PNG stores, so that alpha runs from 0
        // to 255 in the loop below.
        const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
        bool seeThrough = false;
        bool painted = false;
        for (int y = 0; y < argb.height(); ++y) {
            for (int x = 0; x < argb.width(); ++x) {
                const int a = qAlpha(argb.pixel(x, y));
                // An alpha channel alone may be fully opaque, so at least one pixel must be below
                // 255, and at least one must be more than half opaque. A single pixel with alpha
                // 200 meets both conditions.
                seeThrough = seeThrough || a < 255;
                painted = painted || a > 127;
            }
        }
        QVERIFY2(seeThrough, "no transparent pixel");
        QVERIFY2(painted, "nothing drawn");
    }
}

// The resource paths carry no file extensions and nothing else hides under :/img.
void tst_Resources::onlyTheKnownPictures()
{
    QStringList names = QDir(QStringLiteral(":/img")).entryList(QDir::Files);
    // The expected list is in this sorted order too, so a new picture goes in at its sorted place:
    // "tiptext-bk" comes before "title_icon" because 'p' sorts before 't'. It also needs its own
    // row in pictures_data() to be decoded.
    names.sort();
    const QStringList expected {"check",      "close",      "close_hover", "down", "fulfill",
                                "install-bk", "tiptext-bk", "title_icon",  "up"};
    QCOMPARE(names, expected);
}

// Pins the file's bytes: a UTF-8 byte order mark, CRLF line ends, no NUL, and valid UTF-8.
void tst_Resources::styleSheetEncoding()
{
    QFile file(QStringLiteral(":/qss/default"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();

    // Counts bytes, including the three of the byte order mark and both of each CRLF, so almost
    // any edit to the style sheet changes this number.
    QCOMPARE(data.size(), 2454);
    QVERIFY(data.startsWith("\xEF\xBB\xBF"));
    QVERIFY(!data.contains('\0'));
    QVERIFY(data.endsWith("\r\n"));
    // Checks the pairing from both sides, LF after CR and CR before LF. The index tests come first
    // so that the first and last bytes never look outside the array.
    for (int i = 0; i < data.size(); ++i) {
        if (data[i] == '\n')
            QVERIFY2(i > 0 && data[i - 1] == '\r', qPrintable(QStringLiteral("bare LF at byte %1").arg(i)));
        if (data[i] == '\r')
            QVERIFY2(i + 1 < data.size() && data[i + 1] == '\n',
                     qPrintable(QStringLiteral("bare CR at byte %1").arg(i)));
    }
    // fromUtf8() puts U+FFFD in place of invalid sequences, so finding none means that the bytes
    // decoded cleanly.
    const QString text = QString::fromUtf8(data);
    QVERIFY(!text.contains(QChar::ReplacementCharacter));
}

// The rules, in order, each with its declarations in order; whitespace is free.
void tst_Resources::styleSheetRules()
{
    QFile file(QStringLiteral(":/qss/default"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Drops the three bytes of the byte order mark, which styleSheetEncoding() checks.
    const QString text = QString::fromUtf8(file.readAll().mid(3));

    // Written in the normal form built below: "name: value" pairs joined by "; ", single blanks
    // inside, no semicolon at the end.
    const QVector<QPair<QString, QString>> expected {
        {"*", "font-family: 'Microsoft YaHei UI'; font-size: 12px"},
        {"DoduvEZUpDate", "min-height: 426px; min-width: 600px; max-width: 600px; background-color: #ffffff"},
        {"#m_pLbSplit",
         "min-width: 600px; max-width: 600px; min-height: 3px; max-height: 3px; background-color: #FF595A"},
        {"#m_pLbTitleIcon",
         "min-width: 120px; max-width: 120px; min-height: 27px; max-height: 27px; "
         "border-image: url(:/img/title_icon); background-color: transparent"},
        {"#m_pBtnClose",
         "min-width: 22px; max-width: 22px; min-height: 22px; max-height: 22px; "
         "border-image: url(:/img/close); background-color: transparent"},
        {"#m_pBtnClose:hover", "border-image: url(:/img/close_hover)"},
        {"#m_pBtnInstall",
         "min-width: 179px; max-width: 179px; min-height: 43px; max-height: 43px; "
         "background-color: #FF595A; border-radius: 21px; font-size: 14px; font-weight: bold; "
         "color: white"},
        {"#m_pBtnInstall:hover", "background-color: #FF7D80"},
        {"#m_pCbAgree", "color: #878787; background-color: transparent"},
        {"#m_pCbAgree::indicator:checked", "border-image: url(:/img/check)"},
        {"#m_pBtnCustom",
         "min-width: 86px; max-width: 86px; min-height: 20px; max-height: 20px; color: #353535; "
         "background-color: transparent"},
        {"#m_pEdtInstallPath",
         "min-width: 434px; max-width: 434px; min-height: 30px; max-height: 30px; "
         "background: #F8F8F8; border-radius: 4px; border: 1px solid #E0E0E0; "
         "color: #878787; padding-left: 14px; padding-right: 14px"},
        {"#m_pBtnSelectPath",
         "min-width: 68px; max-width: 68px; min-height: 30px; max-height: 30px; "
         "background: #F8F8F8; border-radius: 4px; border: 1px solid #E0E0E0"},
        {"#pLbTip", "width: 126px; height: 19px; font-size: 14px; color: #353535; line-height: 19px"},
        {"#m_pLbProgress",
         "min-width: 50px; height: 19px; font-size: 14px; font-weight: bold; color: #353535; line-height: 19px"},
        {"#m_pPbDownload",
         "min-width: 480px; max-width: 480px; min-height: 8px; max-height: 8px; "
         "background: #EBEBEB; border-radius: 4px"},
        {"#m_pPbDownload::chunk", "background: #F9DD4A; border-radius: 4px"},
    };

    // Group 1 is the selector, group 2 the body; neither may hold a brace. Brace-free text between
    // two rules, such as a comment, ends up in the next selector and fails the comparison.
    const QRegularExpression rule(QStringLiteral("([^{}]*)\\{([^{}]*)\\}"));
    QVector<QPair<QString, QString>> actual;
    int end = 0;
    for (auto it = rule.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QStringList declarations;
        for (const QString &d : m.captured(2).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString simple = d.simplified();
            // The blank piece between the last semicolon and the closing brace is no declaration.
            if (simple.isEmpty())
                continue;
            // Only the first colon separates name from value, as values hold colons too:
            // "border-image: url(:/img/close)" splits at index 12 and keeps "url(:/img/close)"
            // whole.
            const int colon = simple.indexOf(QLatin1Char(':'));
            declarations << simple.left(colon).trimmed() + QStringLiteral(": ") + simple.mid(colon + 1).trimmed();
        }
        actual.append({m.captured(1).trimmed(), declarations.join(QStringLiteral("; "))});
        // Ends up just past the last rule, or stays 0 when nothing matches, so the check after the
        // loop then covers the whole text.
        end = m.capturedEnd();
    }
    QVERIFY2(text.mid(end).trimmed().isEmpty(), "text after the last rule");

    // A failed QCOMPARE leaves the function, so the loop never indexes past the end of a shorter
    // list.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(actual[i].first, expected[i].first);
        QCOMPARE(actual[i].second, expected[i].second);
    }
}

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_Resources)
#include "tst_resources.moc"
