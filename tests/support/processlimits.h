#pragma once

#include <QString>

/// Runs this process as the unprivileged user "nobody" when it runs as root, so that file
/// permissions apply to it; false when the system does not allow it.
bool becomeOrdinaryUser();

/// Limits this process's address space to what it holds now plus extraBytes; false when the
/// system refuses.
bool limitAddressSpace(qint64 extraBytes);

/// Lowers this process's address space limit, for as long as it lives, to what the process
/// holds now plus extraBytes, leaving the hard limit as it is so that it can be raised again.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(qint64 extraBytes);
    ~AddressSpaceLimit();
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

    /// Whether the system took the limit.
    bool applies() const { return m_applies; }

private:
    bool m_applies = false;
    quint64 m_previous = 0;
};

/// Mounts an empty file system of the given size at folder, private to its owner, in a mount
/// namespace of this process's own, so that nothing of it shows outside the test; false where
/// the system does not allow it. The test unmounts it.
bool mountPrivateFileSystem(const QString &folder, qint64 bytes);
