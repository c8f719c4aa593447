#include <QtTest>

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <functional>

#include "resources/resources.h"
#include "window/bkuconfirmwnd.h"

namespace {

// Runs `action` on the modal dialog as soon as its event loop shows it. If none appears
// within 30 s, whatever modal widget there is gets rejected so the test ends instead of
// hanging, and `*timedOut` tells why.
void WhenDialogShown(const std::function<void(BkUConfirmWnd *)> &action, bool *timedOut)
{
    auto *poll = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    *timedOut = false;
    QObject::connect(poll, &QTimer::timeout, [=]() {
        auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget());
        const bool shown = dialog && dialog->isVisible();
        if (!shown && clock->elapsed() < 30000)
            return;
        poll->stop();
        poll->deleteLater();
        delete clock;
        if (shown) {
            action(dialog);
        } else {
            *timedOut = true;
            if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                modal->reject();
        }
    });
    poll->start(20);
}

// A stand-in for the installer window: frameless, 600 x 426, away from the screen's corner.
struct ParentWindow
{
    QWidget widget;
    ParentWindow()
    {
        widget.setWindowFlags(Qt::FramelessWindowHint);
        widget.setGeometry(60, 40, 600, 426);
        widget.show();
    }
};

QPushButton *CancelButton(BkUConfirmWnd *dialog)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == QStringLiteral("取消"))
            return button;
    }
    return nullptr;
}

// The dialog's measures at the DPI the test runs at, written out by hand.
struct Expected
{
    int dialog; // 340 scaled; the dialog and its panel are this wide
    int dialogHeight; // 300 scaled
    int title; // height of the title strip, 54 scaled
    int spacing; // between the buttons and below the button row, 20 scaled
    QSize button; // 130 x 42 scaled
    QStringList sheetValues; // scaled values that must stand in the sheet
};

bool ExpectedAt(int dpi, Expected *expected)
{
    switch (dpi) {
    case 96:
        *expected = {340, 300, 54, 20, QSize(130, 42), {"min-width: 340px", "max-height: 54px", "border-radius: 14px"}};
        return true;
    case 120:
        *expected = {425, 375, 67, 25, QSize(162, 52), {"min-width: 425px", "max-height: 67px", "border-radius: 17px"}};
        return true;
    default:
        return false;
    }
}

} // namespace

class tst_ConfirmWnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void askReturnsAnswer_data();
    void askReturnsAnswer();
    void askSurvivesParentDestroyed();
    void widgetTree();
    void scaledGeometry();
    void colours();
    void screenshot();

private:
    bool m_haveExpected = false;
    Expected m_expected = {};
};

void tst_ConfirmWnd::initTestCase()
{
    InitResources();
    const int dpi = qRound(QGuiApplication::primaryScreen()->logicalDotsPerInch());
    m_haveExpected = ExpectedAt(dpi, &m_expected);
}

void tst_ConfirmWnd::askReturnsAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("withParent");
    QTest::addColumn<int>("result");
    QTest::newRow("confirm") << QStringLiteral("确定") << true << 1;
    QTest::newRow("cancel") << QStringLiteral("取消") << true << 0;
    QTest::newRow("escape") << QStringLiteral("Esc") << true << 0;
    // The worker's error messages come without a parent.
    QTest::newRow("confirm, no parent") << QStringLiteral("确定") << false << 1;
    QTest::newRow("escape, no parent") << QStringLiteral("Esc") << false << 0;
}

void tst_ConfirmWnd::askReturnsAnswer()
{
    QFETCH(QString, answer);
    QFETCH(bool, withParent);
    QFETCH(int, result);

    ParentWindow parent;
    QVERIFY(QTest::qWaitForWindowExposed(&parent.widget));

    const QString question = QStringLiteral("确定要取消安装并退出吗?");
    QRect dialogGeometry;
    QString shownText;
    bool modal = false;
    bool timedOut = false;
    WhenDialogShown(
        [&](BkUConfirmWnd *dialog) {
            dialogGeometry = dialog->frameGeometry();
            shownText = dialog->findChild<QLabel *>(QStringLiteral("text"))->text();
            modal = dialog->isModal();
            if (answer == QStringLiteral("Esc"))
                QTest::keyClick(dialog, Qt::Key_Escape);
            else if (answer == QStringLiteral("取消"))
                QTest::mouseClick(CancelButton(dialog), Qt::LeftButton);
            else
                QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnDo")), Qt::LeftButton);
        },
        &timedOut);

    QCOMPARE(BkUConfirmWnd::ask(question, withParent ? &parent.widget : nullptr), result);
    QVERIFY2(!timedOut, "the dialog never showed");
    QCOMPARE(shownText, question);
    QVERIFY(modal);
    // Centred over the parent window, or on the screen without one. Qt shifts the dialog up
    // and left by its guess of a window frame, 10 x 40 where no window has one to measure.
    const QRect around
        = withParent ? parent.widget.frameGeometry() : QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint offset = dialogGeometry.center() - around.center();
    QVERIFY2(offset.x() >= -11 && offset.x() <= 1 && offset.y() >= -41 && offset.y() <= 1,
             qPrintable(QStringLiteral("dialog centre is off by %1,%2").arg(offset.x()).arg(offset.y())));
    // Nothing of the dialog is left once ask has returned.
    QVERIFY(parent.widget.findChildren<BkUConfirmWnd *>().isEmpty());
    for (QWidget *window : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<BkUConfirmWnd *>(window));
}

// A parent destroyed while the question is open (the window closing from inside the
// dialog's event loop) takes the dialog with it; ask then reports a rejection.
void tst_ConfirmWnd::askSurvivesParentDestroyed()
{
    auto *parent = new ParentWindow;
    QVERIFY(QTest::qWaitForWindowExposed(&parent->widget));
    bool timedOut = false;
    WhenDialogShown([&](BkUConfirmWnd *) { delete parent; }, &timedOut);
    QCOMPARE(BkUConfirmWnd::ask(QStringLiteral("x"), &parent->widget), 0);
    QVERIFY(!timedOut);
}

void tst_ConfirmWnd::widgetTree()
{
    BkUConfirmWnd dialog(nullptr);
    QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(dialog.windowFlags().testFlag(Qt::Dialog));
    QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(!dialog.layout());

    auto *frame = dialog.findChild<QWidget *>(QStringLiteral("frame"));
    QVERIFY(frame);
    QCOMPARE(frame->parentWidget(), &dialog);
    auto *column = qobject_cast<QVBoxLayout *>(frame->layout());
    QVERIFY(column);
    QCOMPARE(column->count(), 4);

    auto *title = qobject_cast<QLabel *>(column->itemAt(0)->widget());
    auto *text = qobject_cast<QLabel *>(column->itemAt(1)->widget());
    QWidget *buttonRow = column->itemAt(2)->widget();
    QVERIFY(title && text && buttonRow);
    QVERIFY(column->itemAt(3)->spacerItem());
    QCOMPARE(title->objectName(), QStringLiteral("title"));
    QCOMPARE(title->text(), QStringLiteral("提示"));
    QCOMPARE(title->alignment(), Qt::AlignCenter);
    QCOMPARE(text->objectName(), QStringLiteral("text"));
    QCOMPARE(text->text(), QStringLiteral("确定要退出吗"));
    QCOMPARE(text->alignment(), Qt::AlignCenter);
    QVERIFY(text->wordWrap());
    QCOMPARE(buttonRow->objectName(), QStringLiteral("btngroup"));

    auto *row = qobject_cast<QHBoxLayout *>(buttonRow->layout());
    QVERIFY(row);
    QCOMPARE(row->count(), 4);
    auto *cancel = qobject_cast<QPushButton *>(row->itemAt(1)->widget());
    auto *confirm = qobject_cast<QPushButton *>(row->itemAt(2)->widget());
    QVERIFY(cancel && confirm);
    QCOMPARE(cancel->text(), QStringLiteral("取消"));
    QVERIFY(cancel->objectName().isEmpty());
    QCOMPARE(confirm->text(), QStringLiteral("确定"));
    QCOMPARE(confirm->objectName(), QStringLiteral("btnDo"));
    for (int i : {0, 3}) {
        QWidget *filler = row->itemAt(i)->widget();
        QVERIFY(filler && !qobject_cast<QPushButton *>(filler) && !qobject_cast<QLabel *>(filler));
    }

    // Rules in order, the confirm button's after the general button rule.
    const QString sheet = dialog.styleSheet();
    const QStringList selectors = {"BkUConfirmWnd", "#frame", "#title", "#text", "#btngroup", "QPushButton", "#btnDo"};
    int at = -1;
    for (const QString &selector : selectors) {
        const int next = sheet.indexOf(selector + QStringLiteral(" {"));
        QVERIFY2(next > at, qPrintable(selector));
        at = next;
    }
}

void tst_ConfirmWnd::scaledGeometry()
{
    if (!m_haveExpected)
        QSKIP("no expectations written for this DPI");

    BkUConfirmWnd dialog(nullptr);
    QCOMPARE(dialog.size(), QSize(m_expected.dialog, m_expected.dialogHeight));
    for (const QString &value : m_expected.sheetValues)
        QVERIFY2(dialog.styleSheet().contains(value), qPrintable(value));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *frame = dialog.findChild<QWidget *>(QStringLiteral("frame"));
    QCOMPARE(frame->geometry(), QRect(0, 0, m_expected.dialog, m_expected.dialogHeight));
    auto *title = dialog.findChild<QLabel *>(QStringLiteral("title"));
    QCOMPARE(title->geometry(), QRect(0, 0, m_expected.dialog, m_expected.title));

    auto *buttonRow = dialog.findChild<QWidget *>(QStringLiteral("btngroup"));
    QCOMPARE(buttonRow->layout()->spacing(), m_expected.spacing);
    auto *column = static_cast<QVBoxLayout *>(frame->layout());
    QCOMPARE(column->spacing(), 0);
    QCOMPARE(column->itemAt(3)->spacerItem()->sizeHint().height(), m_expected.spacing);
    // The row sits that far above the panel's bottom edge.
    QCOMPARE(buttonRow->geometry().bottom() + 1 + m_expected.spacing, m_expected.dialogHeight);

    auto *confirm = dialog.findChild<QPushButton *>(QStringLiteral("btnDo"));
    QPushButton *cancel = CancelButton(&dialog);
    QCOMPARE(confirm->size(), m_expected.button);
    QCOMPARE(cancel->size(), m_expected.button);
    // Side by side, the spacing apart, centred in the panel.
    const QPoint cancelAt = cancel->mapTo(frame, QPoint(0, 0));
    const QPoint confirmAt = confirm->mapTo(frame, QPoint(0, 0));
    QCOMPARE(confirmAt.x() - (cancelAt.x() + cancel->width()), m_expected.spacing);
    const int left = cancelAt.x();
    const int right = m_expected.dialog - (confirmAt.x() + confirm->width());
    QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("margins %1 and %2").arg(left).arg(right)));
}

// What the style sheet paints: panel, title strip and the two button colours, the confirm
// button's rule winning over the general one.
void tst_ConfirmWnd::colours()
{
    BkUConfirmWnd dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QImage shot = dialog.grab().toImage();

    auto colourAt = [&](QWidget *widget, QPoint offset) {
        return QColor(shot.pixel(widget->mapTo(&dialog, offset))).name().toUpper();
    };
    auto *frame = dialog.findChild<QWidget *>(QStringLiteral("frame"));
    auto *title = dialog.findChild<QLabel *>(QStringLiteral("title"));
    auto *confirm = dialog.findChild<QPushButton *>(QStringLiteral("btnDo"));
    QPushButton *cancel = CancelButton(&dialog);

    QCOMPARE(colourAt(title, QPoint(title->width() / 2, 3)), QStringLiteral("#383C4C"));
    QCOMPARE(colourAt(frame, QPoint(frame->width() / 2, title->height() + 5)), QStringLiteral("#454957"));
    QCOMPARE(colourAt(cancel, QPoint(cancel->width() / 2, 3)), QStringLiteral("#616573"));
    QCOMPARE(colourAt(confirm, QPoint(confirm->width() / 2, 3)), QStringLiteral("#FF595A"));
    // Rounded corners leave the corner pixel of the panel unpainted.
    QCOMPARE(qAlpha(shot.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(shot.pixel(frame->width() - 1, frame->height() - 1)), 0);
}

// HV_SCREENSHOT_DIR=<folder> saves the dialog there.
void tst_ConfirmWnd::screenshot()
{
    const QString folder = qEnvironmentVariable("HV_SCREENSHOT_DIR");
    if (folder.isEmpty())
        QSKIP("set HV_SCREENSHOT_DIR to save a screenshot");
    BkUConfirmWnd dialog(nullptr);
    dialog.findChild<QLabel *>(QStringLiteral("text"))->setText(QStringLiteral("确定要取消安装并退出吗?"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.grab().save(folder + QStringLiteral("/dialogs-confirm.png")));
}

QTEST_MAIN(tst_ConfirmWnd)
#include "tst_confirmwnd.moc"
