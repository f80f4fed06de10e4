#pragma once

/// Takes over the log lines of Qt itself. What a picture's decoder complains of (libpng's
/// "known incorrect sRGB profile", say) becomes one warning naming the picture, however often
/// the decoder says it; other lines keep Qt's form. Under quiet only critical lines and worse
/// are written.
void routeQtMessages(bool quiet);
