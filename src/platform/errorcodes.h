#pragma once

#include <QtGlobal>

/// Every code of a JobError, so that a code means the same everywhere in the program. Codes are
/// always positive. Some codes are shared on purpose: both declined questions of the layout are
/// 12351, and the refused vertical tile size and output size factor are both 5498.
namespace ErrorCode {

// Failures of the platform's operations.
constexpr qint32 Overflow = 6;
constexpr qint32 OutOfMemory = 7;
constexpr qint32 IndexOutOfRange = 9;
constexpr qint32 DivisionByZero = 11;
constexpr qint32 TypeMismatch = 13;
constexpr qint32 InternalError = 51;
constexpr qint32 FileNotFound = 53;
constexpr qint32 PathFileAccess = 75;
constexpr qint32 SurfaceTooLarge = 480;
constexpr qint32 NotAPicture = 481;

// The job's own refusals, each with the text that the job gives it.
constexpr qint32 HorizontalPixels = 5498734; // "Incorrect horizontal pixels of source pictures."
constexpr qint32 VerticalPixels = 5498;      // "Incorrect vertical pixels of source pictures."
constexpr qint32 CheatFactor = 54998;        // "Incorrect cheat factor."
constexpr qint32 SubgridFactor = 54978;      // "Incorrect sub-grid factor."
constexpr qint32 TooMuchRam = 32233;         // "The user must buy more RAM. ;-)"
constexpr qint32 DifferenceLimit = 54898;    // "Incorrect difference limit."
constexpr qint32 OutputSizeFactor = 5498;    // "Incorrect output size factor."
constexpr qint32 NoSourcePictures = 12344;   // "Cannot find any source pictures!"
constexpr qint32 LayoutDeclined = 12351;     // "User is a chicken. ;-)", "That would be huge..."
constexpr qint32 AllPicturesCorrupt = 12223; // "All pictures are corrupt! WTF?"

} // namespace ErrorCode
