#include "formatdecoders.h"

#include "picturereading.h"
#include "stretch.h"

#include <array>
#include <optional>
#include <vector>

namespace {

bool recognisesGif(QByteArrayView head)
{
    return head.startsWith("GIF87a") || head.startsWith("GIF89a");
}

/// The first picture of a GIF, as its blocks describe it.
struct FirstFrame
{
    QSize screen;
    QRect frame;
    bool interlaced = false;
    int transparentIndex = -1;       // none
    QRgb background = qRgb(0, 0, 0); // the global table's background colour
    std::array<QRgb, 256> palette{};
    qsizetype data = 0; // where its LZW code size and data begin
};

/// Walks the blocks up to the first picture's; none when they do not get there.
std::optional<FirstFrame> firstFrameOf(QByteArrayView gif)
{
    const auto byte = [&gif](qsizetype at) { return at < gif.size() ? int(uchar(gif[at])) : -1; };
    const auto word = [&byte](qsizetype at) { return byte(at) | byte(at + 1) << 8; };
    if (!recognisesGif(gif) || gif.size() < 13)
        return std::nullopt;
    FirstFrame first;
    first.screen = QSize(word(6), word(8));
    const auto readPalette = [&](qsizetype at, int flags) {
        const int colours = 2 << (flags & 7);
        if (at + 3 * colours > gif.size())
            return qsizetype(-1);
        first.palette.fill(qRgb(0, 0, 0));
        for (int k = 0; k < colours; ++k)
            first.palette[std::size_t(k)] =
                qRgb(byte(at + 3 * k), byte(at + 3 * k + 1), byte(at + 3 * k + 2));
        return at + 3 * colours;
    };
    qsizetype at = 13;
    if (byte(10) & 0x80) {
        at = readPalette(at, byte(10));
        first.background = first.palette[std::size_t(byte(11))];
    }
    while (at >= 0 && byte(at) == 0x21) { // an extension: its label, then its sub-blocks
        const bool graphicControl = byte(at + 1) == 0xf9;
        at += 2;
        if (graphicControl && byte(at) >= 4 && (byte(at + 1) & 1))
            first.transparentIndex = byte(at + 4);
        while (byte(at) > 0)
            at += 1 + byte(at);
        if (byte(at) < 0)
            return std::nullopt;
        ++at;
    }
    if (at < 0 || byte(at) != 0x2c || at + 10 > gif.size())
        return std::nullopt;
    first.frame = QRect(word(at + 1), word(at + 3), word(at + 5), word(at + 7));
    const int flags = byte(at + 9);
    first.interlaced = flags & 0x40;
    at += 10;
    if (flags & 0x80)
        at = readPalette(at, flags);
    if (at < 0 || at >= gif.size())
        return std::nullopt;
    first.data = at;
    return first;
}

StoredPicture examineGif(const OpenedPictureFile &file, const QString &path)
{
    StoredPicture picture;
    picture.contents = file.contents();
    const std::optional<FirstFrame> first = firstFrameOf(picture.contents);
    if (!first)
        throw damagedPicture(path, QStringLiteral("it holds no picture"));
    // The logical screen is the picture; the first frame is drawn on it, and must not claim
    // out of all proportion either.
    picture.size = first->screen;
    refuseOutOfProportion(first->frame.size(), picture.contents.size(), path);
    picture.workingBytes = picture.contents.size() +
                           2 * qint64(first->frame.width()) * first->frame.height() +
                           4 * qint64(first->screen.width());
    return picture;
}

/// The frame's colour indices, row by row as shown, from its LZW data; pixels that the data
/// does not reach keep index -1.
std::vector<qint16> decodedIndices(QByteArrayView gif, const FirstFrame &first, const QString &path)
{
    const int codeSize = uchar(gif[first.data]);
    if (codeSize < 1 || codeSize > 11)
        throw damagedPicture(path, QStringLiteral("its LZW code size is %1").arg(codeSize));
    const int width = first.frame.width(), height = first.frame.height();
    std::vector<qint16> indices(std::size_t(width) * std::size_t(height), -1);

    // The rows in the order the data holds them: interlaced in four passes.
    std::vector<int> rowOrder;
    rowOrder.reserve(std::size_t(height));
    if (first.interlaced) {
        for (const auto &[start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
            for (int y = start; y < height; y += step)
                rowOrder.push_back(y);
    } else {
        for (int y = 0; y < height; ++y)
            rowOrder.push_back(y);
    }

    constexpr int MaxCodes = 4096;
    std::vector<quint16> prefix(MaxCodes);
    std::vector<uchar> suffix(MaxCodes), stack(MaxCodes + 1);
    const int clear = 1 << codeSize, end = clear + 1;
    int width_ = codeSize + 1, next = clear + 2, previous = -1;
    uchar firstOfPrevious = 0;
    // Where the next pixel goes: its column in the row of the data that is being filled, with
    // no division a pixel.
    std::size_t row = 0;
    int column = 0;
    const auto rowAt = [&](std::size_t k) {
        return indices.data() + std::size_t(rowOrder[k]) * std::size_t(width);
    };
    qint16 *target = indices.empty() ? nullptr : rowAt(0);
    const std::size_t rows = indices.empty() ? 0 : std::size_t(height);
    const auto put = [&](uchar index) {
        if (row == rows)
            return;
        target[column] = index;
        if (++column == width) {
            column = 0;
            if (++row < rows)
                target = rowAt(row);
        }
    };

    quint32 bits = 0;
    int bitCount = 0;
    qsizetype at = first.data + 1;
    qsizetype blockEnd = at;
    while (row < rows) {
        while (bitCount < width_) {
            if (at == blockEnd) { // the next sub-block
                if (at >= gif.size() || uchar(gif[at]) == 0)
                    return indices; // the data ends early: the rest stays unpainted
                blockEnd = at + 1 + uchar(gif[at]);
                ++at;
                if (blockEnd > gif.size())
                    blockEnd = gif.size();
                continue;
            }
            bits |= quint32(uchar(gif[at++])) << bitCount;
            bitCount += 8;
        }
        const int code = int(bits & ((1u << width_) - 1));
        bits >>= width_;
        bitCount -= width_;
        if (code == clear) {
            width_ = codeSize + 1;
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end)
            break;
        if (previous < 0) {
            if (code >= clear)
                break; // damaged: nothing to refer to
            put(uchar(code));
            previous = code;
            firstOfPrevious = uchar(code);
            continue;
        }
        if (code > next)
            break; // damaged: a code not yet defined
        // Unwind the code's string onto the stack, last pixel first.
        std::size_t depth = 0;
        int current = code;
        if (code == next) {
            stack[depth++] = firstOfPrevious;
            current = previous;
        }
        while (current >= clear) {
            stack[depth++] = suffix[std::size_t(current)];
            current = prefix[std::size_t(current)];
        }
        stack[depth++] = uchar(current);
        firstOfPrevious = uchar(current);
        while (depth > 0)
            put(stack[--depth]);
        if (next < MaxCodes) {
            prefix[std::size_t(next)] = quint16(previous);
            suffix[std::size_t(next)] = firstOfPrevious;
            ++next;
            if (next == (1 << width_) && width_ < 12)
                ++width_;
        }
        previous = code;
    }
    return indices;
}

QImage loadGif(const OpenedPictureFile &, const StoredPicture &picture, QRect area, QSize size,
               const QString &path)
{
    const std::optional<FirstFrame> first = firstFrameOf(picture.contents);
    if (!first)
        throw damagedPicture(path, QStringLiteral("it holds no picture"));
    const std::vector<qint16> indices = decodedIndices(picture.contents, *first, path);
    // The screen is clear, and so white, where the first picture has a transparent colour,
    // and of the background colour otherwise; the picture lies on it as far as it fits.
    const QRgb white = qRgb(255, 255, 255);
    const QRgb background = first->transparentIndex >= 0 ? white : first->background;
    const QRect frame = first->frame;
    const QRect shown = frame & QRect(QPoint(0, 0), first->screen);
    RowStretch stretch(first->screen, area, size);
    std::vector<QRgb> line(std::size_t(first->screen.width()));
    for (int y = 0; y < first->screen.height(); ++y) {
        std::fill(line.begin(), line.end(), background);
        if (y >= shown.top() && y <= shown.bottom()) {
            const qint16 *row =
                indices.data() + std::size_t(y - frame.y()) * std::size_t(frame.width());
            for (int x = shown.left(); x <= shown.right(); ++x) {
                const int index = row[x - frame.x()];
                if (index >= 0)
                    line[std::size_t(x)] = index == first->transparentIndex
                                               ? white
                                               : first->palette[std::size_t(index)];
            }
        }
        stretch.addRow(line.data());
    }
    return stretch.result();
}

} // namespace

const StreamedFormat GifFormat{recognisesGif, examineGif, nullptr, loadGif};
