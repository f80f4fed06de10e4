#pragma once

#include "job/jobrequest.h"

#include <QString>

#include <array>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QWidget;

/// The window's inputs and the controls that a job locks, by their form names.
enum class Control {
    Text1,       // main picture
    Text2,       // source folder
    Text3,       // tile width
    Text4,       // tile height
    Text5,       // output size factor
    Text6,       // typed cheat factor
    Text7,       // output folder
    Text8,       // difference limit
    Text9,       // sub-grid factor
    Check1,      // automatic cheat factor
    Check2,      // deterministic
    Check3,      // difference limit applies
    Check4,      // idle priority
    Option1,     // soft
    Option2,     // normal
    Option3,     // hard
    HScroll1,    // randomness
    Command1,    // START
    DefaultMenu, // the "Defaults" menu command
};

inline constexpr int ControlCount = int(Control::DefaultMenu) + 1;

/// The control's name as the form calls it ("Text1", "Check2", "DefaultMenu").
QString controlName(Control control);

/// The field that holds each text of a job's request, in the order the Defaults command sets
/// them.
struct RequestField
{
    JobField text;
    Control field;
};

inline constexpr RequestField RequestFields[] = {
    {JobField::MainPicture, Control::Text1},     {JobField::SourceFolder, Control::Text2},
    {JobField::TileWidth, Control::Text3},       {JobField::TileHeight, Control::Text4},
    {JobField::CheatFactor, Control::Text6},     {JobField::OutputFolder, Control::Text7},
    {JobField::DifferenceLimit, Control::Text8}, {JobField::OutputSizeFactor, Control::Text5},
    {JobField::SubgridFactor, Control::Text9},
};

/// The window's controls that the program reads, writes, locks or reacts to, by their form
/// names. Their parents own them: the client area, and the menu bar for DefaultMenu. The
/// remaining labels are found by object name.
struct FormControls
{
    QLineEdit *Text1 = nullptr;      // main picture
    QLineEdit *Text2 = nullptr;      // source folder
    QLineEdit *Text3 = nullptr;      // tile width
    QLineEdit *Text4 = nullptr;      // tile height
    QLineEdit *Text5 = nullptr;      // output size factor
    QLineEdit *Text6 = nullptr;      // typed cheat factor
    QLineEdit *Text7 = nullptr;      // output folder
    QLineEdit *Text8 = nullptr;      // difference limit
    QLineEdit *Text9 = nullptr;      // sub-grid factor
    QCheckBox *Check1 = nullptr;     // automatic cheat factor
    QCheckBox *Check2 = nullptr;     // deterministic
    QCheckBox *Check3 = nullptr;     // difference limit applies
    QCheckBox *Check4 = nullptr;     // idle priority
    QRadioButton *Option1 = nullptr; // soft
    QRadioButton *Option2 = nullptr; // normal
    QRadioButton *Option3 = nullptr; // hard
    QScrollBar *HScroll1 = nullptr;  // randomness
    QPushButton *Command1 = nullptr; // START
    QLabel *Label5 = nullptr;        // the cheat factor's label, with its hidden message
    QLabel *Label12 = nullptr;       // the status line
    QLabel *Label14 = nullptr;       // the method line
    QAction *DefaultMenu = nullptr;  // "Defaults"

    /// The controls above that a Control names, indexed by it.
    std::array<QObject *, ControlCount> byControl{};

    QObject *control(Control control) const { return byControl[int(control)]; }
    /// The field that a Control names, or null for another kind of control.
    QLineEdit *field(Control control) const;
    /// The field that holds a text of the job's request.
    QLineEdit *field(JobField text) const;

    /// A job runs while START is disabled: the job disables it first and enables it last.
    bool jobRuns() const;
};

/// Creates every control of the window's client area at its place, with its caption, limits,
/// tooltip and keyboard order. The values are set by applyInitialValues.
FormControls buildControls(QWidget *clientArea);

/// Sets every input to its initial value, in the order the Defaults command gives: those of a
/// request made with no changes, and normal priority. Each change runs its control's reaction.
void applyInitialValues(const FormControls &controls);

/// The job's request as the inputs hold it.
JobRequest requestOf(const FormControls &controls);

/// The value of a check box (0, 1 or 2), an option button (0 or 1) or the slider; 0 for any
/// other control.
int inputValue(const QObject *input);
/// Sets a check box, an option button (on for 1) or the slider; other controls are left alone.
void setInputValue(QObject *input, int value);

/// A check box's value: 0 unchecked, 1 checked, 2 greyed.
int checkValue(const QCheckBox *box);
/// Any value other than 1 and 2 unchecks the box.
void setCheckValue(QCheckBox *box, int value);

/// Switching an option button on clears the other two; switching it off leaves the group with
/// no choice, as a store in which every option reads false does.
void setOptionValue(QRadioButton *option, bool on);
