#include "window/doduvezupdate.h"

#include "hollyvane/config.h"
#include "platform/desktop/installrecord.h"
#include "platform/environment.h"
#include "window/bkuconfirmwnd.h"
#include "window/desktopintegration.h"
#include "window/dpiscale.h"
#include "window/tiptext.h"
#include "window/updatestart.h"
#include "worker/bkinstallthread.h"
#include "worker/trace.h"

#include <array>
#include <climits>
#include <cmath>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDesktopServices>
#include <QFileDialog>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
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
    return QStringLiteral("立即安装");
}

QString OpenText()
{
    return QStringLiteral("立即打开");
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

    m_pLbBackImg = new QLabel(this);
    m_pLbBackImg->setObjectName(QStringLiteral("m_pLbBackImg"));
    m_pLbBackImg->resize(S.ScaleX(600), S.ScaleY(323));
    m_pLbBackImg->move(0, 0);
    m_pLbBackImg->setScaledContents(true);
    m_pLbBackImg->setPixmap(QPixmap(QStringLiteral(":/img/install-bk")));

    m_pLbSplit = new QLabel(this);
    m_pLbSplit->setObjectName(QStringLiteral("m_pLbSplit"));
    m_pLbSplit->move(0, S.Scale(323));

    m_pLbTitleIcon = new QLabel(this);
    m_pLbTitleIcon->setObjectName(QStringLiteral("m_pLbTitleIcon"));
    m_pLbTitleIcon->move(S.ScaleX(14), S.ScaleY(14));

    m_pBtnClose = new QPushButton(this);
    m_pBtnClose->setObjectName(QStringLiteral("m_pBtnClose"));
    m_pBtnClose->move(S.ScaleX(564), S.ScaleY(14));

    pLbTip = new QLabel(QStringLiteral("正在安装") + QGuiApplication::applicationDisplayName(), this);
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
    m_pPbDownload->hide();

    m_pBtnInstall = new QPushButton(InstallText(), this);
    m_pBtnInstall->setObjectName(QStringLiteral("m_pBtnInstall"));
    m_pBtnInstall->move(S.ScaleX(211), S.ScaleY(305));

    m_pCbAgree = new QCheckBox(this);
    m_pCbAgree->setObjectName(QStringLiteral("m_pCbAgree"));
    m_pCbAgree->setText(QStringLiteral("我已仔细阅读并同意"));
    m_pCbAgree->setChecked(false);
    m_pCbAgree->move(S.ScaleX(30), S.ScaleY(380));

    m_pLbProtocol = new QLabel(this);
    m_pLbProtocol->setObjectName(QStringLiteral("m_pLbProtocol"));
    m_pLbProtocol->setTextFormat(Qt::RichText);
    m_pLbProtocol->setText(QStringLiteral("<p style=\"color: #878787;\">"
                                          "<a style=\"color: #353535;\" href=\"%1\">《许可及服务协议》</a>"
                                          " 和 "
                                          "<a style=\"color: #353535;\" href=\"%2\">《隐私保护指引》</a>"
                                          "</p>")
                               .arg(QStringLiteral(HOLLYVANE_SERVICE_AGREEMENT_URL).toHtmlEscaped(),
                                    QStringLiteral(HOLLYVANE_PRIVACY_URL).toHtmlEscaped()));
    m_pLbProtocol->setAlignment(Qt::AlignLeft);
    m_pLbProtocol->move(S.ScaleX(160), S.ScaleY(380));

    m_pBtnCustom = new QPushButton(QStringLiteral("自定义安装"), this);
    m_pBtnCustom->setLayoutDirection(Qt::RightToLeft);
    m_pBtnCustom->setObjectName(QStringLiteral("m_pBtnCustom"));
    m_pBtnCustom->move(S.ScaleX(484), S.ScaleY(378));
    m_pBtnCustom->setIconSize(QSize(S.ScaleX(20), S.ScaleY(20)));
    m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/down")));

    // The install folder: the recorded one (update mode), else Program Files\Hollyvane\.
    ProgramFilesBuffer programFiles {};
    ExpandEnvironmentStringsW(PTEXT("%ProgramFiles%"), programFiles.data(), static_cast<DWORD>(programFiles.size()));
    const QString installPath
        = updateMode ? recordedPath : DefaultInstallPath(FromBuffer(programFiles), QCoreApplication::applicationName());

    m_pEdtInstallPath = new QLineEdit(installPath, this);
    m_pEdtInstallPath->setObjectName(QStringLiteral("m_pEdtInstallPath"));
    m_pEdtInstallPath->setReadOnly(true);
    m_pEdtInstallPath->move(S.ScaleX(30), S.ScaleY(414));
    m_pEdtInstallPath->hide();

    m_pBtnSelectPath = new QPushButton(QStringLiteral("浏览"), this);
    m_pBtnSelectPath->setObjectName(QStringLiteral("m_pBtnSelectPath"));
    m_pBtnSelectPath->move(S.ScaleX(502), S.ScaleY(414));
    m_pBtnSelectPath->hide();

    // ---- Handlers ----
    connect(m_pBtnClose, &QPushButton::clicked, m_pBtnClose, [this]() {
        if (m_pBtnInstall->text() == InstallText()) {
            if (BkUConfirmWnd::ask(QStringLiteral("确定要取消安装并退出吗?"), this) == 1)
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
            tip->setText(QStringLiteral("请勾选同意《许可及服务协议》和《隐私保护协议》"));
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
    });

    connect(m_pLbProtocol, &QLabel::linkActivated, m_pLbProtocol,
            [](const QString &link) { QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode)); });

    connect(m_pBtnCustom, &QPushButton::clicked, m_pBtnCustom, [this]() {
        const DpiScale P(QGuiApplication::primaryScreen());
        if (!m_bCustomOpen) {
            resize(P.ScaleX(600), P.ScaleY(466));
            m_bCustomOpen = true;
            m_pEdtInstallPath->show();
            m_pBtnSelectPath->show();
            m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/up")));
        } else {
            resize(P.ScaleX(600), P.ScaleY(426));
            m_bCustomOpen = false;
            m_pEdtInstallPath->hide();
            m_pBtnSelectPath->hide();
            m_pBtnCustom->setIcon(QIcon(QStringLiteral(":/img/down")));
        }
    });

    connect(m_pBtnSelectPath, &QPushButton::clicked, m_pBtnSelectPath, [this, programFiles]() {
        const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("选择安装路径"),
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
    pLbTip->setText(QStringLiteral("正在更新") + QGuiApplication::applicationDisplayName());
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
        const QString text = message.value(QLatin1String("message")).toString() + QLatin1Char('\r')
            + message.value(QLatin1String("error")).toString();
        BkUConfirmWnd::ask(text, nullptr);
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
    IntegrateDesktop(installPath);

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

    // The worker names the version of the package it installed, when the package carries one.
    // Recorded beside the install folder and in the system's list of installed programs.
    RecordInstallation(installPath, message.value(QLatin1String("version")).toString());
}

void DoduvEZUpDate::mousePressEvent(QMouseEvent *event)
{
    m_ptPress = event->pos();
}

void DoduvEZUpDate::mouseReleaseEvent(QMouseEvent *)
{
    m_ptPress = QPoint(0, 0);
}

void DoduvEZUpDate::mouseMoveEvent(QMouseEvent *event)
{
    if (m_ptPress.isNull())
        return;
    move(event->globalPos() - m_ptPress);
}
