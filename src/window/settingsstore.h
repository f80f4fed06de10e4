#pragma once

struct FormControls;

/// The inputs that persist from one run to the next, in the per-user store: INI format, user
/// scope, organisation "Mosark by Orvantel", group "Settings".

/// Puts every stored input into its control. A missing key, or a stored value that does not fit
/// its control, leaves the control as it is; each change runs its control's reaction.
void loadSettings(const FormControls &controls);

/// Writes every input and syncs the store. A store that cannot be written is reported on the
/// terminal and otherwise ignored: the window must still close.
void saveSettings(const FormControls &controls);
