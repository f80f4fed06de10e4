#pragma once

#include <QImage>
#include <QSize>

/// Every stretch in the program goes through here, so the main picture, the tiles and the cells
/// are resampled alike. The resampling is an exact area average: each destination pixel is the
/// mean of the source area it covers, weighted by overlap, in integer arithmetic and rounded
/// half to even, so the result is the same on every machine. Upscaling by a whole factor
/// repeats pixels. Both images are Format_RGB32; a null source or an empty size gives a null image.
QImage stretched(const QImage &source, QSize size);

/// Paints the whole of source, stretched, over the whole of destination.
void stretchInto(const QImage &source, QImage &destination);
