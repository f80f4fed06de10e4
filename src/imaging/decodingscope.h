#pragma once

#include <QString>

/// Names the picture that Qt's readers decode on the calling thread for as long as it lives,
/// so that what the readers log (a PNG's damaged chunk, say) can be told about that file.
class DecodingScope
{
public:
    explicit DecodingScope(const QString &path);
    ~DecodingScope();

    DecodingScope(const DecodingScope &) = delete;
    DecodingScope &operator=(const DecodingScope &) = delete;

    /// The picture being decoded on the calling thread; empty when none is.
    static QString currentPicture();

private:
    QString m_path;
    const QString *m_outer;
};
