#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

/// A picture as a decoder gave it: at its full size, or reduced so that each pixel stands for
/// a blockSize × blockSize block of the full picture, the last column and row for what is left
/// of its width and height (as a JPEG decoder scaling by 1/blockSize rounds up), or, when
/// evenlyScaled, scaled to any size so that every pixel stands for an equal share of the full
/// picture (as libwebp's scaler makes it).
struct DecodedPicture
{
    QImage image;
    int blockSize = 1;
    QSize fullSize;
    bool evenlyScaled = false;
};

/// numerator / denominator, the denominator positive, rounded to a whole number, halves to
/// even: the rounding of every mean and proportion in the program's resampling.
inline std::uint64_t roundedQuotient(std::uint64_t numerator, std::uint64_t denominator)
{
    std::uint64_t quotient = numerator / denominator;
    const std::uint64_t twice = 2 * (numerator % denominator);
    if (twice > denominator || (twice == denominator && (quotient & 1)))
        ++quotient;
    return quotient;
}

/// roundedQuotient() of many numerators by one denominator, with a multiplication by the
/// denominator's reciprocal in place of a division: the same quotients, several times faster.
class RoundedDivision
{
public:
    /// denominator is positive.
    explicit RoundedDivision(std::uint64_t denominator)
        : m_denominator(denominator), m_reciprocal(~std::uint64_t(0) / denominator)
    {
    }

    std::uint64_t operator()(std::uint64_t numerator) const
    {
        // The reciprocal falls short of 2^64 / denominator by less than 1, so the estimate
        // falls short of the quotient by at most 2.
        __extension__ using Wide = unsigned __int128;
        std::uint64_t quotient = std::uint64_t((Wide(numerator) * m_reciprocal) >> 64);
        std::uint64_t remainder = numerator - quotient * m_denominator;
        while (remainder >= m_denominator) {
            ++quotient;
            remainder -= m_denominator;
        }
        const std::uint64_t rest = m_denominator - remainder;
        if (remainder > rest || (remainder == rest && (quotient & 1)))
            ++quotient;
        return quotient;
    }

private:
    std::uint64_t m_denominator;
    std::uint64_t m_reciprocal;
};

/// Every stretch in the program goes through here, so the main picture and the tiles are
/// resampled alike. The resampling is an exact area average over the picture at its full size:
/// each destination pixel is the mean of the full-size area it covers, weighted by overlap, and
/// a reduced picture's pixel weighs as many full-size pixels as it stands for, so a picture
/// decoded reduced gives what its full decode would, up to the decoder's own rounding. The
/// arithmetic is integer and rounds half to even, so the result is the same on every machine.
/// Upscaling by a whole factor repeats pixels.
///
/// Stretches area, in full-size pixels, to size. The image is Format_RGB32, and so is the
/// result; a null image, an empty area or an empty size gives a null image, memory that cannot
/// be had std::bad_alloc.
QImage stretched(const DecodedPicture &picture, QRect area, QSize size);

/// Whether stretched() may use AVX2 where the processor has it, from the next stretch on, for
/// the whole program (the default); it gives the same pixels without, as on a processor that
/// lacks it.
void setStretchWithAvx2(bool allowed);

/// The whole of a full-size picture stretched to size.
QImage stretched(const QImage &source, QSize size);

/// The same stretch for a picture that a decoder hands over row by row, top to bottom, at its
/// full size: only the destination rows that the current row reaches are held, so a picture in
/// flight costs a few rows of sums, never the whole picture. The result is exactly what
/// stretched() gives for the whole picture.
class RowStretch
{
public:
    /// Stretches area of a picture of fullSize to size; area lies on the picture and neither
    /// it nor size is empty. Memory that cannot be had is std::bad_alloc.
    RowStretch(QSize fullSize, QRect area, QSize size);
    ~RowStretch();

    RowStretch(const RowStretch &) = delete;
    RowStretch &operator=(const RowStretch &) = delete;

    /// Takes the next row of the picture, fullSize's width of opaque pixels.
    void addRow(const QRgb *row);
    /// The stretched picture, Format_RGB32, once every row of the area has come.
    QImage result() const { return m_destination; }

private:
    struct Spans;

    /// The three channel sums of each column of an open destination row.
    std::uint64_t *sumsOf(int row);

    std::unique_ptr<Spans> m_spans;
    QImage m_destination;
    RoundedDivision m_divide;
    int m_nextRow = 0;
    int m_firstOpenRow = 0;            // the first destination row not finished
    int m_openRows = 0;                // how many rows from it on have sums
    int m_rowsHeld;                    // the most rows that can be open at once
    std::vector<std::uint64_t> m_sums; // the open rows' sums, row r in slot r % m_rowsHeld
    std::vector<std::uint64_t> m_reduced;
};
