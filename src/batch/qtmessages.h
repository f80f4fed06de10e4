#pragma once

#include <QString>

/// Takes over the log lines of Qt itself. What a picture's decoder complains of (libpng's
/// "known incorrect sRGB profile", say) becomes one warning naming the picture, however often
/// the decoder says it; other lines keep Qt's form. Under quiet only critical lines and worse
/// are written.
///
/// The sources start loading while the job still has earlier things to say (how many pictures
/// it found, its questions), so what their decoders complain of is held back until
/// releasePictureWarnings(), in the order it came; what the main picture's decoder says,
/// decoded first, is written at once.
void routeQtMessages(bool quiet, const QString &mainPicturePath);

/// Writes the warnings held back, and from then on every warning as it comes.
void releasePictureWarnings();
