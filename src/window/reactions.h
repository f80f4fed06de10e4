#pragma once

#include "controls.h"

#include <QObject>

/// The rules that keep the dependent controls in line with the ones they follow. Each runs when
/// its control's value changes, whether the user or the program changed it (an assignment of
/// the value a control already holds runs nothing), and can also be run directly. None keeps
/// state of its own: each reads the controls as they are.
class Reactions : public QObject
{
    Q_OBJECT

public:
    Reactions(const FormControls &controls, QObject *parent);

    /// Automatic cheat factor: the typed factor is for when it is off, the levels for when on.
    void check1();
    /// Deterministic: the slider and the limit only matter when it is off.
    void check2();
    void check3();
    void text8();
    /// The method line in Label14.
    void hScroll1();
    /// Idle priority, at once, also while a job runs; the box follows what the system allows.
    void check4();

private:
    FormControls m_controls;
};
