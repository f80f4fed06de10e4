/*
 * Puts the test process under tighter conditions than it started with: another user, less address
 * space, a file system of its own. Both address space limits start from the size the kernel
 * reports at the call; a size of 0, unreadable, makes them give up rather than allow extraBytes
 * alone.
 */
#include "processlimits.h"

#include <QFile>

#include <algorithm>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

bool becomeOrdinaryUser()
{
    if (::geteuid() != 0)
        return true; // permissions apply already
    const passwd *nobody = ::getpwnam("nobody");
    // The user changes last: once setuid has given up root, the groups can no longer be changed.
    return nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

namespace {

/// The kernel's own count of the address space this process uses; 0 where it cannot be read.
qint64 addressSpaceInUse()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

} // namespace

bool limitAddressSpace(qint64 extraBytes)
{
    const qint64 inUse = addressSpaceInUse();
    const rlim_t limit = rlim_t(inUse + extraBytes);
    // The hard limit falls too, so an unprivileged process cannot raise it again.
    const rlimit both{limit, limit};
    return inUse > 0 && ::setrlimit(RLIMIT_AS, &both) == 0;
}

AddressSpaceLimit::AddressSpaceLimit(qint64 extraBytes)
{
    const qint64 inUse = addressSpaceInUse();
    rlimit limits{};
    if (inUse == 0 || ::getrlimit(RLIMIT_AS, &limits) != 0)
        return;
    m_previous = limits.rlim_cur;
    limits.rlim_cur = std::min(limits.rlim_max, rlim_t(inUse + extraBytes));
    m_applies = ::setrlimit(RLIMIT_AS, &limits) == 0;
}

AddressSpaceLimit::~AddressSpaceLimit()
{
    rlimit limits{};
    if (m_applies && ::getrlimit(RLIMIT_AS, &limits) == 0) {
        limits.rlim_cur = rlim_t(m_previous);
        ::setrlimit(RLIMIT_AS, &limits);
    }
}

bool mountPrivateFileSystem(const QString &folder, qint64 bytes)
{
    // Static, so the namespace is made once per process; MS_PRIVATE keeps later mounts from
    // spreading to the namespace it came from.
    static const bool ownNamespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const QByteArray options = "mode=0700,size=" + QByteArray::number(bytes);
    return ownNamespace && ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs",
                                   MS_NOSUID | MS_NODEV, options.constData()) == 0;
}
