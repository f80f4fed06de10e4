#include "heifitems.h"

#include <algorithm>
#include <map>

namespace {

constexpr std::uint32_t fourcc(const char (&code)[5])
{
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

/// Big-endian fields read one after another from bytes; a read past the end leaves the reader
/// failed and gives zeros.
class FieldReader
{
public:
    explicit FieldReader(QByteArrayView bytes) : m_bytes(bytes) {}

    bool failed() const { return m_failed; }
    bool atEnd() const { return m_at >= m_bytes.size(); }
    qsizetype left() const { return m_bytes.size() - m_at; }

    /// The next bytes bytes as an unsigned number; bytes is 0, 1, 2, 4 or 8.
    std::uint64_t number(int bytes)
    {
        if (bytes < 0 || left() < bytes) {
            m_failed = true;
            m_at = m_bytes.size();
            return 0;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | std::uint8_t(m_bytes[m_at++]);
        return value;
    }
    std::uint8_t u8() { return std::uint8_t(number(1)); }
    std::uint16_t u16() { return std::uint16_t(number(2)); }
    std::uint32_t u32() { return std::uint32_t(number(4)); }

    QByteArrayView bytes(qsizetype count)
    {
        if (count < 0 || left() < count) {
            m_failed = true;
            m_at = m_bytes.size();
            return {};
        }
        const QByteArrayView part = m_bytes.sliced(m_at, count);
        m_at += count;
        return part;
    }

    /// Skips a full box's version and flags, and gives the version.
    int version(std::uint32_t *flags = nullptr)
    {
        const std::uint32_t word = u32();
        if (flags)
            *flags = word & 0xffffff;
        return int(word >> 24);
    }

    /// The next box: its type and its content, after its header.
    bool box(std::uint32_t &type, QByteArrayView &content)
    {
        if (atEnd())
            return false;
        std::uint64_t size = u32();
        type = u32();
        qsizetype header = 8;
        if (size == 1) {
            size = number(8);
            header = 16;
        } else if (size == 0) {
            size = std::uint64_t(left() + header);
        }
        if (m_failed || size < std::uint64_t(header) || size - header > std::uint64_t(left())) {
            m_failed = true;
            return false;
        }
        content = bytes(qsizetype(size) - header);
        return true;
    }

private:
    QByteArrayView m_bytes;
    qsizetype m_at = 0;
    bool m_failed = false;
};

/// Where an item's data lies: extents of the file, or of the meta box's own data.
struct ItemLocation
{
    bool inMetaData = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents; // offset, length (0: the rest)
};

struct Association
{
    int property = 0; // the index in the property container, from 1
    bool essential = false;
};

/// What a HEIF file's meta box says of its items.
struct ItemTable
{
    std::uint32_t primary = 0;
    std::map<std::uint32_t, std::uint32_t> types;
    std::map<std::uint32_t, ItemLocation> locations;
    std::vector<std::pair<std::uint32_t, QByteArrayView>> properties; // type, content
    std::map<std::uint32_t, std::vector<Association>> associations;
    /// Each reference: its type, from which item, to which items.
    struct Reference
    {
        std::uint32_t type;
        std::uint32_t from;
        std::vector<std::uint32_t> to;
    };
    std::vector<Reference> references;
    QByteArrayView metaData; // the idat box

    bool readLocations(QByteArrayView content);
    bool readInformation(QByteArrayView content);
    bool readReferences(QByteArrayView content);
    bool readProperties(QByteArrayView content);
};

bool ItemTable::readLocations(QByteArrayView content)
{
    FieldReader read(content);
    const int version = read.version();
    if (version > 2)
        return false;
    const std::uint8_t sizes = read.u8();
    const std::uint8_t moreSizes = read.u8();
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = moreSizes >> 4;
    const int indexSize = version >= 1 ? moreSizes & 15 : 0;
    const auto fieldSize = [](int bytes) { return bytes == 0 || bytes == 4 || bytes == 8; };
    if (!fieldSize(offsetSize) || !fieldSize(lengthSize) || !fieldSize(baseSize) ||
        !fieldSize(indexSize))
        return false;
    const int extentBytes = indexSize + offsetSize + lengthSize;
    const std::uint32_t count = version < 2 ? read.u16() : read.u32();
    for (std::uint32_t i = 0; i < count && !read.failed(); ++i) {
        const std::uint32_t item = version < 2 ? read.u16() : read.u32();
        ItemLocation location;
        if (version >= 1) {
            const int method = read.u16() & 15;
            if (method > 1)
                return false; // data made of other items' data
            location.inMetaData = method == 1;
        }
        if (read.u16() != 0)
            return false; // data in another file
        const std::uint64_t base = read.number(baseSize);
        const std::uint16_t extents = read.u16();
        // Extents that take no bytes could repeat without end: only one of them says anything.
        if (extentBytes == 0 ? extents > 1 : qint64(extents) * extentBytes > read.left())
            return false;
        for (std::uint16_t e = 0; e < extents && !read.failed(); ++e) {
            read.number(indexSize);
            const std::uint64_t offset = read.number(offsetSize);
            location.extents.emplace_back(base + offset, read.number(lengthSize));
        }
        locations[item] = std::move(location);
    }
    return !read.failed();
}

bool ItemTable::readInformation(QByteArrayView content)
{
    FieldReader read(content);
    const int version = read.version();
    const std::uint32_t count = version == 0 ? read.u16() : read.u32();
    std::uint32_t type = 0;
    QByteArrayView entry;
    for (std::uint32_t i = 0; i < count && read.box(type, entry); ++i) {
        if (type != fourcc("infe"))
            continue;
        FieldReader info(entry);
        const int entryVersion = info.version();
        if (entryVersion < 2)
            return false;
        const std::uint32_t item = entryVersion == 2 ? info.u16() : info.u32();
        if (info.u16() != 0)
            return false; // protected
        types[item] = info.u32();
        if (info.failed())
            return false;
    }
    return !read.failed();
}

bool ItemTable::readReferences(QByteArrayView content)
{
    FieldReader read(content);
    const int idBytes = read.version() == 0 ? 2 : 4;
    std::uint32_t type = 0;
    QByteArrayView box;
    while (read.box(type, box)) {
        FieldReader reference(box);
        Reference entry{type, std::uint32_t(reference.number(idBytes)), {}};
        const std::uint16_t count = reference.u16();
        for (std::uint16_t i = 0; i < count && !reference.failed(); ++i)
            entry.to.push_back(std::uint32_t(reference.number(idBytes)));
        if (reference.failed())
            return false;
        references.push_back(std::move(entry));
    }
    return !read.failed();
}

bool ItemTable::readProperties(QByteArrayView content)
{
    FieldReader read(content);
    std::uint32_t type = 0;
    QByteArrayView box;
    while (read.box(type, box)) {
        if (type == fourcc("ipco")) {
            FieldReader container(box);
            std::uint32_t propertyType = 0;
            QByteArrayView property;
            while (container.box(propertyType, property))
                properties.emplace_back(propertyType, property);
            if (container.failed())
                return false;
        } else if (type == fourcc("ipma")) {
            FieldReader map(box);
            std::uint32_t flags = 0;
            const int version = map.version(&flags);
            const std::uint32_t count = map.u32();
            for (std::uint32_t i = 0; i < count && !map.failed(); ++i) {
                const std::uint32_t item = version < 1 ? map.u16() : map.u32();
                const std::uint8_t links = map.u8();
                for (std::uint8_t l = 0; l < links && !map.failed(); ++l) {
                    const int bits = flags & 1 ? 16 : 8;
                    const auto link = std::uint32_t(map.number(bits / 8));
                    associations[item].push_back(
                        {int(link & ((1u << (bits - 1)) - 1)), bool(link >> (bits - 1))});
                }
            }
            if (map.failed())
                return false;
        }
    }
    return !read.failed();
}

/// The item table of contents; none where its meta box does not read.
std::optional<ItemTable> itemTable(QByteArrayView contents)
{
    FieldReader file(contents);
    std::uint32_t type = 0;
    QByteArrayView box;
    while (file.box(type, box)) {
        if (type != fourcc("meta"))
            continue;
        FieldReader meta(box);
        meta.version();
        ItemTable table;
        bool read = true;
        while (read && meta.box(type, box)) {
            FieldReader field(box);
            if (type == fourcc("pitm")) {
                table.primary = field.version() == 0 ? field.u16() : field.u32();
                read = !field.failed();
            } else if (type == fourcc("iloc")) {
                read = table.readLocations(box);
            } else if (type == fourcc("iinf")) {
                read = table.readInformation(box);
            } else if (type == fourcc("iref")) {
                read = table.readReferences(box);
            } else if (type == fourcc("iprp")) {
                read = table.readProperties(box);
            } else if (type == fourcc("idat")) {
                table.metaData = box;
            }
        }
        if (!read || meta.failed())
            return std::nullopt;
        return table;
    }
    return std::nullopt;
}

/// The properties of an item that the program's decoding follows.
struct ItemProperties
{
    QByteArrayView configuration; // hvcC
    QSize size;                   // ispe
    std::optional<HeifColours> colours;
    Orientation orientation = QImageIOHandler::TransformationNone;
};

/// orientation followed by turning the picture a quarter anticlockwise, quarters times.
Orientation turnedAnticlockwise(Orientation orientation, int quarters)
{
    for (int i = 0; i < quarters; ++i) {
        // A quarter anticlockwise is three clockwise: a half turn (both mirrors) and a quarter.
        if (orientation & QImageIOHandler::TransformationRotate90)
            orientation ^= QImageIOHandler::TransformationRotate90;
        else
            orientation = (orientation ^ QImageIOHandler::TransformationRotate180) |
                          QImageIOHandler::TransformationRotate90;
    }
    return orientation;
}

/// orientation followed by a mirror, left to right or top to bottom.
Orientation mirrored(Orientation orientation, bool topToBottom)
{
    // After a quarter turn the picture's columns are the stored rows: the mirror swaps.
    const bool turned = orientation & QImageIOHandler::TransformationRotate90;
    return orientation ^ (topToBottom != turned ? QImageIOHandler::TransformationFlip
                                                : QImageIOHandler::TransformationMirror);
}

/// The properties of item; none where it has one that would change its pixels otherwise (a
/// crop, for instance) or one marked essential that the program does not know.
std::optional<ItemProperties> propertiesOf(const ItemTable &table, std::uint32_t item)
{
    ItemProperties properties;
    const auto associations = table.associations.find(item);
    if (associations == table.associations.end())
        return properties;
    for (const Association &association : associations->second) {
        if (association.property == 0)
            continue;
        if (association.property > int(table.properties.size()))
            return std::nullopt;
        const auto [type, content] = table.properties[std::size_t(association.property - 1)];
        FieldReader read(content);
        if (type == fourcc("hvcC")) {
            properties.configuration = content;
        } else if (type == fourcc("ispe")) {
            read.version();
            const std::uint32_t width = read.u32(), height = read.u32();
            if (width > 0x7fffffff || height > 0x7fffffff)
                return std::nullopt;
            properties.size = QSize(int(width), int(height));
        } else if (type == fourcc("irot")) {
            properties.orientation = turnedAnticlockwise(properties.orientation, read.u8() & 3);
        } else if (type == fourcc("imir")) {
            // The axis as libheif reads it, which wrote the files it read before: 0 mirrors the
            // picture top to bottom, 1 left to right.
            properties.orientation = mirrored(properties.orientation, !(read.u8() & 1));
        } else if (type == fourcc("colr")) {
            if (read.u32() == fourcc("nclx")) {
                HeifColours colours;
                colours.named = true;
                colours.primaries = read.u16();
                read.u16(); // the transfer characteristics: the samples are taken as they are
                colours.matrix = read.u16();
                colours.fullRange = read.u8() & 0x80;
                properties.colours = colours;
            }
        } else if (type != fourcc("pixi") && type != fourcc("pasp") &&
                   (association.essential || type == fourcc("clap"))) {
            return std::nullopt;
        }
        if (read.failed())
            return std::nullopt;
    }
    return properties;
}

/// The data of item, in one piece.
std::optional<std::pair<QByteArrayView, QByteArray>>
dataOf(const ItemTable &table, QByteArrayView contents, std::uint32_t item)
{
    const auto location = table.locations.find(item);
    if (location == table.locations.end() || location->second.extents.empty())
        return std::nullopt;
    const QByteArrayView source = location->second.inMetaData ? table.metaData : contents;
    std::vector<QByteArrayView> pieces;
    for (const auto &[offset, length] : location->second.extents) {
        if (offset > std::uint64_t(source.size()) || length > std::uint64_t(source.size()) - offset)
            return std::nullopt;
        pieces.push_back(source.sliced(qsizetype(offset), length == 0
                                                              ? source.size() - qsizetype(offset)
                                                              : qsizetype(length)));
    }
    if (pieces.size() == 1)
        return std::pair{pieces.front(), QByteArray()};
    QByteArray gathered;
    for (const QByteArrayView piece : pieces)
        gathered.append(piece);
    return std::pair{QByteArrayView(), gathered};
}

/// The coded picture item, if it is an opaque HEVC picture of 8 bits that libde265 decodes
/// whole and the program converts to RGB as libheif would.
std::optional<HevcItem> hevcItem(const ItemTable &table, QByteArrayView contents,
                                 std::uint32_t item, const ItemProperties &properties)
{
    // Larger coded pictures are left to libheif, which has limits of its own; below it, the
    // memory that decoding a row of tiles takes stays far within 64 bits.
    constexpr int largestSide = 32768;
    const auto type = table.types.find(item);
    if (type == table.types.end() || type->second != fourcc("hvc1") ||
        properties.configuration.size() < 23 || properties.size.isEmpty() ||
        properties.size.width() > largestSide || properties.size.height() > largestSide)
        return std::nullopt;
    FieldReader configuration(properties.configuration);
    configuration.bytes(16);
    const int chroma = configuration.u8() & 3;
    const int lumaBits = (configuration.u8() & 7) + 8;
    const int chromaBits = (configuration.u8() & 7) + 8;
    if (chroma == 0 || lumaBits != 8 || chromaBits != 8)
        return std::nullopt;
    configuration.u16();
    HevcItem hevc;
    hevc.size = properties.size;
    hevc.chroma = chroma;
    hevc.lengthBytes = (configuration.u8() & 3) + 1;
    const std::uint8_t arrays = configuration.u8();
    for (std::uint8_t a = 0; a < arrays && !configuration.failed(); ++a) {
        configuration.u8();
        const std::uint16_t units = configuration.u16();
        for (std::uint16_t u = 0; u < units && !configuration.failed(); ++u) {
            const std::uint16_t length = configuration.u16();
            const QByteArrayView unit = configuration.bytes(length);
            const char prefix[4] = {0, 0, char(length >> 8), char(length & 0xff)};
            hevc.parameterSets.append(prefix, 4).append(unit);
        }
    }
    auto data = dataOf(table, contents, item);
    if (configuration.failed() || !data)
        return std::nullopt;
    hevc.ownData = std::move(data->second);
    hevc.data = hevc.ownData.isEmpty() ? data->first : QByteArrayView(hevc.ownData);
    return hevc;
}

} // namespace

std::optional<HevcPicture> commonHevcPicture(QByteArrayView contents)
{
    const std::optional<ItemTable> table = itemTable(contents);
    if (!table || !table->types.contains(table->primary))
        return std::nullopt;
    const std::uint32_t primary = table->primary;
    for (const ItemTable::Reference &reference : table->references) {
        // Transparency, or a depth map, goes with the picture: libheif lays them in.
        if (reference.type == fourcc("auxl") &&
            std::find(reference.to.begin(), reference.to.end(), primary) != reference.to.end())
            return std::nullopt;
    }
    const std::optional<ItemProperties> properties = propertiesOf(*table, primary);
    if (!properties)
        return std::nullopt;

    HevcPicture picture;
    picture.orientation = properties->orientation;
    if (properties->colours)
        picture.colours = *properties->colours;
    if (table->types.at(primary) != fourcc("grid")) {
        std::optional<HevcItem> item = hevcItem(*table, contents, primary, *properties);
        if (!item)
            return std::nullopt;
        picture.size = picture.tileSize = item->size;
        picture.tiles.push_back(std::move(*item));
        return picture;
    }

    const auto grid = dataOf(*table, contents, primary);
    if (!grid)
        return std::nullopt;
    FieldReader description(grid->second.isEmpty() ? grid->first : QByteArrayView(grid->second));
    const std::uint8_t version = description.u8();
    const std::uint8_t flags = description.u8();
    picture.rows = description.u8() + 1;
    picture.columns = description.u8() + 1;
    const int sizeBytes = flags & 1 ? 4 : 2;
    const std::uint64_t width = description.number(sizeBytes);
    const std::uint64_t height = description.number(sizeBytes);
    if (description.failed() || version != 0 || width == 0 || height == 0 || width > 0x7fffffff ||
        height > 0x7fffffff)
        return std::nullopt;
    picture.size = QSize(int(width), int(height));
    const auto tiles = std::find_if(table->references.begin(), table->references.end(),
                                    [primary](const ItemTable::Reference &r) {
                                        return r.type == fourcc("dimg") && r.from == primary;
                                    });
    if (tiles == table->references.end() ||
        tiles->to.size() != std::size_t(picture.rows * picture.columns))
        return std::nullopt;
    // A grid may name one item for many of its tiles: each is read once, and its copies share
    // its parameter sets and gathered data.
    std::map<std::uint32_t, std::optional<HevcItem>> read;
    for (const std::uint32_t tile : tiles->to) {
        const std::optional<ItemProperties> tileProperties = propertiesOf(*table, tile);
        if (!tileProperties || tileProperties->orientation != QImageIOHandler::TransformationNone)
            return std::nullopt;
        auto known = read.find(tile);
        if (known == read.end())
            known = read.emplace(tile, hevcItem(*table, contents, tile, *tileProperties)).first;
        const std::optional<HevcItem> &item = known->second;
        // libheif lays the tiles' halved chroma planes side by side as they are: where a tile
        // is of an odd width or height, the next one's chroma begins half a sample early.
        const bool oddForChroma =
            (item && item->chroma < 3 && picture.columns > 1 && item->size.width() % 2) ||
            (item && item->chroma == 1 && picture.rows > 1 && item->size.height() % 2);
        if (!item || oddForChroma || (!picture.tiles.empty() && item->size != picture.tileSize))
            return std::nullopt;
        if (!properties->colours && tileProperties->colours && picture.tiles.empty())
            picture.colours = *tileProperties->colours;
        picture.tileSize = item->size;
        picture.tiles.push_back(*item);
    }
    // The tiles must cover the picture, only their last row and column cut at its edges.
    const auto covers = [](std::uint64_t tile, int count, std::uint64_t length) {
        return tile * std::uint64_t(count) >= length && tile * std::uint64_t(count - 1) < length;
    };
    if (!covers(std::uint64_t(picture.tileSize.width()), picture.columns, width) ||
        !covers(std::uint64_t(picture.tileSize.height()), picture.rows, height))
        return std::nullopt;
    return picture;
}
