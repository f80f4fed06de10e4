#include "parameters.h"

#include "jobhost.h"
#include "numbers.h"
#include "platform/joberror.h"

#include <cmath>

namespace {

bool isWhole(double value)
{
    return std::isfinite(value) && std::floor(value) == value;
}

/// Reads the field, refuses it unless accepted(value), and rewrites it normalised; gives the
/// value of the rewritten text, which is what the later phases read.
template<typename Accept>
double acceptedField(JobHost &host, Control field, Accept accepted, qint32 code,
                     const char *description)
{
    host.checkingField(field);
    const double value = LeadingNumber(host.text(field));
    if (!accepted(value))
        throw JobError(code, QString::fromLatin1(description));
    host.setText(field, NumberText(value));
    return StrictNumber(host.text(field));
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

void validateParameters(JobHost &host, JobSettings &settings)
{
    const auto positiveWhole = [](double v) { return v > 0 && isWhole(v); };
    acceptedField(host, Control::Text3, positiveWhole, ErrorCode::HorizontalPixels,
                  "Incorrect horizontal pixels of source pictures.");
    acceptedField(host, Control::Text4, positiveWhole, ErrorCode::VerticalPixels,
                  "Incorrect vertical pixels of source pictures.");
    acceptedField(
        host, Control::Text6, [](double v) { return v >= 0 && v <= 1; }, ErrorCode::CheatFactor,
        "Incorrect cheat factor.");

    const char *subgridRefusal = "Incorrect sub-grid factor.";
    host.checkingField(Control::Text9);
    const double subgrid = LeadingNumber(host.text(Control::Text9));
    if (!isWhole(subgrid) || subgrid < 1)
        throw JobError(ErrorCode::SubgridFactor, QString::fromLatin1(subgridRefusal));
    // A tile size beyond 32 bits is that field's overflow, though found only here.
    host.checkingField(Control::Text3);
    const qint32 tileWidth = toInt32(LeadingNumber(host.text(Control::Text3)));
    host.checkingField(Control::Text4);
    const qint32 tileHeight = toInt32(LeadingNumber(host.text(Control::Text4)));
    host.checkingField(Control::Text9);
    const qint32 divisor = toInt32(subgrid);
    if (tileWidth % divisor != 0 || tileHeight % divisor != 0)
        throw JobError(ErrorCode::SubgridFactor, QString::fromLatin1(subgridRefusal));
    host.setText(Control::Text9, NumberText(subgrid));
    settings.SubgridFactor = toInt16(StrictNumber(host.text(Control::Text9)));
    if (settings.SubgridFactor > 10 &&
        host.showMessage(QStringLiteral("This sub-grid factor might use too much RAM! Are you "
                                        "really sure you want this?"),
                         QStringLiteral("Are you sure?"), MessageButtons::YesNo,
                         MessageIcon::Question) != MessageAnswer::Yes)
        throw JobError(ErrorCode::TooMuchRam, QStringLiteral("The user must buy more RAM. ;-)"));

    settings.DifferenceLimit = acceptedField(
        host, Control::Text8, [](double v) { return v >= 0 && v <= 100; },
        ErrorCode::DifferenceLimit, "Incorrect difference limit.");

    host.checkingField(Control::Text5);
    const double outputSize = StrictNumber(host.text(Control::Text5));
    if (!(outputSize > 0))
        throw JobError(ErrorCode::OutputSizeFactor,
                       QStringLiteral("Incorrect output size factor."));
    host.setText(Control::Text5, NumberText(outputSize));

    settings.MainPicturePath = host.text(Control::Text1);
    settings.SourceFolder = host.text(Control::Text2);
    settings.OutputFolder = host.text(Control::Text7);
    settings.TileWidth = tileWidth;
    settings.TileHeight = tileHeight;
    settings.CheatFactor = StrictNumber(host.text(Control::Text6));
    settings.AutoCheat = host.value(Control::Check1) == 1;
    settings.Deterministic = host.value(Control::Check2) == 1;
    settings.NotMore = host.value(Control::Check3) == 1;
    settings.OutputSizeFactor = StrictNumber(host.text(Control::Text5));
    settings.Randomness = qint16(host.value(Control::HScroll1));
}
