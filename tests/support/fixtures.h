#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

/// A picture filled with one colour.
QImage solidImage(int width, int height, QColor colour);

/// Writes image to path in the format its extension names (bmp, jpg, gif...); fails the test
/// when it cannot.
void writeImage(const QImage &image, const QString &path);

/// The mean of the absolute differences of each channel over two pictures of one size.
double meanDifference(const QImage &one, const QImage &other);

/// Writes a solid picture and returns its path.
QString writeSolidPicture(const QString &path, int width, int height, QColor colour);

/// Writes a GIF (Qt reads GIF but cannot write it): an image of at most four colours,
/// uncompressed.
void writeGif(const QImage &image, const QString &path);

/// image as a HEIC (HEVC) or, with av1, an AVIF file at quality 90, encoded by libheif (Qt
/// writes neither), with the orientation mark orientation (numbered as EXIF numbers it), so
/// that a decoder shows image turned or mirrored as the mark says; its samples in the colour
/// matrix named (as HEVC numbers them: 1 for BT.709, 6 for BT.601) by a colour box, or in
/// libheif's default (BT.601, named nowhere).
QByteArray heifBytes(const QImage &image, bool av1, int orientation = 1,
                     std::optional<int> matrix = std::nullopt);

/// A HEIC whose primary picture is a grid of columns x rows HEVC tiles of image, of even
/// sizes, as phones save their photos (libheif writes no grid), turned by irot quarters
/// anticlockwise.
QByteArray heicGrid(const QImage &image, int columns, int rows, int quarters);

/// A HEIC whose item locations give each of items items 65,535 extents of no bytes.
QByteArray heicOfEmptyExtents(int items);

/// A HEIC whose primary picture is a grid of 64 x 128 references to one tile, of coded data
/// that decodes to nothing, with parameter sets of configurationBytes.
QByteArray heicGridOfOneTile(int configurationBytes);

/// Writes text to a file, for files that are not pictures.
void writeTextFile(const QString &path, const QByteArray &content);
