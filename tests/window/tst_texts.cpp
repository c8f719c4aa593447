/*
 * Measures the window's and the dialog's texts in Chinese and English against the widgets that
 * hold them, and checks which language is picked from the system's list. A row first puts its
 * language in place and then builds the window, so that the texts are made in that language. One
 * window is led through its install, progress and finish pages by button clicks and hand-fed
 * worker messages. The dialog blocks its caller, so it is measured from a timer that fires inside
 * the dialog's own event loop.
 */
#include "resources/resources.h"
#include "window/bkuconfirmwnd.h"
#include "window/doduvezupdate.h"
#include "window/dpiscale.h"
#include "window/stylesheet.h"
#include "window/tiptext.h"
#include "window/translation.h"
#include "worker/bkinstallthread.h"

#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

namespace {

// A worker that does nothing: the window's progress and finish pages without an installation.
class IdleWorker : public BKInstallThread
{
public:
    using BKInstallThread::BKInstallThread;

protected:
    void run() override { }
};

QRect InWindow(QWidget *window, QWidget *widget)
{
    // Widgets may sit inside other widgets, so the corner is mapped to the window rather than
    // taken from `geometry()`, which is relative to the parent.
    return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

} // namespace

// The window's texts in each language fit their widgets at the DPI of the test's screen: no
// text is cut, none runs out of the window or into a neighbour.
class tst_Texts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void languageFollowsTheSystem_data();
    void languageFollowsTheSystem();
    void textsFit_data();
    void textsFit();
    void dialogTextsFit_data();
    void dialogTextsFit();

private:
    void useLanguage(const QString &language);
    void verifyInside(QWidget *window, QWidget *widget);
    void verifyTextFits(QWidget *widget, const QString &text, int reserved = 0);

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<QTranslator> m_translator;
    // A guarded pointer: it turns null when the window is destroyed, so `cleanup` can delete it
    // without knowing whether it still exists.
    QPointer<DoduvEZUpDate> m_window;
};

void tst_Texts::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Hollyvane"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovazevere"));
    InitResources();
    InstallApplicationStyle(qApp, DpiScale(QGuiApplication::primaryScreen()));
}

void tst_Texts::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    const QString root = m_tmp->path();
    // The finish page names a desktop shortcut when this folder exists, which gives the longest
    // note for `textsFit`. The variables below move the home and data folders into the temporary
    // directory, since that page also makes the shortcuts.
    QVERIFY(QDir(root).mkpath(QStringLiteral("user/Desktop")));
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/user")));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(root));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + QStringLiteral("/data")));
    qputenv("ProgramFiles", QFile::encodeName(root));
}

void tst_Texts::cleanup()
{
    // The window goes first, while its translator is still installed. The translator is taken out
    // of the application before it is freed, since the application holds a bare pointer to it;
    // with Chinese it was never installed and the removal does nothing.
    delete m_window;
    if (m_translator)
        QCoreApplication::removeTranslator(m_translator.get());
    m_translator.reset();
    m_tmp.reset();
}

void tst_Texts::useLanguage(const QString &language)
{
    m_translator.reset(new QTranslator);
    if (language == QLatin1String("zh")) {
        // Chinese is the language of the source texts, so there is no translation to load: failure
        // is the expected answer here and no translator is installed.
        QVERIFY(!LoadTranslation(m_translator.get(), language));
        return;
    }
    QVERIFY2(LoadTranslation(m_translator.get(), language), qPrintable(language));
    QVERIFY(QCoreApplication::installTranslator(m_translator.get()));
}

void tst_Texts::verifyInside(QWidget *window, QWidget *widget)
{
    const QRect area = InWindow(window, widget);
    QVERIFY2(window->rect().contains(area),
             qPrintable(QStringLiteral("%1 at (%2, %3) %4 x %5 leaves the window")
                            .arg(widget->objectName())
                            .arg(area.x())
                            .arg(area.y())
                            .arg(area.width())
                            .arg(area.height())));
}

// The text on one line in the widget's font, beside `reserved` pixels (an icon), within the
// widget's width less a border of 2 pixels a side, and within its height.
void tst_Texts::verifyTextFits(QWidget *widget, const QString &text, int reserved)
{
    // `reserved` is added to the text's width. With an 80 pixel text and a 24 pixel icon the
    // widget must be at least 80 + 24 + 4 = 108 pixels wide.
    const QFontMetrics metrics = widget->fontMetrics();
    const int needed = metrics.horizontalAdvance(text) + reserved;
    const int room = widget->width() - 4;
    QVERIFY2(needed <= room,
             qPrintable(QStringLiteral("%1: \"%2\" needs %3 pixels, has %4")
                            .arg(widget->objectName(), text)
                            .arg(needed)
                            .arg(room)));
    QVERIFY2(metrics.height() <= widget->height(),
             qPrintable(QStringLiteral("%1: %2 pixels high in %3")
                            .arg(widget->objectName())
                            .arg(metrics.height())
                            .arg(widget->height())));
}

void tst_Texts::languageFollowsTheSystem_data()
{
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<QString>("language");
    // The rows fix the rule: the list is read from the front, the first entry that is Chinese or
    // English decides, and Chinese is the answer when there is none. Region, script and the `-` or
    // `_` form play no part: `de-DE, en-US` skips German and gives `en`.
    QTest::newRow("Chinese") << QStringList({"zh-CN"}) << "zh";
    QTest::newRow("Traditional Chinese") << QStringList({"zh-Hant-TW"}) << "zh";
    QTest::newRow("English") << QStringList({"en-US"}) << "en";
    QTest::newRow("British English, POSIX form") << QStringList({"en_GB"}) << "en";
    QTest::newRow("first of the two wins") << QStringList({"en-GB", "zh-CN"}) << "en";
    QTest::newRow("Chinese before English") << QStringList({"zh-CN", "en-US"}) << "zh";
    QTest::newRow("another language, then English") << QStringList({"de-DE", "en-US"}) << "en";
    QTest::newRow("neither: Chinese") << QStringList({"de-DE", "fr"}) << "zh";
    QTest::newRow("C locale: Chinese") << QStringList({"C"}) << "zh";
    QTest::newRow("none: Chinese") << QStringList() << "zh";
}

void tst_Texts::languageFollowsTheSystem()
{
    QFETCH(QStringList, uiLanguages);
    QFETCH(QString, language);
    QCOMPARE(ChooseLanguage(uiLanguages), language);
}

void tst_Texts::textsFit_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("Chinese") << "zh";
    QTest::newRow("English") << "en";
}

void tst_Texts::textsFit()
{
    QFETCH(QString, language);
    useLanguage(language);
    const DpiScale S(QGuiApplication::primaryScreen());
    m_window = new DoduvEZUpDate([](const QString &installPath) { return new IdleWorker(installPath); });
    DoduvEZUpDate *w = m_window;
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Both sides are booleans: the Chinese caption must appear exactly when the row asks for
    // Chinese. Without this an English row could pass while measuring Chinese texts.
    QCOMPARE(w->findChild<QPushButton *>(QStringLiteral("m_pBtnInstall"))->text() == QStringLiteral("立即安装"),
             language == QLatin1String("zh"));

    // The install page with the custom-install panel open.
    auto *custom = w->findChild<QPushButton *>(QStringLiteral("m_pBtnCustom"));
    custom->click();
    QCoreApplication::processEvents();
    for (const char *name : {"m_pBtnInstall", "m_pBtnSelectPath"}) {
        auto *button = w->findChild<QPushButton *>(QLatin1String(name));
        verifyTextFits(button, button->text());
    }
    verifyTextFits(custom, custom->text(), custom->iconSize().width() + S.Scale(4));
    QStringList row;
    QRect previous;
    for (const char *name : {"m_pCbAgree", "m_pLbProtocol", "m_pBtnCustom"}) {
        auto *widget = w->findChild<QWidget *>(QLatin1String(name));
        verifyInside(w, widget);
        // `expandedTo` leaves the size unchanged only when it is at least the hint in both
        // directions. The custom button is exempt because the style sheet fixes its size, and its
        // text was measured above.
        QVERIFY2(widget->size().expandedTo(widget->sizeHint()) == widget->size()
                     || name == QLatin1String("m_pBtnCustom"),
                 qPrintable(QStringLiteral("%1: %2 x %3, needs %4 x %5")
                                .arg(QLatin1String(name))
                                .arg(widget->width())
                                .arg(widget->height())
                                .arg(widget->sizeHint().width())
                                .arg(widget->sizeHint().height())));
        const QRect area = InWindow(w, widget);
        // The names run from left to right. `previous` is invalid for the first of them; after
        // that, `right()` is the last pixel inside, so widgets may touch: one at 30 that is 130
        // wide ends at 159, and a neighbour at 160 passes.
        QVERIFY2(!previous.isValid() || previous.right() < area.left(),
                 qPrintable(QStringLiteral("%1 overlaps its left neighbour").arg(QLatin1String(name))));
        previous = area;
    }
    for (const char *name : {"m_pEdtInstallPath", "m_pBtnSelectPath"})
        verifyInside(w, w->findChild<QWidget *>(QLatin1String(name)));

    // The reminder banner, above the box.
    w->findChild<QPushButton *>(QStringLiteral("m_pBtnInstall"))->click();
    const QList<TipText *> tips = w->findChildren<TipText *>();
    QCOMPARE(tips.size(), 1);
    verifyInside(w, tips.first());

    // The progress page: the status line left of the percentage at its widest.
    w->findChild<QCheckBox *>(QStringLiteral("m_pCbAgree"))->setChecked(true);
    // With the box ticked, the button that gave the reminder before now starts the idle worker and
    // turns to the progress page.
    w->findChild<QPushButton *>(QStringLiteral("m_pBtnInstall"))->click();
    // Unpacking fills the upper half of the scale: 50 + 1 * 50 / 1 = 100.
    w->slt_netReqFinish(BKInstallThread::IdExtract, QStringLiteral("{\"code\": 0, \"total\": 1, \"recv\": 1}"));
    QCoreApplication::processEvents();
    auto *status = w->findChild<QLabel *>(QStringLiteral("pLbTip"));
    auto *percent = w->findChild<QLabel *>(QStringLiteral("m_pLbProgress"));
    QCOMPARE(percent->text(), QStringLiteral("100%"));
    verifyInside(w, status);
    verifyInside(w, percent);
    // The percentage is aligned to the right of a wider label, so its text begins at the label's
    // left plus its width less the text's width. The status line has to end before that point, not
    // before the label.
    QVERIFY(InWindow(w, status).right() < InWindow(w, percent).left() + percent->width()
                - percent->fontMetrics().horizontalAdvance(percent->text()));

    // The finish page, with the longest note (both shortcuts made).
    w->slt_netReqFinish(BKInstallThread::IdFinished, QStringLiteral("{\"code\": 0}"));
    QCoreApplication::processEvents();
    for (const char *name : {"m_pLbFinishTitle", "m_pLbFinishDetail", "m_pLbFinishNote", "m_pBtnInstall"}) {
        auto *widget = w->findChild<QWidget *>(QLatin1String(name));
        QVERIFY2(widget->isVisible(), name);
        verifyInside(w, widget);
        verifyTextFits(widget, widget->property("text").toString());
    }
    qInfo("%s at %d DPI: every text fits", qPrintable(language), int(S.dpi));
}

void tst_Texts::dialogTextsFit_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    for (const char *language : {"zh", "en"}) {
        // Data rows are made before a language is loaded, so this column holds a marker and not
        // the message: empty for the close question, otherwise the long failure.
        QTest::addRow("%s, close question", language) << language << QString();
        QTest::addRow("%s, longest failure with its detail", language) << language << QStringLiteral("longest");
    }
}

void tst_Texts::dialogTextsFit()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    useLanguage(language);
    // Translated now that the language is in place.
    const QString message = text.isEmpty()
        ? QCoreApplication::translate("DoduvEZUpDate", "确定要取消安装并退出吗?")
        : QCoreApplication::translate("BKInstallThread", "安装包版本低于已安装的版本，请联系客服！") + QLatin1Char('\r')
            + QCoreApplication::translate("BKInstallThread", "安装包版本%1低于已安装版本%2")
                  .arg(QStringLiteral("1.0.24"), QStringLiteral("1.0.25"));

    bool checked = false;
    QTimer poll;
    // `ask` does not return until the dialog is closed, so the checks run from this timer while it
    // waits.
    connect(&poll, &QTimer::timeout, [&]() {
        auto *dialog = qobject_cast<BkUConfirmWnd *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        auto *label = dialog->findChild<QLabel *>(QStringLiteral("text"));
        // The whole message, wrapped, within the space the panel gives it.
        const int needed = label->heightForWidth(label->width());
        QVERIFY2(needed <= label->height(),
                 qPrintable(QStringLiteral("the message needs %1 pixels, has %2").arg(needed).arg(label->height())));
        for (QPushButton *button : dialog->findChildren<QPushButton *>())
            verifyTextFits(button, button->text());
        auto *frame = dialog->findChild<QWidget *>(QStringLiteral("frame"));
        for (QWidget *part : {static_cast<QWidget *>(label), frame->findChild<QWidget *>(QStringLiteral("btngroup"))})
            QVERIFY(frame->rect().contains(QRect(part->mapTo(frame, QPoint(0, 0)), part->size())));
        checked = true;
        dialog->reject();
    });
    poll.start(20);
    BkUConfirmWnd::ask(message, nullptr);
    // Guards against a run in which `ask` returned without the dialog having been measured.
    QVERIFY(checked);
}

QTEST_MAIN(tst_Texts)
#include "tst_texts.moc"
