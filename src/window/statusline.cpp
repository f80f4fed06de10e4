/*
 * Fits the label's text into its area for display only. shownText does the work, and both painting
 * and the tooltip compare its result with text(): equal means that plain QLabel behaviour is
 * enough. Nothing is cached, so a resize or a new font counts at the next call.
 */
#include "statusline.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

// Used for measuring and for drawing alike; with different flags a text found to fit could be
// drawn cut off.
constexpr int WrappedLayout = Qt::AlignCenter | Qt::TextWordWrap;

} // namespace

QString StatusLine::shownText() const
{
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    const auto fits = [&](const QString &text) {
        return metrics.boundingRect(area, WrappedLayout, text).height() <= area.height();
    };
    if (fits(text()))
        return text();
    QStringList lines = text().split(u'\n');
    for (QString &line : lines) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
    std::vector<qsizetype> longestFirst(std::size_t(lines.size()));
    std::iota(longestFirst.begin(), longestFirst.end(), 0);
    // Sorts line numbers, not lines, so that the join keeps their order. Among equally long lines
    // the stable sort shortens the upper one first.
    std::stable_sort(longestFirst.begin(), longestFirst.end(),
                     [&](qsizetype a, qsizetype b) { return lines[a].size() > lines[b].size(); });
    for (const qsizetype k : longestFirst) {
        lines[k] = metrics.elidedText(lines[k], Qt::ElideMiddle, area.width());
        if (fits(lines.join(u'\n')))
            break;
    }
    return lines.join(u'\n');
}

void StatusLine::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, contentsRect(), WrappedLayout, palette(), isEnabled(), shown,
                          foregroundRole());
}

bool StatusLine::event(QEvent *event)
{
    if (event->type() != QEvent::ToolTip || shownText() == text())
        return QLabel::event(event);
    // The tooltip gives the whole text, followed by the label's own tooltip if it has one.
    QString tip = text();
    tip.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!toolTip().isEmpty())
        tip += QStringLiteral("\n\n") + toolTip();
    QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), tip, this);
    return true;
}
