#pragma once

#include "platform/services.h"

/// The program's message boxes as modal QMessageBoxes over the active window.
class QtMessageBoxes : public MessageBoxes
{
public:
    MessageAnswer show(const QString &text, const QString &title, MessageButtons buttons,
                       MessageIcon icon) override;
};
