#pragma once

#include <QByteArrayView>
#include <QSize>

/// Decodes the progressive JPEG jpeg at 1/8 of its size into bgrx (blue, green, red, padding;
/// stride bytes a row), the same bytes as TurboJPEG's tjDecompress2() at that size with no
/// flags, from fewer of its scans. At 1/8 an 8 x 8 block of a component at the picture's full
/// resolution becomes one pixel from its DC coefficient alone, so every scan of that
/// component's AC coefficients, first passes and refinements alike (most of a progressive
/// photo's bytes, the detail of its luma), cannot change a pixel and is passed over unread.
/// Returns false where the same bytes cannot be promised, having written bgrx or not: a file
/// that is not a complete progressive Huffman JPEG (without every coefficient refined to the
/// last bit, the whole file's decoding smooths the blocks), one that TurboJPEG would decode at
/// another scale for size, one with no scan to pass over, one with a Huffman table that libjpeg
/// refuses (TurboJPEG fails the whole file even where only a passed-over scan uses it), and any
/// warning or error on the way. The caller then decodes the whole file. Memory that cannot be
/// had is std::bad_alloc.
bool decodeProgressiveEighth(QByteArrayView jpeg, uchar *bgrx, QSize size, qsizetype stride);

/// Whether a component of a JPEG frame, sampled horizontal x vertical times where the frame's
/// largest factors are largestHorizontal x largestVertical, decodes from its DC coefficients
/// alone at 1/8: libjpeg-turbo widens the inverse transform of a component only where it is
/// subsampled in both directions, so one at the picture's full resolution in either keeps one
/// pixel a block. decodeProgressiveEighth() keeps one coefficient a block of such a component.
bool decodesFromDcAtEighth(int horizontal, int vertical, int largestHorizontal,
                           int largestVertical);
