/*
 * Builds the whole CSV in memory and then hands it to the file in one write. Cells are numbered
 * down each column in turn, and their column and row are worked out from that number.
 */
#include "tilescsv.h"

#include "job/scan.h"
#include "job/selection.h"
#include "platform/filesaving.h"

#include <QIODevice>

#include <charconv>

namespace {

/// Quoted, with quotes doubled, when the text holds a comma, a quote or a line break.
QByteArray csvField(const QString &text)
{
    QByteArray field = text.toUtf8();
    if (!field.contains(',') && !field.contains('"') && !field.contains('\n') &&
        !field.contains('\r'))
        return field;
    // The text a"b,c becomes "a""b,c".
    return '"' + field.replace("\"", "\"\"") + '"';
}

QByteArray shortestText(double value)
{
    // The shortest form of a double takes at most 24 characters. No terminating zero is written,
    // so the length comes from the end pointer.
    char buffer[32];
    const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QByteArray(buffer, end.ptr - buffer);
}

} // namespace

QByteArray tilesCsv(const Placement &placement, const SourceList &sources)
{
    // A column for the mirrored pictures only where there can be any.
    const bool mirrors = placement.pictureCount > 0;
    QByteArray csv =
        mirrors ? "column,row,picture,difference,mirrored\n" : "column,row,picture,difference\n";
    // With 3 tiles down, cell 7 lies in column 7 / 3 = 2, row 7 % 3 = 1, both counted from 0.
    const std::size_t tilesDown = std::size_t(placement.tilesDown);
    for (std::size_t cell = 0; cell < placement.pictures.size(); ++cell) {
        csv += QByteArray::number(qulonglong(cell / tilesDown)) + ',' +
               QByteArray::number(qulonglong(cell % tilesDown)) + ',' +
               csvField(sources.at(placement.pictureAt(cell))) + ',' +
               shortestText(placement.differences[cell]);
        if (mirrors)
            csv += placement.mirroredAt(cell) ? ",1" : ",0";
        csv += '\n';
    }
    return csv;
}

void writeTilesCsv(const QString &path, const Placement &placement, const SourceList &sources)
{
    const QByteArray csv = tilesCsv(placement, sources);
    saveReplacing(path, [&csv](QIODevice &file) -> std::optional<QString> {
        // A short write counts as a failure too, and its reason is passed back to saveReplacing.
        if (file.write(csv) != csv.size())
            return file.errorString();
        return std::nullopt;
    });
}
