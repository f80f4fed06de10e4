#include "reactions.h"

#include "job/selection.h"
#include "platform/services.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>

Reactions::Reactions(const FormControls &controls, QObject *parent)
    : QObject(parent), m_controls(controls)
{
    connect(m_controls.Check1, &QCheckBox::stateChanged, this, &Reactions::check1);
    connect(m_controls.Check2, &QCheckBox::stateChanged, this, &Reactions::check2);
    connect(m_controls.Check3, &QCheckBox::stateChanged, this, &Reactions::check3);
    connect(m_controls.Text8, &QLineEdit::textChanged, this, &Reactions::text8);
    connect(m_controls.HScroll1, &QScrollBar::valueChanged, this, &Reactions::hScroll1);
    connect(m_controls.Check4, &QCheckBox::stateChanged, this, &Reactions::check4);
}

void Reactions::check1()
{
    const bool automatic = checkValue(m_controls.Check1) == 1;
    m_controls.Text6->setEnabled(!automatic);
    for (QRadioButton *level : {m_controls.Option1, m_controls.Option3, m_controls.Option2})
        level->setVisible(automatic);
}

void Reactions::check2()
{
    const bool deterministic = checkValue(m_controls.Check2) == 1;
    // A job locks these three until its end; a limit rewritten during the job must not unlock them.
    if (!m_controls.jobRuns()) {
        m_controls.HScroll1->setEnabled(!deterministic);
        m_controls.Check3->setEnabled(!deterministic);
        m_controls.Text8->setEnabled(!deterministic);
    }
    if (deterministic)
        m_controls.Label14->setText(DeterministicMethodLine);
    else
        hScroll1();
}

void Reactions::check3()
{
    hScroll1();
    check2();
}

void Reactions::text8()
{
    hScroll1();
    check2();
}

void Reactions::hScroll1()
{
    // A limit that is not a number leaves the line as it was.
    if (const std::optional<QString> line =
            MethodLine(m_controls.HScroll1->value(), checkValue(m_controls.Check3) == 1,
                       m_controls.Text8->text()))
        m_controls.Label14->setText(*line);
}

void Reactions::check4()
{
    const bool asked = checkValue(m_controls.Check4) == 1;
    const bool idle = setIdlePriority(asked);
    // Where the system refuses, the box shows what the process really does.
    if (idle != asked) {
        const QSignalBlocker quiet(m_controls.Check4);
        setCheckValue(m_controls.Check4, idle ? 1 : 0);
    }
}
