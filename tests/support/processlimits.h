#pragma once

#include <QString>

/// Runs this process as the unprivileged user "nobody" when it runs as root, so that file
/// permissions apply to it; false when the system does not allow it.
bool becomeOrdinaryUser();

/// Limits this process's address space to what it holds now plus extraBytes; false when the
/// system refuses.
bool limitAddressSpace(qint64 extraBytes);

/// Mounts an empty file system of the given size at folder, private to its owner, in a mount
/// namespace of this process's own, so that nothing of it shows outside the test; false where
/// the system does not allow it. The test unmounts it.
bool mountPrivateFileSystem(const QString &folder, qint64 bytes);
