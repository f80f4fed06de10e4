#include "processlimits.h"

#include <QFile>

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
    return nobody && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

bool limitAddressSpace(qint64 extraBytes)
{
    // The kernel's own count of the address space in use, in pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return false;
    const qint64 inUse =
        statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
    const rlim_t limit = rlim_t(inUse + extraBytes);
    const rlimit both{limit, limit};
    return inUse > 0 && ::setrlimit(RLIMIT_AS, &both) == 0;
}

bool mountPrivateFileSystem(const QString &folder, qint64 bytes)
{
    static const bool ownNamespace =
        ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const QByteArray options = "mode=0700,size=" + QByteArray::number(bytes);
    return ownNamespace && ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs",
                                   MS_NOSUID | MS_NODEV, options.constData()) == 0;
}
