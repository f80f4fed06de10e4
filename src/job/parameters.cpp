/*
 * Checks a job's number fields one after the other and gathers the settings from the request. An
 * accepted field is written back as NumberText spells it, and the settings are read from that
 * text, so they match what the host is shown. The first refusal throws, which leaves the fields
 * accepted before it rewritten and returns no settings.
 */
#include "parameters.h"

#include "jobhost.h"
#include "jobrequest.h"
#include "numbers.h"
#include "platform/joberror.h"

#include <cmath>

namespace {

void rewrite(JobRequest &request, JobHost &host, JobField field, const QString &text)
{
    request.text(field) = text;
    host.fieldRewritten(field, text);
}

bool isWhole(double value)
{
    // The finite test is needed because floor leaves an infinity equal to itself.
    return std::isfinite(value) && std::floor(value) == value;
}

/// Reads the field, refuses it unless accepted(value), and rewrites it normalised; gives the
/// value of the rewritten text, which is what the later phases read.
template<typename Accept>
double acceptedField(JobRequest &request, JobHost &host, JobField field, Accept accepted,
                     qint32 code, const char *description)
{
    host.checkingField(field);
    // Reading is lenient: "50 px" counts as 50 and is rewritten so. A text without digits reads as
    // 0, which is refused as a tile width but accepted as a cheat factor.
    const double value = LeadingNumber(request.text(field));
    if (!accepted(value))
        throw JobError(code, QString::fromLatin1(description));
    rewrite(request, host, field, NumberText(value));
    return StrictNumber(request.text(field));
}

} // namespace

CheatLevel cheatLevelFromOptions(bool soft, bool normal)
{
    return soft ? CheatLevel::Soft : normal ? CheatLevel::Normal : CheatLevel::Hard;
}

double cheatExponentFor(CheatLevel level)
{
    switch (level) {
    case CheatLevel::Soft:
        return 2;
    case CheatLevel::Normal:
        return 1;
    case CheatLevel::Hard:
        break;
    }
    return 0.5;
}

JobSettings validateParameters(JobRequest &request, JobHost &host)
{
    JobSettings settings;
    const auto positiveWhole = [](double v) { return v > 0 && isWhole(v); };
    acceptedField(request, host, JobField::TileWidth, positiveWhole, ErrorCode::HorizontalPixels,
                  "Incorrect horizontal pixels of source pictures.");
    acceptedField(request, host, JobField::TileHeight, positiveWhole, ErrorCode::VerticalPixels,
                  "Incorrect vertical pixels of source pictures.");
    acceptedField(
        request, host, JobField::CheatFactor, [](double v) { return v >= 0 && v <= 1; },
        ErrorCode::CheatFactor, "Incorrect cheat factor.");

    const char *subgridRefusal = "Incorrect sub-grid factor.";
    host.checkingField(JobField::SubgridFactor);
    // Not done through acceptedField, as the field may be rewritten only once the tile size is
    // known to divide by it.
    const double subgrid = LeadingNumber(request.text(JobField::SubgridFactor));
    if (!isWhole(subgrid) || subgrid < 1)
        throw JobError(ErrorCode::SubgridFactor, QString::fromLatin1(subgridRefusal));
    // A tile size beyond 32 bits is that field's overflow, though found only here.
    host.checkingField(JobField::TileWidth);
    const qint32 tileWidth = toInt32(LeadingNumber(request.text(JobField::TileWidth)));
    host.checkingField(JobField::TileHeight);
    const qint32 tileHeight = toInt32(LeadingNumber(request.text(JobField::TileHeight)));
    host.checkingField(JobField::SubgridFactor);
    // At least 1 after the check above, so the remainders below are defined. A tile of 40 × 30
    // takes a factor of 5, but not 4, as 30 % 4 is 2.
    const qint32 divisor = toInt32(subgrid);
    if (tileWidth % divisor != 0 || tileHeight % divisor != 0)
        throw JobError(ErrorCode::SubgridFactor, QString::fromLatin1(subgridRefusal));
    rewrite(request, host, JobField::SubgridFactor, NumberText(subgrid));
    // The factor passed as 32 bits but is kept in 16: 40000 with tiles of 40000 × 40000 divides
    // evenly, yet throws Overflow here, after its field was rewritten.
    settings.SubgridFactor = toInt16(StrictNumber(request.text(JobField::SubgridFactor)));
    // The question is asked only above 10, and every answer but Yes ends the job.
    if (settings.SubgridFactor > 10 &&
        host.showMessage(QStringLiteral("This sub-grid factor might use too much RAM! Are you "
                                        "really sure you want this?"),
                         QStringLiteral("Are you sure?"), MessageButtons::YesNo,
                         MessageIcon::Question) != MessageAnswer::Yes)
        throw JobError(ErrorCode::TooMuchRam, QStringLiteral("The user must buy more RAM. ;-)"));

    settings.DifferenceLimit = acceptedField(
        request, host, JobField::DifferenceLimit, [](double v) { return v >= 0 && v <= 100; },
        ErrorCode::DifferenceLimit, "Incorrect difference limit.");

    host.checkingField(JobField::OutputSizeFactor);
    // Read strictly, unlike the fields before it: "2x" throws TypeMismatch instead of counting as
    // 2, and "0,5" is accepted and rewritten as "0.5", where LeadingNumber would stop at the comma
    // and give 0.
    const double outputSize = StrictNumber(request.text(JobField::OutputSizeFactor));
    if (!(outputSize > 0))
        throw JobError(ErrorCode::OutputSizeFactor,
                       QStringLiteral("Incorrect output size factor."));
    rewrite(request, host, JobField::OutputSizeFactor, NumberText(outputSize));

    settings.MainPicturePath = request.text(JobField::MainPicture);
    settings.SourceFolder = request.text(JobField::SourceFolder);
    settings.OutputFolder = request.text(JobField::OutputFolder);
    settings.TileWidth = tileWidth;
    settings.TileHeight = tileHeight;
    settings.CheatFactor = StrictNumber(request.text(JobField::CheatFactor));
    settings.AutoCheat = request.autoCheat;
    settings.CheatExponent = cheatExponentFor(request.cheatLevel);
    settings.Deterministic = request.deterministic;
    settings.NotMore = request.limitDifferences;
    // Read again rather than taken from outputSize, which may hold more digits than the 15 that
    // NumberText kept.
    settings.OutputSizeFactor = StrictNumber(request.text(JobField::OutputSizeFactor));
    settings.Randomness = qint16(request.randomness);
    return settings;
}
