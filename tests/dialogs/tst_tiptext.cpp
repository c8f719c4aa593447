/*
 * Checks the tip banner by its pixels. Background() paints the stretched picture without text,
 * InkRect() finds where a grabbed banner differs from it, and the rectangle found is compared with
 * font metrics and with the measures chosen for the screen's DPI by initTestCase(). Further tests
 * cover the widget's flags and its deletion on closing, and one saves a picture on request.
 */
#include <QtTest>

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include "resources/resources.h"
#include "window/tiptext.h"

namespace {

const char kReminder[] = "请勾选同意《许可及服务协议》和《隐私保护协议》";

// The banner's measures at the DPI the test runs at, written out by hand.
struct Expected
{
    int fontPixelSize;
    int margin; // added to the text's bounding box in width and height
    int textX; // where the baseline starts
    int baselineGap; // between the baseline and the bottom edge
};

// Returns false and leaves `*expected` alone for a DPI without a row; initTestCase() then skips
// the run.
bool ExpectedAt(int dpi, Expected *expected)
{
    switch (dpi) {
    // The other rows are these values scaled and cut to whole pixels: at 120 DPI the factor is
    // 1.25, so 14 gives 17.5 and thus 17, and 15 gives 18.75 and thus 18.
    case 96:
        *expected = {14, 30, 15, 20};
        return true;
    case 120:
        *expected = {17, 37, 18, 25};
        return true;
    case 144:
        *expected = {21, 45, 22, 30};
        return true;
    default:
        return false;
    }
}

// The bubble alone, stretched the way the banner stretches it.
QImage Background(const QSize &size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the picture is blended over them, so its
    // transparent parts need a cleared ground.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(QRect(QPoint(0, 0), size), QImage(QStringLiteral(":/img/tiptext-bk")));
    return image;
}

// The largest difference in any one channel, alpha included: (10, 20, 30) against (10, 25, 28) at
// equal alpha gives 5.
int Difference(QRgb a, QRgb b)
{
    return qMax(qMax(qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b))),
                qMax(qAbs(qBlue(a) - qBlue(b)), qAbs(qAlpha(a) - qAlpha(b))));
}

// The pixels where `shot` differs from the bare bubble: the text's ink.
QRect InkRect(const QImage &shot, const QImage &background)
{
    // Starts as a null rectangle, which adds nothing when united with a pixel, and stays null if
    // no pixel differs enough.
    QRect ink;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // The threshold leaves out the faintest edge pixels of antialiased glyphs, so the
            // result may be slightly smaller than the painted text.
            if (Difference(shot.pixel(x, y), background.pixel(x, y)) > 24)
                ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

} // namespace

class tst_TipText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sizeAndPicture_data();
    void sizeAndPicture();
    void childBannerDeletesItselfOnClose();
    void screenshot();

private:
    // Filled once by initTestCase() and only read afterwards.
    Expected m_expected = {};
};

void tst_TipText::initTestCase()
{
    // Must come before the first use of the picture; if that failed to load, the comparisons would
    // have no bubble to compare with.
    InitResources();
    QVERIFY(!QImage(QStringLiteral(":/img/tiptext-bk")).isNull());
    const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    if (!ExpectedAt(dpi, &m_expected))
        QSKIP(qPrintable(QStringLiteral("no expectations written for %1 DPI").arg(dpi)));
}

void tst_TipText::sizeAndPicture_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("reminder") << QString::fromUtf8(kReminder);
    QTest::newRow("latin") << QStringLiteral("Hollyvane");
    QTest::newRow("empty") << QString();
}

void tst_TipText::sizeAndPicture()
{
    QFETCH(QString, text);

    // Owns the banner and also shows it, since a child that was not hidden explicitly appears with
    // its parent.
    QWidget parent;
    parent.resize(600, 426);
    auto *tip = new TipText(&parent);
    tip->setText(text);
    tip->move(40, 300);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    // The bounding box of the text in a font of the expected pixel size, plus the margin.
    QFont font;
    font.setPixelSize(m_expected.fontPixelSize);
    const QFontMetrics metrics(font);
    const QRect bounds = metrics.boundingRect(text);
    // At 96 DPI a text box of 300 by 20 pixels would give a banner of 330 by 50.
    QCOMPARE(tip->size(), bounds.size() + QSize(m_expected.margin, m_expected.margin));
    if (text.isEmpty())
        QCOMPARE(tip->size(), QSize(m_expected.margin, m_expected.margin));

    const QImage shot = tip->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Holds only at a device pixel ratio of 1, where one grabbed pixel is one widget pixel.
    QCOMPARE(shot.size(), tip->size());
    const QImage background = Background(tip->size());
    const QRect ink = InkRect(shot, background);

    // The bubble fills the banner: everything but the text is the stretched picture,
    // corners included, with nothing painted behind its transparent parts.
    const QRect textArea = ink.adjusted(-1, -1, 1, 1);
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // The area is one pixel larger than the ink on each side, because fringe pixels below
            // the ink threshold can still exceed the tolerance of 2 used here.
            if (textArea.contains(x, y))
                continue;
            QVERIFY2(Difference(shot.pixel(x, y), background.pixel(x, y)) <= 2,
                     qPrintable(QStringLiteral("pixel %1,%2 is not the picture's").arg(x).arg(y)));
        }
    }

    if (text.isEmpty()) {
        QVERIFY2(ink.isNull(), "an empty text leaves the bare picture");
        return;
    }

    // White text whose baseline starts at (textX, height - baselineGap).
    const QRect glyphs = metrics.tightBoundingRect(text);
    // With the 50 pixel high banner of the example above, the baseline lies at 50 - 20 = 30.
    const int baselineY = tip->height() - m_expected.baselineGap;
    // tightBoundingRect() is relative to the start of the baseline, so its left edge is added to
    // textX. One pixel of tolerance covers the antialiased edges.
    QVERIFY2(
        qAbs(ink.left() - (m_expected.textX + glyphs.left())) <= 1,
        qPrintable(
            QStringLiteral("text starts at x=%1, expected %2").arg(ink.left()).arg(m_expected.textX + glyphs.left())));
    QVERIFY2(qAbs(ink.bottom() - (baselineY + glyphs.bottom())) <= 1,
             qPrintable(
                 QStringLiteral("text ends at y=%1, expected %2").arg(ink.bottom()).arg(baselineY + glyphs.bottom())));
    // Edge pixels blend with the bubble, so only the brightest pixel can tell the text's colour.
    int brightest = 0;
    for (int y = ink.top(); y <= ink.bottom(); ++y) {
        for (int x = ink.left(); x <= ink.right(); ++x)
            brightest = qMax(brightest, qGray(shot.pixel(x, y)));
    }
    QVERIFY2(brightest >= 240, "the text is drawn in white");
}

void tst_TipText::childBannerDeletesItselfOnClose()
{
    QWidget parent;
    parent.resize(300, 200);
    // Becomes null by itself when the banner is deleted, which the last check relies on.
    QPointer<TipText> tip = new TipText(&parent);
    tip->setText(QStringLiteral("x"));

    QVERIFY(!tip->isWindow());
    QCOMPARE(tip->parentWidget(), &parent);
    QVERIFY(tip->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(tip->testAttribute(Qt::WA_TranslucentBackground));

    parent.show();
    tip->show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QVERIFY(tip->isVisible());
    tip->close();
    // The deletion may need a further round of the event loop, so it is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(tip.isNull(), 10000);
}

// HV_SCREENSHOT_DIR=<folder> saves the banner over a plain window there.
void tst_TipText::screenshot()
{
    const QString folder = qEnvironmentVariable("HV_SCREENSHOT_DIR");
    if (folder.isEmpty())
        QSKIP("set HV_SCREENSHOT_DIR to save a screenshot");

    QWidget parent;
    parent.resize(560, 140);
    QPalette palette = parent.palette();
    // A plain white ground makes the banner's translucent parts visible in the picture.
    palette.setColor(QPalette::Window, Qt::white);
    parent.setPalette(palette);
    parent.setAutoFillBackground(true);
    auto *tip = new TipText(&parent);
    tip->setText(QString::fromUtf8(kReminder));
    tip->move(20, 30);
    parent.show();
    tip->show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    // Grabs the parent, so the banner is saved together with what lies behind it. The folder must
    // exist already, as saving does not create it.
    QVERIFY(parent.grab().save(folder + QStringLiteral("/dialogs-tiptext.png")));
}

QTEST_MAIN(tst_TipText)
#include "tst_tiptext.moc"
