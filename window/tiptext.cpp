#include "tiptext.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "window/dpiscale.h"

TipText::TipText(QWidget *parent)
    : QWidget(parent)
{
    // A child of the window that shows it, not a window of its own.
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    // The banner lies over the lower edge of the install button: a press there, once the box is
    // ticked, belongs to the button.
    setAttribute(Qt::WA_TransparentForMouseEvents);

    const DpiScale S(QGuiApplication::primaryScreen());
    m_font.setPixelSize(S.Scale(14));
}

TipText::~TipText() = default;

void TipText::setText(const QString &text)
{
    m_strText = text;
    const DpiScale T(screen());
    const QRect bounds = QFontMetrics(m_font).boundingRect(m_strText);
    resize(bounds.width() + T.Scale(30), bounds.height() + T.Scale(30));
}

void TipText::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    const DpiScale T(screen());
    const int w = width();
    const int h = height();

    QPainter painter(this);
    // Qt 5.15 folds the old high-quality hint into this one.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(m_font);
    painter.setPen(QColor(QStringLiteral("white")));
    // The bubble follows the text's size and gives up its own proportions.
    painter.drawImage(QRect(0, 0, w, h), QImage(QStringLiteral(":/img/tiptext-bk")));
    painter.drawText(QPoint(T.Scale(15), h - T.Scale(20)), m_strText);
}
