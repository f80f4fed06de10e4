#include "progressivejpeg.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <turbojpeg.h>

namespace {

constexpr int BlockCoefficients = 64;
constexpr int MostComponents = 4;

/// A part of the file handed to libjpeg, from begin up to end.
struct Range
{
    qsizetype begin;
    qsizetype end;
};

struct Component
{
    int id;
    int horizontal;
    int vertical;
};

/// The parts of the file that the decoding reads, and the components whose AC scans were left
/// out of them.
struct ScanPlan
{
    QSize stored;
    std::vector<Range> kept;
    std::array<bool, MostComponents> acLeftOut{};
};

/// Where the entropy-coded data that starts at from ends: at the first marker other than a
/// restart. -1 when the file ends first.
qsizetype entropyEnd(QByteArrayView data, qsizetype from)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    for (qsizetype at = from; at + 1 < data.size();) {
        const void *found = std::memchr(bytes + at, 0xff, std::size_t(data.size() - at - 1));
        if (!found)
            return -1;
        at = static_cast<const uchar *>(found) - bytes;
        const uchar next = bytes[at + 1];
        if (next != 0x00 && (next < 0xd0 || next > 0xd7))
            return at;
        at += 2;
    }
    return -1;
}

/// Where the Huffman table defined at from in a table segment ends (its class and number, the
/// counts of its codes of each length, then its symbols). -1 where it runs past the segment or
/// where libjpeg would fail the whole file on starting a scan that uses it, a left-out scan too:
/// more than 256 codes, more codes of a length than its bits hold short of all ones, or in a DC
/// table a symbol above 15.
qsizetype huffmanTableEnd(QByteArrayView segment, qsizetype from)
{
    const auto value = [&segment](qsizetype k) { return int(uchar(segment[k])); };
    if (from + 17 > segment.size() || value(from) >> 4 > 1 || (value(from) & 15) >= 4)
        return -1;
    int symbols = 0;
    long code = 0; // one past the last code of each length, as libjpeg numbers them
    for (int length = 1; length <= 16; ++length) {
        symbols += value(from + length);
        code += value(from + length);
        if (code >= 1L << length)
            return -1;
        code <<= 1;
    }
    const qsizetype end = from + 17 + symbols;
    if (symbols > 256 || end > segment.size())
        return -1;
    const bool dc = value(from) >> 4 == 0;
    for (qsizetype k = from + 17; dc && k < end; ++k)
        if (value(k) > 15)
            return -1;
    return end;
}

/// The plan for the JPEG data: every byte but the AC scans (first passes and refinements alike)
/// of the components that decode from their DC alone. None where the file is anything but a
/// complete progressive Huffman JPEG whose left-out scans libjpeg would have taken without an
/// error, or where no scan is left out.
std::optional<ScanPlan> planned(QByteArrayView data)
{
    const auto byte = [&data](qsizetype at) { return int(uchar(data[at])); };
    if (data.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8)
        return std::nullopt;
    std::vector<Component> components;
    int largestHorizontal = 1, largestVertical = 1;
    // The last bit known of each coefficient of each component when the scans so far are
    // decoded, -1 for none: where any is above 0 at the end, the whole file decodes smoothed.
    std::array<std::array<int, BlockCoefficients>, MostComponents> knownBits;
    for (auto &bits : knownBits)
        bits.fill(-1);
    std::array<bool, 4> acTableDefined{};
    ScanPlan plan;
    qsizetype keptFrom = 0;
    qsizetype at = 2;
    for (;;) {
        while (at + 1 < data.size() && byte(at) == 0xff && byte(at + 1) == 0xff)
            ++at; // fill bytes
        if (at + 2 > data.size() || byte(at) != 0xff)
            return std::nullopt;
        const int marker = byte(at + 1);
        if (marker == 0xd9) {
            plan.kept.push_back({keptFrom, at + 2});
            break;
        }
        if (at + 4 > data.size())
            return std::nullopt;
        const qsizetype length = byte(at + 2) << 8 | byte(at + 3);
        if (length < 2 || at + 2 + length > data.size())
            return std::nullopt;
        const QByteArrayView segment = data.sliced(at + 4, length - 2);
        const auto value = [&segment](qsizetype k) { return int(uchar(segment[k])); };
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
            marker != 0xcc) {
            // Only a progressive Huffman frame, once.
            if (marker != 0xc2 || !components.empty() || segment.size() < 6)
                return std::nullopt;
            plan.stored = QSize(value(3) << 8 | value(4), value(1) << 8 | value(2));
            const int count = value(5);
            if (count < 1 || count > MostComponents || segment.size() != 6 + 3 * count)
                return std::nullopt;
            for (int k = 0; k < count; ++k) {
                const Component component{value(6 + 3 * k), value(7 + 3 * k) >> 4,
                                          value(7 + 3 * k) & 15};
                if (component.horizontal < 1 || component.vertical < 1)
                    return std::nullopt;
                largestHorizontal = std::max(largestHorizontal, component.horizontal);
                largestVertical = std::max(largestVertical, component.vertical);
                components.push_back(component);
            }
        } else if (marker == 0xc4) {
            for (qsizetype k = 0; k < segment.size();) {
                const qsizetype end = huffmanTableEnd(segment, k);
                if (end < 0)
                    return std::nullopt;
                if (value(k) >> 4 == 1)
                    acTableDefined[std::size_t(value(k) & 15)] = true;
                k = end;
            }
        } else if (marker == 0xda) {
            if (components.empty() || segment.empty())
                return std::nullopt;
            const int count = value(0);
            if (count < 1 || count > MostComponents || segment.size() != 4 + 2 * count)
                return std::nullopt;
            const int first = value(1 + 2 * count), last = value(2 + 2 * count);
            const int high = value(3 + 2 * count) >> 4, low = value(3 + 2 * count) & 15;
            // What libjpeg refuses in a progressive scan.
            if ((first == 0 ? last != 0
                            : first > last || last >= BlockCoefficients || count != 1) ||
                (high != 0 && low != high - 1) || low > 13)
                return std::nullopt;
            bool leftOut = false;
            for (int n = 0; n < count; ++n) {
                int index = 0;
                while (index < int(components.size()) && components[index].id != value(1 + 2 * n))
                    ++index;
                if (index == int(components.size()))
                    return std::nullopt;
                for (int k = first; k <= last; ++k)
                    knownBits[std::size_t(index)][std::size_t(k)] = low;
                if (first > 0 &&
                    decodesFromDcAtEighth(components[index].horizontal, components[index].vertical,
                                          largestHorizontal, largestVertical)) {
                    const int table = value(2 + 2 * n) & 15;
                    if (table >= int(acTableDefined.size()) || !acTableDefined[std::size_t(table)])
                        return std::nullopt;
                    leftOut = true;
                    plan.acLeftOut[std::size_t(index)] = true;
                }
            }
            const qsizetype end = entropyEnd(data, at + 2 + length);
            if (end < 0)
                return std::nullopt;
            if (leftOut) {
                // Nothing is kept between two left-out scans with no segment between them.
                if (at > keptFrom)
                    plan.kept.push_back({keptFrom, at});
                keptFrom = end;
            }
            at = end;
            continue;
        }
        at += 2 + length;
    }
    for (std::size_t index = 0; index < components.size(); ++index) {
        for (const int bits : knownBits[index])
            if (bits != 0)
                return std::nullopt;
    }
    if (std::none_of(plan.acLeftOut.begin(), plan.acLeftOut.end(), [](bool out) { return out; }))
        return std::nullopt;
    return plan;
}

/// libjpeg's errors end the decoding through a jump, its warnings are counted, nothing is
/// printed.
struct ErrorTrap
{
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

[[noreturn]] void leaveOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorTrap *>(info->err)->escape, 1);
}

void countWarning(j_common_ptr info, int level)
{
    if (level < 0)
        ++info->err->num_warnings;
}

void printNothing(j_common_ptr)
{
}

/// Hands libjpeg the kept parts of the file one after the other, as one stream. None is empty:
/// libjpeg must be handed at least one byte each time it asks for more.
struct KeptSource
{
    jpeg_source_mgr manager;
    const JOCTET *file;
    const Range *next;
    const Range *end;
};

void startReading(j_decompress_ptr)
{
}

boolean handNextRange(j_decompress_ptr info)
{
    auto *source = reinterpret_cast<KeptSource *>(info->src);
    static const JOCTET endOfImage[] = {0xff, JPEG_EOI};
    if (source->next == source->end) {
        // Past the end of the picture: a warning, which makes the caller decode the whole file.
        WARNMS(info, JWRN_JPEG_EOF);
        source->manager.next_input_byte = endOfImage;
        source->manager.bytes_in_buffer = sizeof endOfImage;
        return TRUE;
    }
    source->manager.next_input_byte = source->file + source->next->begin;
    source->manager.bytes_in_buffer = std::size_t(source->next->end - source->next->begin);
    ++source->next;
    return TRUE;
}

void skipBytes(j_decompress_ptr info, long bytes)
{
    jpeg_source_mgr &source = *info->src;
    while (bytes > long(source.bytes_in_buffer)) {
        bytes -= long(source.bytes_in_buffer);
        handNextRange(info);
    }
    if (bytes > 0) {
        source.next_input_byte += bytes;
        source.bytes_in_buffer -= std::size_t(bytes);
    }
}

void stopReading(j_decompress_ptr)
{
}

/// The coefficients of a component that decodes from its DC alone, one DC a block where
/// libjpeg would keep all 64 coefficients of the whole picture (two thirds of a 4:2:0 photo's
/// coefficient memory, faulted in and zeroed for every picture). Its AC scans are never read,
/// so its AC coefficients stay zero, as they do in a window of block rows through which
/// libjpeg reaches the DCs, as it reaches its own arrays.
struct DcArray
{
    JDIMENSION blocksPerRow;
    JDIMENSION rows;
    JDIMENSION windowRows;
    JCOEF *dc; // row by row
    JBLOCKARRAY window;
    JDIMENSION firstRow;
    JDIMENSION rowsHeld;
    bool written;
};

/// libjpeg's coefficient arrays, those of the components that decode from their DC alone
/// replaced by DcArrays; reached through the decoder's client_data.
struct Coefficients
{
    std::array<bool, MostComponents> dcOnly;
    int requested; // arrays asked for so far, one for each component in order
    std::array<DcArray *, MostComponents> dcArrays;
    decltype(jpeg_memory_mgr::request_virt_barray) requestOwn;
    decltype(jpeg_memory_mgr::access_virt_barray) accessOwn;
};

jvirt_barray_ptr requestBlocks(j_common_ptr info, int pool, boolean zeroed, JDIMENSION blocksPerRow,
                               JDIMENSION rows, JDIMENSION windowRows)
{
    auto &coefficients = *static_cast<Coefficients *>(info->client_data);
    const int index = coefficients.requested++;
    const auto *decoder = reinterpret_cast<j_decompress_ptr>(info);
    // Only the arrays of the components in order, each of the size of its whole picture.
    const auto roundedUp = [](JDIMENSION value, int step) {
        return (value + JDIMENSION(step) - 1) / JDIMENSION(step) * JDIMENSION(step);
    };
    const jpeg_component_info *component =
        index < decoder->num_components ? decoder->comp_info + index : nullptr;
    if (!component || index >= MostComponents || !coefficients.dcOnly[std::size_t(index)] ||
        blocksPerRow != roundedUp(component->width_in_blocks, component->h_samp_factor) ||
        rows != roundedUp(component->height_in_blocks, component->v_samp_factor))
        return coefficients.requestOwn(info, pool, zeroed, blocksPerRow, rows, windowRows);
    auto *array =
        static_cast<DcArray *>(info->mem->alloc_small(info, JPOOL_IMAGE, sizeof(DcArray)));
    const std::size_t dcBytes = sizeof(JCOEF) * std::size_t(blocksPerRow) * rows;
    auto *dc = static_cast<JCOEF *>(info->mem->alloc_large(info, JPOOL_IMAGE, dcBytes));
    std::memset(dc, 0, dcBytes);
    const JBLOCKARRAY window = info->mem->alloc_barray(info, JPOOL_IMAGE, blocksPerRow, windowRows);
    for (JDIMENSION row = 0; row < windowRows; ++row)
        std::memset(window[row], 0, sizeof(JBLOCK) * blocksPerRow);
    *array = DcArray{blocksPerRow, rows, windowRows, dc, window, 0, 0, false};
    coefficients.dcArrays[std::size_t(index)] = array;
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

JBLOCKARRAY accessBlocks(j_common_ptr info, jvirt_barray_ptr blocks, JDIMENSION firstRow,
                         JDIMENSION rows, boolean writable)
{
    auto &coefficients = *static_cast<Coefficients *>(info->client_data);
    DcArray *const *found = std::find(coefficients.dcArrays.begin(), coefficients.dcArrays.end(),
                                      reinterpret_cast<DcArray *>(blocks));
    if (!blocks || found == coefficients.dcArrays.end())
        return coefficients.accessOwn(info, blocks, firstRow, rows, writable);
    DcArray &array = **found;
    if (rows > array.windowRows || firstRow + rows > array.rows)
        ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    if (firstRow < array.firstRow || firstRow + rows > array.firstRow + array.rowsHeld) {
        const auto dcRow = [&array](JDIMENSION row) {
            return array.dc + std::size_t(row) * array.blocksPerRow;
        };
        for (JDIMENSION row = 0; array.written && row < array.rowsHeld; ++row) {
            JCOEF *dc = dcRow(array.firstRow + row);
            for (JDIMENSION block = 0; block < array.blocksPerRow; ++block)
                dc[block] = array.window[row][block][0];
        }
        array.firstRow = firstRow;
        array.rowsHeld = std::min(array.windowRows, array.rows - firstRow);
        for (JDIMENSION row = 0; row < array.rowsHeld; ++row) {
            const JCOEF *dc = dcRow(firstRow + row);
            for (JDIMENSION block = 0; block < array.blocksPerRow; ++block)
                array.window[row][block][0] = dc[block];
        }
        array.written = false;
    }
    array.written |= bool(writable);
    return array.window + (firstRow - array.firstRow);
}

enum class Outcome { Decoded, NotDecoded, OutOfMemory };

/// The decoding proper, between the jump that libjpeg's errors take and the release of its
/// state: nothing here has a destructor for the jump to skip.
Outcome decodedKept(const uchar *file, const ScanPlan &plan, JSAMPROW *rows, QSize size)
{
    jpeg_decompress_struct info;
    ErrorTrap trap;
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = leaveOnError;
    trap.manager.emit_message = countWarning;
    trap.manager.output_message = printNothing;
    KeptSource source{{}, file, plan.kept.data(), plan.kept.data() + plan.kept.size()};
    source.manager.init_source = startReading;
    source.manager.fill_input_buffer = handNextRange;
    source.manager.skip_input_data = skipBytes;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = stopReading;
    if (setjmp(trap.escape)) {
        const bool outOfMemory = trap.manager.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&info);
        return outOfMemory ? Outcome::OutOfMemory : Outcome::NotDecoded;
    }
    jpeg_create_decompress(&info);
    Coefficients coefficients{
        plan.acLeftOut, 0, {}, info.mem->request_virt_barray, info.mem->access_virt_barray};
    info.client_data = &coefficients;
    info.mem->request_virt_barray = requestBlocks;
    info.mem->access_virt_barray = accessBlocks;
    info.src = &source.manager;
    jpeg_read_header(&info, TRUE);
    // As TurboJPEG sets them for TJPF_BGRX and no flags, and without the smoothing that a
    // complete file never has.
    info.out_color_space = JCS_EXT_BGRX;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.do_block_smoothing = FALSE;
    jpeg_calc_output_dimensions(&info);
    bool planHolds = info.progressive_mode && !info.arith_code &&
                     int(info.output_width) == size.width() &&
                     int(info.output_height) == size.height() && info.out_color_components == 4;
    for (int k = 0; k < info.num_components; ++k)
        planHolds &= !plan.acLeftOut[std::size_t(k)] || info.comp_info[k].DCT_scaled_size == 1;
    if (!planHolds || info.err->num_warnings != 0) {
        jpeg_destroy_decompress(&info);
        return Outcome::NotDecoded;
    }
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows + info.output_scanline,
                            info.output_height - info.output_scanline);
    jpeg_finish_decompress(&info);
    const bool clean = info.err->num_warnings == 0;
    jpeg_destroy_decompress(&info);
    return clean ? Outcome::Decoded : Outcome::NotDecoded;
}

/// Whether TurboJPEG decodes a picture of stored to size at 1/8: it takes the largest of its
/// scales that fits.
bool turboJpegTakesEighth(QSize stored, QSize size)
{
    int count = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&count);
    for (int k = 0; k < count; ++k) {
        const tjscalingfactor factor = factors[k];
        if (TJSCALED(stored.width(), factor) <= size.width() &&
            TJSCALED(stored.height(), factor) <= size.height())
            return factor.num * 8 == factor.denom;
    }
    return false;
}

} // namespace

bool decodesFromDcAtEighth(int horizontal, int vertical, int largestHorizontal, int largestVertical)
{
    // A damaged frame's factor of 0 is none that libjpeg decodes.
    return horizontal > 0 && vertical > 0 &&
           (largestHorizontal % (2 * horizontal) != 0 || largestVertical % (2 * vertical) != 0);
}

bool decodeProgressiveEighth(QByteArrayView jpeg, uchar *bgrx, QSize size, qsizetype stride)
{
    const std::optional<ScanPlan> plan = planned(jpeg);
    if (!plan || !turboJpegTakesEighth(plan->stored, size))
        return false;
    std::vector<JSAMPROW> rows(std::size_t(size.height()));
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = bgrx + qsizetype(y) * stride;
    const Outcome outcome =
        decodedKept(reinterpret_cast<const uchar *>(jpeg.data()), *plan, rows.data(), size);
    if (outcome == Outcome::OutOfMemory)
        throw std::bad_alloc();
    return outcome == Outcome::Decoded;
}
