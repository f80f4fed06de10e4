#pragma once

#include "platform/filesaving.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

/// The file formats a mosaic can be written in. Every one keeps the mosaic's pixels exactly,
/// except JPEG, a WebP given a quality and the JPEG tiles of a Deep Zoom pyramid, which lose
/// what their quality gives away.
enum class PictureFormat { Bmp, Png, Jpeg, WebP, Tiff, DeepZoom };

/// The format that the suffix of path's file name names, letter case ignored; a name without
/// a suffix is a BMP, as every mosaic was. Nothing for a suffix this machine does not write.
std::optional<PictureFormat> pictureFormatOf(const QString &path);

/// The suffixes pictureFormatOf() knows on this machine, without their dots: bmp, png, jpg,
/// jpeg, webp and dzi always, tif and tiff where Qt's image plugins are installed.
QStringList writableSuffixes();

/// The suffixes, without their dots, of every picture format the program knows, whether or not
/// this machine reads or writes it: those pictureFormatOf() knows but dzi, and gif, which is
/// only read.
QStringList knownPictureSuffixes();

/// Whether a quality can be chosen for the format: JPEG, WebP and the JPEG tiles of a Deep Zoom
/// pyramid.
bool takesQuality(PictureFormat format);

/// Why a picture of size cannot be written as format, worded for the user; nothing when it can.
std::optional<QString> sizeRefusal(PictureFormat format, QSize size);

/// Writes image (Format_RGB32) as format, any but DeepZoom, whose pyramid is many files
/// (saveDeepZoom()). quality, 0 to 100, is that of a JPEG (DefaultJpegQuality when there is
/// none) and makes a WebP lossy; other formats keep every pixel. A BMP is written band by band,
/// never built whole in memory; a PNG is deflated on the worker threads.
ContentWriter pictureWriter(const QImage &image, PictureFormat format, std::optional<int> quality);
