/*
 * Checks how DpiScale turns sizes designed for 96 DPI into sizes for another DPI, for single
 * numbers and for the px values in a style sheet. The factor is dpi / 96, and results are cut to
 * whole pixels toward zero. Most tests pass the DPI and available size directly, so they don't
 * depend on the machine's screen; fromScreen() alone takes them from a QScreen.
 */
#include "window/dpiscale.h"

#include <climits>

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

class tst_DpiScale : public QObject
{
    Q_OBJECT
private slots:
    void scale_data();
    void scale();
    void scaleBoundedByAvailableSize();
    void fromScreen();
    void styleSheet_data();
    void styleSheet();
};

void tst_DpiScale::scale_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");

    QTest::newRow("96 dpi keeps") << 96.0 << 600 << 600;
    QTest::newRow("120 dpi 12 -> 15") << 120.0 << 12 << 15;
    QTest::newRow("120 dpi 600 -> 750") << 120.0 << 600 << 750;
    // 3 x 1.25 = 3.75, cut to 3 rather than rounded to 4.
    QTest::newRow("120 dpi 3 truncates to 3") << 120.0 << 3 << 3;
    QTest::newRow("120 dpi 1 stays 1") << 120.0 << 1 << 1;
    QTest::newRow("144 dpi 21 -> 31") << 144.0 << 21 << 31;
    QTest::newRow("144 dpi 426 -> 639") << 144.0 << 426 << 639;
    QTest::newRow("144 dpi negative truncates toward zero") << 144.0 << -3 << -4;
    // A fractional DPI is not rounded first: 143.7 / 96 = 1.496875, and 600 times that is 898.125.
    QTest::newRow("143.7 dpi 600 -> 898") << 143.7 << 600 << 898;
    // Doubling INT_MAX does not fit in an int, so the result stops at INT_MAX.
    QTest::newRow("192 dpi saturates") << 192.0 << INT_MAX << INT_MAX;
}

void tst_DpiScale::scale()
{
    QFETCH(double, dpi);
    QFETCH(int, value);
    QFETCH(int, expected);
    // With no effective size limit, ScaleX() and ScaleY() must agree with Scale().
    const DpiScale s(dpi, QSize(INT_MAX, INT_MAX));
    QCOMPARE(s.Scale(value), expected);
    QCOMPARE(s.ScaleX(value), expected);
    QCOMPARE(s.ScaleY(value), expected);
}

// ScaleX() is capped by the available width and ScaleY() by the height, while Scale() ignores
// both. At 1.5, 600 gives 900 from Scale() but 800 from ScaleX(); 500 gives 750, which is below
// the cap and stays.
void tst_DpiScale::scaleBoundedByAvailableSize()
{
    const DpiScale s(144.0, QSize(800, 500));
    QCOMPARE(s.scale, 1.5);
    QCOMPARE(s.Scale(600), 900);
    QCOMPARE(s.ScaleX(600), 800);
    QCOMPARE(s.ScaleX(500), 750);
    QCOMPARE(s.ScaleY(426), 500);
    QCOMPARE(s.ScaleY(300), 450);
}

void tst_DpiScale::fromScreen()
{
    // Qt's offscreen platform: 100 DPI, 800 x 600.
    QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const DpiScale s(screen);
    QCOMPARE(s.dpi, screen->logicalDotsPerInch());
    QCOMPARE(s.scale, screen->logicalDotsPerInch() / 96.0);
    QCOMPARE(s.screenSize, screen->availableSize());

    // Without a screen the factor is 1.0 and 5000 comes back uncapped.
    const DpiScale none(nullptr);
    QCOMPARE(none.scale, 1.0);
    QCOMPARE(none.ScaleX(5000), 5000);
}

void tst_DpiScale::styleSheet_data()
{
    QTest::addColumn<double>("dpi");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("1.0 unchanged") << 96.0 << "* { font-size: 12px; color: #FF595A; }"
                                   << "* { font-size: 12px; color: #FF595A; }";
    // Numbers are rewritten even at factor 1.0, which is why the zeros go.
    QTest::newRow("1.0 leading zeros dropped") << 96.0 << "a: 007px;"
                                               << "a: 7px;";
    QTest::newRow("empty") << 120.0 << ""
                           << "";
    QTest::newRow("no px") << 120.0 << "border: 1 solid; margin: 12;"
                           << "border: 1 solid; margin: 12;";
    QTest::newRow("capital PX not scaled") << 120.0 << "font-size: 12PX;"
                                           << "font-size: 12PX;";
    QTest::newRow("blank before px not scaled") << 120.0 << "font-size: 12 px;"
                                                << "font-size: 12 px;";
    // Only the digits directly before "px" count as the number: "1." stays as text and 5 x 1.5 =
    // 7.5 becomes 7.
    QTest::newRow("decimal split at the point") << 144.0 << "width: 1.5px;"
                                                << "width: 1.7px;";
    QTest::newRow("1.25 font 12 -> 15") << 120.0 << "font-size: 12px;"
                                        << "font-size: 15px;";
    QTest::newRow("1.25 width 600 -> 750") << 120.0 << "min-width: 600px;"
                                           << "min-width: 750px;";
    QTest::newRow("1.25 1px and 3px stay") << 120.0 << "border: 1px solid #E0E0E0; min-height: 3px;"
                                           << "border: 1px solid #E0E0E0; min-height: 3px;";
    QTest::newRow("1.5 21px -> 31px") << 144.0 << "border-radius: 21px;"
                                      << "border-radius: 31px;";
    // The text is not parsed as CSS, so a px value inside a comment is scaled as well.
    QTest::newRow("several, text around kept") << 144.0 << "/* 10px */a{w:10px;h:20px}tail"
                                               << "/* 15px */a{w:15px;h:30px}tail";
    QTest::newRow("adjacent runs") << 144.0 << "2px4px"
                                   << "3px6px";
    QTest::newRow("digits inside a word") << 144.0 << "abc12pxdef"
                                          << "abc18pxdef";
    // The digits exceed the int range, so the value is taken as 0; the next row shows that INT_MAX
    // itself still passes.
    QTest::newRow("overflow counts as 0") << 144.0 << "w: 99999999999px;"
                                          << "w: 0px;";
    QTest::newRow("int max at 1.0") << 96.0 << "w: 2147483647px;"
                                    << "w: 2147483647px;";
    QTest::newRow("non-ascii around") << 144.0 << "字 10px 字"
                                      << "字 15px 字";
}

void tst_DpiScale::styleSheet()
{
    QFETCH(double, dpi);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The tiny 10 x 10 size shows that style sheet values are not capped by the screen: 600px
    // still becomes 750px.
    QCOMPARE(DpiScale(dpi, QSize(10, 10)).ScaleStyleSheet(text), expected);
}

// Creates the application object before the tests run, which fromScreen() needs for
// primaryScreen().
QTEST_MAIN(tst_DpiScale)
#include "tst_dpiscale.moc"
