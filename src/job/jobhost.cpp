#include "jobhost.h"

namespace {

constexpr const char *ControlNames[ControlCount] = {
    "Text1",   "Text2",   "Text3",    "Text4",    "Text5",       "Text6",  "Text7",
    "Text8",   "Text9",   "Check1",   "Check2",   "Check3",      "Check4", "Option1",
    "Option2", "Option3", "HScroll1", "Command1", "DefaultMenu",
};

} // namespace

QString controlName(Control control)
{
    return QString::fromLatin1(ControlNames[int(control)]);
}
