#pragma once

#include <QLabel>

/// The window's status line. A text too long for it, a report naming a deep output folder say,
/// shows its longest lines shortened in the middle, where a path says least, and the whole text
/// in its tooltip; text() stays the whole text.
class StatusLine : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

    /// The text as the line shows it.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};
