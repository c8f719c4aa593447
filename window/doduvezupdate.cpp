#include "window/doduvezupdate.h"

#include "hollyvane/config.h"
#include "platform/desktop/installrecord.h"
#include "platform/environment.h"
#include "window/bkuconfirmwnd.h"
#include "window/desktopintegration.h"
#include "window/dpiscale.h"
#include "window/texts.h"
#include "window/tiptext.h"
#include "window/updatestart.h"
#include "worker/bkinstallthread.h"
#include "worker/trace.h"

#include <array>
#include <climits>
#include <cmath>
#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>

namespace {

// The install button's text doubles as the window's state: before an installation and after.
QString InstallText()
{
    return WindowTexts::InstallNow();
}

QString OpenText()
{
    return WindowTexts::OpenNow();
}

// Tells assistive technology that the widget's text changed (a screen reader reads it out).
void Announce(QWidget *widget)
{
    QAccessibleEvent nameChanged(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
}

// An agreement link: one Tab stop, at which its link has the focus (drawn as selected) and
// Enter opens it. A plain label takes a first Tab for itself and only a second for its link.
class LinkLabel final : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QLabel::focusInEvent(event);
        // Only a Tab hands the focus on to the link: a click opens it by itself, and a window
        // that becomes active must not move its focus.
        const bool tab = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        if (tab && !hasSelectedText())
            QLabel::focusNextPrevChild(true);
    }
};

// An agreement link as assistive technology sees it: a link whose press action opens it, as
// Enter and a click do.
class LinkAccessible final : public QAccessibleWidget
{
public:
    explicit LinkAccessible(QLabel *link)
        : QAccessibleWidget(link, QAccessible::Link)
    { }

    QStringList actionNames() const override { return QStringList(pressAction()) + QAccessibleWidget::actionNames(); }

    void doAction(const QString &actionName) override
    {
        auto *link = static_cast<QLabel *>(widget());
        if (actionName == pressAction())
            emit link->linkActivated(link->property(LinkUrlProperty).toString());
        else
            QAccessibleWidget::doAction(actionName);
    }

    static constexpr const char *LinkUrlProperty = "hollyvaneLinkUrl";
};

QAccessibleInterface *LinkAccessibleFactory(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    if (label && label->property(LinkAccessible::LinkUrlProperty).isValid())
        return new LinkAccessible(label);
    return nullptr;
}

// One agreement link: a label of its own that opens its link with Enter or a click (the
// window's handler does the opening).
QLabel *NewLink(const QString &text, const char *url, QWidget *parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(LinkAccessibleFactory), true);
    Q_UNUSED(factoryInstalled)
    auto *link = new LinkLabel(parent);
    link->setProperty(LinkAccessible::LinkUrlProperty, QString::fromUtf8(url));
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a style=\"color: #353535;\" href=\"%1\">%2</a>")
                      .arg(QString::fromUtf8(url).toHtmlEscaped(), text.toHtmlEscaped()));
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setFocusPolicy(Qt::StrongFocus);
    link->setAccessibleName(text);
    link->setAccessibleDescription(WindowTexts::LinkDescription());
    return link;
}

// A text of the finish page: centred across the window, over the finish picture.
QLabel *NewFinishText(const char *name, const DpiScale &S, int y, int height, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignCenter);
    label->resize(S.ScaleX(600), S.ScaleY(height));
    label->move(0, S.ScaleY(y));
    label->hide();
    return label;
}

// The error dialog's text: the message, and the detail after a line break where it says more
// than the message (a detail the message already holds is not repeated).
QString FailureText(const QString &message, const QString &error)
{
    if (error.isEmpty() || message.contains(error))
        return message;
    if (message.isEmpty())
        return error;
    return message + QLatin1Char('\r') + error;
}

using ProgramFilesBuffer = std::array<WCHAR, MAX_PATH>;

QString FromBuffer(const ProgramFilesBuffer &buffer)
{
    return QString::fromUtf16(reinterpret_cast<const ushort *>(buffer.data()));
}

// A member of a result message read as a 32-bit int: only a whole number in range counts,
// anything else (missing, text, fraction, too large) reads as 0.
int ReadInt(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < INT_MIN || number > INT_MAX)
        return 0;
    return static_cast<int>(number);
}

// The percentage of one progress message: recv / total x 100 in single precision, truncated,
// halved for the phase, plus 50 for unpacking. False when total gives no percentage.
bool ProgressValue(int type, int total, int recv, int *value)
{
    if (total <= 0)
        return false;
    const float totalF = static_cast<float>(total);
    const float recvF = static_cast<float>(recv);
    const float percentF = recvF / totalF * 100.0f;
    // recv far beyond total must not overflow the int.
    int percent;
    if (percentF >= 2147483648.0f)
        percent = INT_MAX;
    else if (percentF <= -2147483648.0f)
        percent = INT_MIN;
    else
        percent = static_cast<int>(percentF);
    *value = percent / 2 + (type == BKInstallThread::IdExtract ? 50 : 0);
    return true;
}

} // namespace

DoduvEZUpDate::DoduvEZUpDate(QWidget *parent)
    : DoduvEZUpDate(nullptr, InstallThreadFactory(), parent)
{ }

DoduvEZUpDate::DoduvEZUpDate(InstallThreadFactory createInstallThread, QWidget *parent)
    : DoduvEZUpDate(nullptr, std::move(createInstallThread), parent)
{ }

DoduvEZUpDate::DoduvEZUpDate(UpdateStart *start, QWidget *parent)
    : DoduvEZUpDate(start, InstallThreadFactory(), parent)
{ }

DoduvEZUpDate::DoduvEZUpDate(UpdateStart *start, InstallThreadFactory createInstallThread, QWidget *parent)
    : QWidget(parent)
    , m_ptPress(0, 0)
    , m_bCustomOpen(false)
    , m_createInstallThread(std::move(createInstallThread))
{
    // Update mode: the installation needs nothing of what the window shows, so its worker runs
    // before the widgets, pictures and fonts are made (started by the caller, or else here).
    // Its messages are handled only once the event loop runs, by which time the window is
    // complete and shown: none is lost or seen early.
    if (!start)
        start = new UpdateStart(m_createInstallThread, this);
    const QString recordedPath = start->installPath();
    const bool updateMode = !recordedPath.isEmpty();
    if (updateMode) {
        HV_TRACE("DoduvEZUpDate::DoduvEZUpDate") << recordedPath;
        m_pInstallThread = start->installThread();
        start->attach(this);
    }

    const DpiScale S(QGuiApplication::primaryScreen());

    setWindowFlags(Qt::FramelessWindowHint);
    resize(S.Scale(600), S.Scale(426));
    // The window holds the focus until the user moves it (Tab) or clicks: no control shows a
    // focus frame at the start, and Escape reaches the window.
    setFocusPolicy(Qt::ClickFocus);

    m_pLbBackImg = new QLabel(this);
    m_pLbBackImg->setObjectName(QStringLiteral("m_pLbBackImg"));
    m_pLbBackImg->resize(S.ScaleX(600), S.ScaleY(323));
    m_pLbBackImg->move(0, 0);
    m_pLbBackImg->setScaledContents(true);
    m_pLbBackImg->setPixmap(QPixmap(QStringLiteral(":/img/install-bk")));
    // Decorative pictures carry no name for assistive technology.
    m_pLbBackImg->setAccessibleName(QString());

    m_pLbSplit = new QLabel(this);
    m_pLbSplit->setObjectName(QStringLiteral("m_pLbSplit"));
    m_pLbSplit->move(0, S.Scale(323));

    m_pLbTitleIcon = new QLabel(this);
    m_pLbTitleIcon->setObjectName(QStringLiteral("m_pLbTitleIcon"));
    m_pLbTitleIcon->move(S.ScaleX(14), S.ScaleY(14));
    m_pLbTitleIcon->setAccessibleName(QCoreApplication::applicationName());

    m_pBtnClose = new QPushButton(this);
    m_pBtnClose->setObjectName(QStringLiteral("m_pBtnClose"));
    m_pBtnClose->move(S.ScaleX(564), S.ScaleY(14));
    m_pBtnClose->setAccessibleName(WindowTexts::CloseName());
    m_pBtnClose->setAccessibleDescription(WindowTexts::CloseDescription());

    pLbTip = new QLabel(WindowTexts::Installing(QGuiApplication::applicationDisplayName()), this);
    pLbTip->setObjectName(QStringLiteral("pLbTip"));
    pLbTip->move(S.ScaleX(60), S.ScaleY(353));
    pLbTip->hide();

    m_pLbProgress = new QLabel(QStringLiteral("0%"), this);
    m_pLbProgress->setObjectName(QStringLiteral("m_pLbProgress"));
    m_pLbProgress->setAlignment(Qt::AlignRight);
    m_pLbProgress->move(S.ScaleX(490), S.ScaleY(353));
    m_pLbProgress->hide();

    m_pPbDownload = new QProgressBar(this);
    m_pPbDownload->setObjectName(QStringLiteral("m_pPbDownload"));
    m_pPbDownload->setRange(0, 100);
    m_pPbDownload->setTextVisible(false);
    m_pPbDownload->move(S.ScaleX(60), S.ScaleY(388));
    m_pPbDownload->setAccessibleName(WindowTexts::ProgressName());
    m_pPbDownload->hide();

    m_pBtnInstall = new QPushButton(InstallText(), this);
    m_pBtnInstall->setObjectName(QStringLiteral("m_pBtnInstall"));
    m_pBtnInstall->move(S.ScaleX(211), S.ScaleY(305));

    m_pCbAgree = new QCheckBox(this);
    m_pCbAgree->setObjectName(QStringLiteral("m_pCbAgree"));
    m_pCbAgree->setText(WindowTexts::Agree());
    m_pCbAgree->setAccessibleDescription(WindowTexts::ServiceAgreement() + WindowTexts::And()
                                         + WindowTexts::PrivacyGuidelines());
    m_pCbAgree->setChecked(false);
    m_pCbAgree->move(S.ScaleX(30), S.ScaleY(380));

    m_pLbProtocol = new QLabel(this);
    m_pLbProtocol->setObjectName(QStringLiteral("m_pLbProtocol"));
    m_pLbProtocol->setAlignment(Qt::AlignLeft);
    // A translation of the box's text longer than the Chinese one moves the links to its right,
    // a small gap apart, instead of under it.
    m_pCbAgree->ensurePolished();
    // Sized to its text now: on Windows a child shown with its window may keep the default
    // 100 x 30 pixels, which cut the box's text.
    m_pCbAgree->adjustSize();
    const int agreeRight = m_pCbAgree->x() + m_pCbAgree->sizeHint().width();
    m_pLbProtocol->move(agreeRight > S.ScaleX(160) ? agreeRight + S.Scale(4) : S.ScaleX(160), S.ScaleY(380));
    m_pLbService = NewLink(WindowTexts::ServiceAgreement(), HOLLYVANE_SERVICE_AGREEMENT_URL, m_pLbProtocol);
    m_pLbService->setObjectName(QStringLiteral("m_pLbService"));
    m_pLbAnd = new QLabel(WindowTexts::And(), m_pLbProtocol);
    m_pLbAnd->setObjectName(QStringLiteral("m_pLbAnd"));
    m_pLbAnd->setTextFormat(Qt::PlainText);
    m_pLbPrivacy = NewLink(WindowTexts::PrivacyGuidelines(), HOLLYVANE_PRIVACY_URL, m_pLbProtocol);
    m_pLbPrivacy->setObjectName(QStringLiteral("m_pLbPrivacy"));
    auto *protocolLayout = new QHBoxLayout(m_pLbProtocol);
    protocolLayout->setContentsMargins(0, 0, 0, 0);
    protocolLayout->setSpacing(0);
    // The row takes the size of the three labels once the style sheet has reached them.
    protocolLayout->setSizeConstraint(QLayout::SetFixedSize);
    protocolLayout->addWidget(m_pLbService);
    protocolLayout->addWidget(m_pLbAnd);
    protocolLayout->addWidget(m_pLbPrivacy);

    m_pBtnCustom = new QPushButton(WindowTexts::CustomInstall(), this);
    m_pBtnCustom->setLayoutDirection(Qt::RightToLeft);
    m_pBtnCustom->setObjectName(QStringLiteral("m_pBtnCustom"));
    m_pBtnCustom->move(S.ScaleX(484), S.ScaleY(378));
    m_pBtnCustom->setIconSize(QSize(S.ScaleX(20), S.ScaleY(20)));
    m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/down")));
    m_pBtnCustom->setAccessibleDescription(WindowTexts::CustomInstallDescription(false));

    // The install folder: the recorded one (update mode), else Program Files\Hollyvane\.
    ProgramFilesBuffer programFiles {};
    ExpandEnvironmentStringsW(PTEXT("%ProgramFiles%"), programFiles.data(), static_cast<DWORD>(programFiles.size()));
    const QString installPath
        = updateMode ? recordedPath : DefaultInstallPath(FromBuffer(programFiles), QCoreApplication::applicationName());

    m_pEdtInstallPath = new QLineEdit(installPath, this);
    m_pEdtInstallPath->setObjectName(QStringLiteral("m_pEdtInstallPath"));
    m_pEdtInstallPath->setReadOnly(true);
    m_pEdtInstallPath->move(S.ScaleX(30), S.ScaleY(414));
    m_pEdtInstallPath->setAccessibleName(WindowTexts::InstallPathName());
    m_pEdtInstallPath->setAccessibleDescription(WindowTexts::InstallPathDescription());
    m_pEdtInstallPath->hide();

    m_pBtnSelectPath = new QPushButton(WindowTexts::Browse(), this);
    m_pBtnSelectPath->setObjectName(QStringLiteral("m_pBtnSelectPath"));
    m_pBtnSelectPath->move(S.ScaleX(502), S.ScaleY(414));
    m_pBtnSelectPath->setAccessibleDescription(WindowTexts::ChooseFolder());
    m_pBtnSelectPath->hide();

    m_pLbFinishTitle = NewFinishText("m_pLbFinishTitle", S, 184, 46, this);
    m_pLbFinishDetail = NewFinishText("m_pLbFinishDetail", S, 236, 24, this);
    m_pLbFinishNote = NewFinishText("m_pLbFinishNote", S, 360, 20, this);

    // Tab follows the reading order: the top row, then the controls from top to bottom.
    setTabOrder(m_pBtnClose, m_pBtnInstall);
    setTabOrder(m_pBtnInstall, m_pCbAgree);
    setTabOrder(m_pCbAgree, m_pLbService);
    setTabOrder(m_pLbService, m_pLbPrivacy);
    setTabOrder(m_pLbPrivacy, m_pBtnCustom);
    setTabOrder(m_pBtnCustom, m_pEdtInstallPath);
    setTabOrder(m_pEdtInstallPath, m_pBtnSelectPath);
    setFocus();

    // ---- Handlers ----
    connect(m_pBtnClose, &QPushButton::clicked, m_pBtnClose, [this]() {
        if (m_pBtnInstall->text() == InstallText()) {
            if (BkUConfirmWnd::ask(WindowTexts::ConfirmCancel(), this) == 1)
                close();
        } else {
            close();
        }
    });

    connect(m_pBtnInstall, &QPushButton::clicked, m_pBtnInstall, [this]() {
        if (m_pBtnInstall->text() != InstallText()) {
            LaunchClient(m_pEdtInstallPath->text());
            close();
            return;
        }
        if (!m_pCbAgree->isChecked()) {
            // A reminder above the check box; every further press adds one more.
            auto *tip = new TipText(this);
            tip->setText(WindowTexts::TickAgreement());
            const DpiScale D(screen());
            const QPoint at = m_pCbAgree->pos();
            tip->move(at.x() - D.Scale(10), at.y() - tip->height() - D.Scale(5));
            tip->show();
            QTimer::singleShot(3000, Qt::CoarseTimer, tip, &QWidget::close);
            return;
        }
        const DpiScale P(QGuiApplication::primaryScreen());
        m_pBtnClose->hide();
        m_pBtnInstall->hide();
        m_pCbAgree->hide();
        m_pLbProtocol->hide();
        m_pBtnCustom->hide();
        m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/down")));
        resize(P.ScaleX(600), P.ScaleY(426));
        m_bCustomOpen = false;
        m_pEdtInstallPath->hide();
        m_pBtnSelectPath->hide();
        HV_TRACE("DoduvEZUpDate::DoduvEZUpDate") << m_pEdtInstallPath->text();
        StartInstallThread();
        pLbTip->show();
        m_pPbDownload->show();
        m_pLbProgress->show();
        Announce(pLbTip);
    });

    connect(m_pLbProtocol, &QLabel::linkActivated, m_pLbProtocol,
            [](const QString &link) { QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode)); });
    connect(m_pLbService, &QLabel::linkActivated, m_pLbProtocol, &QLabel::linkActivated);
    connect(m_pLbPrivacy, &QLabel::linkActivated, m_pLbProtocol, &QLabel::linkActivated);

    connect(m_pBtnCustom, &QPushButton::clicked, m_pBtnCustom, [this]() {
        const DpiScale P(QGuiApplication::primaryScreen());
        if (!m_bCustomOpen) {
            resize(P.ScaleX(600), P.ScaleY(466));
            m_bCustomOpen = true;
            m_pEdtInstallPath->show();
            m_pBtnSelectPath->show();
            m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/up")));
            m_pBtnCustom->setAccessibleDescription(WindowTexts::CustomInstallDescription(true));
        } else {
            resize(P.ScaleX(600), P.ScaleY(426));
            m_bCustomOpen = false;
            m_pEdtInstallPath->hide();
            m_pBtnSelectPath->hide();
            m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/down")));
            m_pBtnCustom->setAccessibleDescription(WindowTexts::CustomInstallDescription(false));
        }
    });

    connect(m_pBtnSelectPath, &QPushButton::clicked, m_pBtnSelectPath, [this, programFiles]() {
        const QString folder = QFileDialog::getExistingDirectory(this, WindowTexts::ChooseFolder(),
                                                                 FromBuffer(programFiles), QFileDialog::ShowDirsOnly);
        if (!folder.isEmpty())
            m_pEdtInstallPath->setText(folder + QLatin1Char('/') + QCoreApplication::applicationName()
                                       + QLatin1Char('/'));
    });

    if (!updateMode)
        return;

    // ---- Update mode: the progress state of the installation started above ----
    m_pBtnClose->hide();
    m_pBtnInstall->hide();
    m_pCbAgree->hide();
    m_pLbProtocol->hide();
    m_pBtnCustom->hide();
    resize(S.ScaleX(600), S.ScaleY(426));
    pLbTip->show();
    m_pPbDownload->show();
    m_pLbProgress->show();
    pLbTip->setText(WindowTexts::Updating(QGuiApplication::applicationDisplayName()));
    Announce(pLbTip);
}

void DoduvEZUpDate::StartInstallThread()
{
    const QString installPath = m_pEdtInstallPath->text();
    m_pInstallThread = m_createInstallThread ? m_createInstallThread(installPath) : new BKInstallThread(installPath);
    connect(m_pInstallThread, &BKInstallThread::netReqFinish, this, &DoduvEZUpDate::slt_netReqFinish,
            Qt::AutoConnection);
    // Released once it has finished: its last messages were queued before this, so none is
    // lost. A worker still running when the program ends is left to the process exit.
    connect(m_pInstallThread, &QThread::finished, m_pInstallThread, &QObject::deleteLater);
    m_pInstallThread->start();
}

// (QWidget has a member called data, hence the other name here.)
void DoduvEZUpDate::slt_netReqFinish(int type, QString json)
{
    const QJsonObject message = QJsonDocument::fromJson(json.toUtf8()).object();

    if (ReadInt(message, "code") != 0) {
        BkUConfirmWnd::ask(FailureText(message.value(QLatin1String("message")).toString(),
                                       message.value(QLatin1String("error")).toString()),
                           nullptr);
        close();
        return;
    }

    if (type == BKInstallThread::IdDownload || type == BKInstallThread::IdExtract) {
        int value = 0;
        // Without a known total (the server did not announce the size) the bar and the
        // label keep what they show.
        if (!ProgressValue(type, ReadInt(message, "total"), ReadInt(message, "recv"), &value))
            return;
        m_pPbDownload->setValue(value);
        // QProgressBar repaints itself for a new value only once the value has moved by more
        // than the style's chunk width (9 px on Linux, the theme's chunk under Windows), but the
        // style sheet's chunk is drawn exactly as wide as the value: without this the bar
        // trails the label.
        m_pPbDownload->update();
        m_pLbProgress->setText(QStringLiteral("%1%").arg(value));
        return;
    }

    if (type != BKInstallThread::IdFinished)
        return;

    const QString installPath = m_pEdtInstallPath->text();
    const Shortcuts shortcuts = IntegrateDesktop(installPath);
    ShowFinishPage(shortcuts.desktop, shortcuts.startMenu);

    // The worker names the version of the package it installed, when the package carries one.
    // Recorded beside the install folder and in the system's list of installed programs.
    RecordInstallation(installPath, message.value(QLatin1String("version")).toString());
}

void DoduvEZUpDate::ShowFinishPage(bool desktopShortcut, bool startMenuShortcut)
{
    const DpiScale S(QGuiApplication::primaryScreen());
    m_pBtnClose->show();
    m_pBtnInstall->show();
    m_pBtnInstall->setText(OpenText());
    m_pBtnInstall->move(S.ScaleX(210), S.ScaleY(273));
    m_pPbDownload->hide();
    m_pLbProgress->hide();
    pLbTip->hide();
    m_pLbSplit->hide();
    m_pLbBackImg->resize(S.ScaleX(600), S.ScaleY(426));
    m_pLbBackImg->setPixmap(QPixmap(QStringLiteral(":/img/fulfill")));

    // The texts over the picture claim only the shortcuts that were made.
    m_pLbFinishTitle->setText(WindowTexts::Finished());
    m_pLbFinishDetail->setText(WindowTexts::FinishedDetail(QCoreApplication::applicationName()));
    m_pLbFinishNote->setText(WindowTexts::ShortcutsNote(desktopShortcut, startMenuShortcut));
    m_pLbFinishTitle->show();
    m_pLbFinishDetail->show();
    m_pLbFinishNote->setVisible(!m_pLbFinishNote->text().isEmpty());
    // The open button takes the focus that the hidden progress page had nowhere to put.
    m_pBtnInstall->setFocus();
    Announce(m_pLbFinishTitle);
}

void DoduvEZUpDate::mousePressEvent(QMouseEvent *event)
{
    m_ptPress = event->pos();
}

void DoduvEZUpDate::mouseReleaseEvent(QMouseEvent *)
{
    m_ptPress = QPoint(0, 0);
}

void DoduvEZUpDate::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (m_pBtnClose->isVisible())
            m_pBtnClose->click();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Buttons outside a dialog leave these keys to their parent.
        if (auto *button = qobject_cast<QAbstractButton *>(focusWidget()); button && button->isVisible()) {
            button->click();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void DoduvEZUpDate::mouseMoveEvent(QMouseEvent *event)
{
    if (m_ptPress.isNull())
        return;
    move(event->globalPos() - m_ptPress);
}
