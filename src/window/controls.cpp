/*
 * Builds the window's form and translates between its widgets and plain values. buildControls
 * creates the widgets at fixed pixel places and fills a FormControls, whose byControl array lets
 * other code reach an input by its Control or, through RequestFields, by the job text it holds.
 * applyInitialValues and requestOf walk the same table to move texts between the fields and a
 * JobRequest, while the value helpers turn check boxes, option buttons and the slider into
 * integers and back. buildControls has to run first, since those functions use the stored pointers
 * without testing them.
 */
#include "controls.h"

#include "job/parameters.h"
#include "statusline.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>
#include <QStylePainter>

namespace {

// Indexed by Control, so the order has to match the enum exactly: Control::Check1 is 9 and finds
// "Check1". An enumerator added without a name here would still compile and leave a null pointer
// in the last slot.
constexpr const char *ControlNames[ControlCount] = {
    "Text1",   "Text2",   "Text3",    "Text4",    "Text5",       "Text6",  "Text7",
    "Text8",   "Text9",   "Check1",   "Check2",   "Check3",      "Check4", "Option1",
    "Option2", "Option3", "HScroll1", "Command1", "DefaultMenu",
};

/// A sans font with the widths of the one the form's places were drawn for, at the size they
/// were drawn for: 8 points at 96 dots per inch, 10.67 pixels. Fonts come in whole pixels, so
/// the 11-pixel font is narrowed to the widths of 10.67; at the full 11 pixels the sub-grid
/// caption, its note and Check3's text before the limit field would run under their fields.
QFont captionFont()
{
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    // 97 percent of 11 pixels gives the wanted 10.67.
    font.setStretch(97);
    return font;
}

/// Check3's caption, with its gap for Text8, takes 287 pixels in the caption font, ten more
/// than its place leaves beside the box; a pixel smaller it fits (269) instead of losing "s.".
QFont longCaptionFont()
{
    QFont font = captionFont();
    font.setPixelSize(10);
    // The copy of captionFont carries the stretch of 97, which would narrow the smaller font to
    // the widths of 9.7 pixels.
    font.setStretch(QFont::Unstretched);
    return font;
}

/// Tab into the option group lands on the chosen option, as in a desktop's dialogs, not on the
/// first option that the keyboard order reaches.
class ChosenOptionTakesFocus : public QObject
{
public:
    using QObject::QObject;

protected:
    // Watches the three option buttons and nothing else, which the cast of watched to a radio
    // button relies on. False lets the event go on to the button, true stops it here.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::FocusIn)
            return false;
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        auto *option = static_cast<QRadioButton *>(watched);
        // The group is there because option() adds each button to one. The checked button is null
        // when the group has no choice, a state that setOptionValue can leave.
        QAbstractButton *chosen = option->group()->checkedButton();
        // Other reasons pass, so clicking Hard while Soft is chosen does focus Hard. Testing for
        // chosen == option also ends the recursion: setFocus below sends the chosen button a focus
        // event with the same Tab reason, and that event runs through this filter again.
        if ((reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) || !chosen ||
            chosen == option || !chosen->isVisible() || !chosen->isEnabled())
            return false;
        chosen->setFocus(reason);
        // The option that the focus passed through never had it.
        return true;
    }
};

/// Qt's styles mark no focus on a scroll bar; this one draws the focus frame round its thumb, so
/// that the keyboard user sees where the arrow keys act.
class FocusMarkedScrollBar : public QScrollBar
{
public:
    using QScrollBar::QScrollBar;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The base class paints the whole bar, so the frame has to come after it or it would be
        // painted over.
        QScrollBar::paintEvent(event);
        if (!hasFocus())
            return;
        // Filled with the bar's present range, value and orientation, from which the style works
        // out where the thumb is.
        QStyleOptionSlider slider;
        initStyleOption(&slider);
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        // Two pixels in on each side keep the frame within the thumb: one of 20 by 17 pixels gets
        // a frame of 16 by 13.
        focus.rect =
            style()
                ->subControlRect(QStyle::CC_ScrollBar, &slider, QStyle::SC_ScrollBarSlider, this)
                .adjusted(2, 2, -2, -2);
        QStylePainter(this).drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
};

template<typename Widget> Widget *place(QWidget *clientArea, const QString &name, QRect rect)
{
    // The client area owns the widget as its parent, so callers keep plain pointers and delete
    // nothing.
    auto *widget = new Widget(clientArea);
    widget->setObjectName(name);
    widget->setGeometry(rect);
    return widget;
}

/// A control that the job's host and the settings store reach by its Control.
template<typename Widget>
Widget *placeControl(FormControls &controls, QWidget *clientArea, Control control, QRect rect)
{
    auto *widget = place<Widget>(clientArea, controlName(control), rect);
    // Name and slot come from the same Control, so they cannot disagree. Placing a second widget
    // for one Control would replace the first in the lookup.
    controls.byControl[int(control)] = widget;
    return widget;
}

// The template parameter lets the status line be a StatusLine and still get the plain-text rule
// below; the other callers take the default.
template<typename Label = QLabel>
Label *label(QWidget *clientArea, const char *name, const QString &caption, QRect rect)
{
    auto *label = place<Label>(clientArea, QString::fromLatin1(name), rect);
    // Status texts carry paths, which must never be taken for markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(caption);
    return label;
}

QLabel *wrappedLabel(QWidget *clientArea, const char *name, const QString &caption, QRect rect)
{
    QLabel *wrapped = label(clientArea, name, caption, rect);
    wrapped->setWordWrap(true);
    // A label centres its text vertically by default. Starting at the top, a text too long for its
    // rectangle loses only its end.
    wrapped->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return wrapped;
}

QLineEdit *field(FormControls &controls, QWidget *clientArea, Control control, QRect rect,
                 const QString &toolTip = {})
{
    auto *field = placeControl<QLineEdit>(controls, clientArea, control, rect);
    field->setToolTip(toolTip);
    // Only the path fields take drops, and only of files (see pathfields.h).
    field->setAcceptDrops(false);
    return field;
}

QCheckBox *checkBox(FormControls &controls, QWidget *clientArea, Control control,
                    const QString &caption, QRect rect, const QString &toolTip)
{
    auto *box = placeControl<QCheckBox>(controls, clientArea, control, rect);
    box->setText(caption);
    box->setToolTip(toolTip);
    // A stored 2 greys the box; once the user has clicked it, it takes two states again.
    QObject::connect(box, &QCheckBox::stateChanged, box, [box](int state) {
        // Setting a box to partially checked makes it tristate as a side effect, and left that way
        // it would come round to grey on every third click.
        if (state != Qt::PartiallyChecked)
            box->setTristate(false);
    });
    return box;
}

QRadioButton *option(FormControls &controls, QWidget *clientArea, QButtonGroup *group,
                     Control control, const QString &caption, QRect rect)
{
    auto *button = placeControl<QRadioButton>(controls, clientArea, control, rect);
    button->setText(caption);
    // Membership is required: ChosenOptionTakesFocus and setOptionValue both call through
    // option->group() without testing it.
    group->addButton(button);
    return button;
}

} // namespace

QString controlName(Control control)
{
    return QString::fromLatin1(ControlNames[int(control)]);
}

QLineEdit *FormControls::field(Control control) const
{
    // The parameter hides the method of the same name, hence this->. An empty slot gives null as
    // well, because qobject_cast passes null through.
    return qobject_cast<QLineEdit *>(this->control(control));
}

QLineEdit *FormControls::field(JobField text) const
{
    // Two steps: DifferenceLimit, for example, finds Text8 in the table, and byControl then gives
    // its widget. A new JobField needs a row in RequestFields, or callers get null.
    for (const RequestField &held : RequestFields) {
        if (held.text == text)
            return field(held.field);
    }
    return nullptr;
}

bool FormControls::jobRuns() const
{
    // isEnabled is also false while a parent is disabled, so disabling the client area or the
    // window would read as a running job.
    return !Command1->isEnabled();
}

FormControls buildControls(QWidget *clientArea)
{
    // The children inherit this font from the client area; Check3 gets one of its own below.
    clientArea->setFont(captionFont());
    FormControls c;

    label(clientArea, "Label1", QStringLiteral("Main picture:"), {8, 8, 129, 17});
    // Label1 reaches to x 137 and the field starts at 132. A widget created later lies above its
    // earlier siblings, so the field covers the label's end; keep the label first.
    c.Text1 = field(c, clientArea, Control::Text1, {132, 8, 173, 19},
                    QStringLiteral("Drag and Drop here the main picture."));
    label(clientArea, "Label2", QStringLiteral("Source pictures directory:"), {8, 32, 129, 17});
    c.Text2 = field(c, clientArea, Control::Text2, {132, 32, 173, 19},
                    QStringLiteral("Here Drag and Drop the folder that contains the source "
                                   "pictures. Subdirectories will be scaned as well."));
    label(clientArea, "Label10", QStringLiteral("Output diretory:"), {8, 56, 129, 17});
    c.Text7 = field(c, clientArea, Control::Text7, {132, 56, 173, 19},
                    QStringLiteral("Here Drag and Drop the folder which will hold the output "
                                   "picture."));

    label(clientArea, "Label3", QStringLiteral("Horizontal size of source pictures in pixels:"),
          {8, 88, 233, 17});
    c.Text3 = field(c, clientArea, Control::Text3, {216, 88, 25, 19},
                    QStringLiteral("Final horizontal size of source pictures."));
    wrappedLabel(clientArea, "Label6", QStringLiteral("Source pictures will be resized."),
                 {248, 88, 57, 41});
    label(clientArea, "Label4", QStringLiteral("Vertical size of source pictures in pixels:"),
          {8, 112, 201, 17});
    c.Text4 = field(c, clientArea, Control::Text4, {216, 112, 25, 19},
                    QStringLiteral("Final vertical size of source pictures."));

    label(clientArea, "Label15", QStringLiteral("Sub-grid factor:     1 / "), {8, 144, 129, 17});
    c.Text9 = field(c, clientArea, Control::Text9, {108, 144, 25, 19},
                    QStringLiteral("The higher this number is the better the result Mosark will "
                                   "provide. But setting it to high will consume too much RAM."));
    // Typing adds digits only (see CharacterFilter), so a typed factor stays within 0 to 99. Text
    // set by the program is cut to two characters too.
    c.Text9->setMaxLength(2);
    wrappedLabel(clientArea, "Label16",
                 QStringLiteral("(Integer that divides horizontal and vertical size of source "
                                "pictures)"),
                 {140, 141, 165, 29});

    c.Check1 = checkBox(c, clientArea, Control::Check1, QStringLiteral("Auto"), {120, 176, 49, 17},
                        QStringLiteral("Check this so that Mosark will decide on it's own about "
                                       "the Cheat factor that is needed."));
    c.Text6 = field(c, clientArea, Control::Text6, {176, 176, 57, 19},
                    QStringLiteral("When you have not checked auto, type here the Cheat factor."));
    label(clientArea, "Label7", QStringLiteral("Range: [0,1]"), {240, 176, 65, 17});
    // Kept in the struct, unlike the captions around it, because the window watches its mouse
    // events.
    c.Label5 =
        label(clientArea, "Label5", QStringLiteral("Cheat factor:    :-)"), {8, 184, 113, 17});
    // A button group is exclusive by default, so checking one option unchecks the one chosen
    // before.
    auto *cheatLevels = new QButtonGroup(clientArea);
    c.Option1 = option(c, clientArea, cheatLevels, Control::Option1, QStringLiteral("Soft"),
                       {120, 200, 57, 17});
    c.Option2 = option(c, clientArea, cheatLevels, Control::Option2, QStringLiteral("Normal"),
                       {184, 200, 57, 17});
    c.Option3 = option(c, clientArea, cheatLevels, Control::Option3, QStringLiteral("Hard"),
                       {248, 200, 57, 17});
    // One filter object serves all three buttons, and the group owns it.
    auto *chosenTakesFocus = new ChosenOptionTakesFocus(cheatLevels);
    for (QRadioButton *level : {c.Option1, c.Option2, c.Option3})
        level->installEventFilter(chosenTakesFocus);

    c.Check2 = checkBox(c, clientArea, Control::Check2,
                        QStringLiteral("Deterministic (the classic algorithm)"), {8, 224, 297, 25},
                        QStringLiteral("Check this to use the classic algorithm of Mosark. Only "
                                       "the best source photo for every place will be selected. "
                                       "Uncheck it and adjust the scrollbar bellow to make Mosark "
                                       "behave more randomly. (it might produce more beatiful "
                                       "results this way. ;-)"));
    label(clientArea, "Label11", QStringLiteral("Random"), {8, 248, 73, 17});
    c.HScroll1 =
        placeControl<FocusMarkedScrollBar>(c, clientArea, Control::HScroll1, {56, 248, 177, 17});
    c.HScroll1->setOrientation(Qt::Horizontal);
    // The slider holds every value to this range, so a randomness of 1 set later becomes 2 and one
    // of 100 becomes 60. The range has to be in place before values are applied.
    c.HScroll1->setRange(2, 60);
    c.HScroll1->setSingleStep(1);
    c.HScroll1->setPageStep(2);
    // Scroll bars take no keyboard focus by default; without this the tab order below would pass
    // this one by and its focus frame would never show.
    c.HScroll1->setFocusPolicy(Qt::StrongFocus);
    // A scroll bar turns its keys round for vertical scrolling; here Right means more.
    c.HScroll1->setInvertedControls(false);
    label(clientArea, "Label13", QStringLiteral("Less random"), {240, 248, 65, 17});
    // The blanks leave the gap in which Text8 sits.
    c.Check3 = checkBox(c, clientArea, Control::Check3,
                        QStringLiteral("Do not select pictures with more than               % "
                                       "differences."),
                        {8, 272, 297, 17},
                        QStringLiteral("No matter how random Mosark is, it will never select a "
                                       "very different photo. Type the threshold above. Assuming "
                                       "that you have some good source photos for every part of "
                                       "the main photo."));
    c.Check3->setFont(longCaptionFont());
    c.Text8 = field(c, clientArea, Control::Text8, {208, 272, 21, 19});
    // Two digits allow a limit of 99 at most. Having no limit is expressed by clearing Check3, not
    // by a number.
    c.Text8->setMaxLength(2);
    c.Label14 = wrappedLabel(clientArea, "Label14", QString(), {8, 296, 297, 41});

    label(clientArea, "Label8", QStringLiteral("Output size:"), {8, 352, 65, 17});
    c.Text5 = field(c, clientArea, Control::Text5, {80, 352, 25, 19});
    label(clientArea, "Label9", QStringLiteral("times the size of the main picture."),
          {112, 352, 177, 17});
    c.Check4 = checkBox(c, clientArea, Control::Check4,
                        QStringLiteral("Use only idle CPU time.     (Slower)"), {8, 384, 297, 17},
                        QStringLiteral("Check this if you want to use other programs while Mosark "
                                       "is working. This will make Mosark use the CPU only if it "
                                       "is idle."));
    c.Command1 = placeControl<QPushButton>(c, clientArea, Control::Command1, {8, 416, 297, 25});
    c.Command1->setText(QStringLiteral("START"));
    c.Command1->setAutoDefault(false);

    // Fills the bottom of the client area edge to edge: 313 wide, and 448 + 57 gives the height of
    // 505 that Form1 fixes. Moving rows means changing both places.
    c.Label12 =
        label<StatusLine>(clientArea, "Label12", QStringLiteral("Welcome to Mosark by Orvantel!!!"),
                          {0, 448, 313, 57});
    c.Label12->setWordWrap(true);
    c.Label12->setAlignment(Qt::AlignCenter);
    c.Label12->setFrameStyle(QFrame::Box | QFrame::Plain);

    // Fields lie on top of the labels and check boxes they overlap.
    for (QLineEdit *overlapping : {c.Text9, c.Text8})
        overlapping->raise();

    // The order of creation, except at the end, where START comes before Check4. An input added to
    // the form needs a place here too.
    QWidget *order[] = {c.Text1,    c.Text2,  c.Text7,   c.Text3,   c.Text4,    c.Text9,
                        c.Check1,   c.Text6,  c.Option1, c.Option2, c.Option3,  c.Check2,
                        c.HScroll1, c.Check3, c.Text8,   c.Text5,   c.Command1, c.Check4};
    // Each call puts the second widget right after the first, so the pairs have to run from front
    // to back: 17 calls chain the 18 inputs.
    for (std::size_t k = 1; k < std::size(order); ++k)
        QWidget::setTabOrder(order[k - 1], order[k]);
    return c;
}

void applyInitialValues(const FormControls &c)
{
    // A fresh request supplies the defaults, so the form repeats none of them. Check4 is no part
    // of a request and gets its 0 directly.
    const JobRequest initial;
    for (const RequestField &held : RequestFields)
        c.field(held.field)->setText(initial.text(held.text));
    setCheckValue(c.Check1, initial.autoCheat ? 1 : 0);
    setCheckValue(c.Check2, initial.deterministic ? 1 : 0);
    setCheckValue(c.Check3, initial.limitDifferences ? 1 : 0);
    setCheckValue(c.Check4, 0);
    // At most one of the three calls switches a button on. Were Hard chosen and Normal the initial
    // level, the first call would change nothing, the second would check Option2 and so clear
    // Option3, and the third would find it off already.
    setOptionValue(c.Option1, initial.cheatLevel == CheatLevel::Soft);
    setOptionValue(c.Option2, initial.cheatLevel == CheatLevel::Normal);
    setOptionValue(c.Option3, initial.cheatLevel == CheatLevel::Hard);
    c.HScroll1->setValue(initial.randomness);
}

JobRequest requestOf(const FormControls &c)
{
    JobRequest request;
    // Texts go over as typed, empty or malformed ones included; nothing is parsed here.
    for (const RequestField &held : RequestFields)
        request.text(held.text) = c.field(held.field)->text();
    // Only a checked box counts as yes. A greyed one reads 2, so it gives false here and in the
    // two tests like it below.
    request.autoCheat = checkValue(c.Check1) == 1;
    // Hard and no choice at all look the same from here: both arrive as false, false.
    request.cheatLevel = cheatLevelFromOptions(c.Option1->isChecked(), c.Option2->isChecked());
    request.deterministic = checkValue(c.Check2) == 1;
    request.limitDifferences = checkValue(c.Check3) == 1;
    request.randomness = c.HScroll1->value();
    return request;
}

int inputValue(const QObject *input)
{
    // The casts find the kind of control at run time and give null for any other kind and for a
    // null input, which both end at 0.
    if (const auto *box = qobject_cast<const QCheckBox *>(input))
        return checkValue(box);
    if (const auto *option = qobject_cast<const QRadioButton *>(input))
        return option->isChecked() ? 1 : 0;
    if (const auto *slider = qobject_cast<const QScrollBar *>(input))
        return slider->value();
    return 0;
}

void setInputValue(QObject *input, int value)
{
    // The same kinds as in inputValue, so a value read there can be written back here. An option
    // button goes off for anything but 1, and a null input changes nothing.
    if (auto *box = qobject_cast<QCheckBox *>(input))
        setCheckValue(box, value);
    else if (auto *option = qobject_cast<QRadioButton *>(input))
        setOptionValue(option, value == 1);
    else if (auto *slider = qobject_cast<QScrollBar *>(input))
        slider->setValue(value);
}

int checkValue(const QCheckBox *box)
{
    // These numbers differ from Qt's own, where partially checked is 1 and checked is 2; casting
    // the state to int would swap the two.
    switch (box->checkState()) {
    case Qt::Checked:
        return 1;
    case Qt::PartiallyChecked:
        return 2;
    case Qt::Unchecked:
        break;
    }
    return 0;
}

void setCheckValue(QCheckBox *box, int value)
{
    // Setting the state that the box already has sends no stateChanged, so nothing connected to
    // that signal runs then.
    box->setCheckState(value == 1   ? Qt::Checked
                       : value == 2 ? Qt::PartiallyChecked
                                    : Qt::Unchecked);
}

void setOptionValue(QRadioButton *option, bool on)
{
    // Switching on can be left to the group, and a button that is already off stays off. Only
    // clearing the checked button needs the detour below.
    if (on || !option->isChecked()) {
        option->setChecked(on);
        return;
    }
    // An exclusive group keeps its checked button; let go of it for the moment.
    QButtonGroup *group = option->group();
    // With Soft checked, setChecked(false) would be ignored while the group is exclusive. Once
    // exclusivity is lifted the button clears and the group has no checked button; making it
    // exclusive again chooses none.
    group->setExclusive(false);
    option->setChecked(false);
    group->setExclusive(true);
}
