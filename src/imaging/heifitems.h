#pragma once

#include "orientation.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

/// One HEVC-coded picture of a HEIF file: its decoder configuration and its coded data, each a
/// series of NAL units.
struct HevcItem
{
    QSize size;     ///< as its header states it
    int chroma = 1; ///< 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4
    /// The configuration's parameter sets, each after its length in four bytes, big-endian.
    QByteArray parameterSets;
    /// The coded data, each NAL unit after its length in lengthBytes bytes, big-endian; a view
    /// of the file's bytes where the data lies in one piece, else gathered in ownData.
    QByteArrayView data;
    QByteArray ownData;
    int lengthBytes = 4;
};

/// How the colours of a picture's samples convert to RGB: the matrix and range that its colour
/// box names, or BT.601 at full range when it names none.
struct HeifColours
{
    bool named = false;
    std::uint16_t primaries = 2;
    std::uint16_t matrix = 2;
    bool fullRange = true;
};

/// The primary picture of a HEIC file, where it is of the common kind that the program decodes
/// with libde265 itself: one HEVC picture, or a grid of them, of 8 bits in 4:2:0, 4:2:2 or
/// 4:4:4, opaque, with no crop and no property that changes its pixels but quarter turns and
/// mirrors.
struct HevcPicture
{
    QSize size; ///< as stored, before its orientation applies
    Orientation orientation = QImageIOHandler::TransformationNone;
    HeifColours colours;
    int columns = 1;
    int rows = 1;
    QSize tileSize;              ///< the size of every tile; size itself for a single picture
    std::vector<HevcItem> tiles; ///< row by row
};

/// The primary picture of the HEIF file contents, for the program's own HEVC decoding; none for
/// a file of any other kind (AVIF, transparency, deeper samples, crops, parts it does not know)
/// or a box it cannot read, which libheif then decodes or reports.
std::optional<HevcPicture> commonHevcPicture(QByteArrayView contents);
