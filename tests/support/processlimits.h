#pragma once

#include <QtGlobal>

/// Runs this process as the unprivileged user "nobody" when it runs as root, so that file
/// permissions apply to it; false when the system does not allow it.
bool becomeOrdinaryUser();

/// Limits this process's address space to what it holds now plus extraBytes; false when the
/// system refuses.
bool limitAddressSpace(qint64 extraBytes);
