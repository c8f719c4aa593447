#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

// A transient one-line reminder: white text on the bubble picture, a child of the window
// that shows it. It deletes itself when closed.
class TipText : public QWidget
{
    Q_OBJECT
public:
    explicit TipText(QWidget *parent);
    ~TipText() override;

    // Stores the text and sizes the banner to it, with a margin around the text.
    void setText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_strText;
    QFont m_font;
};
