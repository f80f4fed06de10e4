#pragma once

#include <QString>

#include <optional>

/// Files that the program keeps for its user alone (the tile library), and the folders that hold
/// them, checked so that no other user can have planted what is read from them or can change it.
/// Every failure comes back as its reason, worded to follow "it" or "its folder".

/// The home folder of the user the program runs as: $HOME when it names an absolute path, else
/// the user's entry in the password database; nothing when neither names one.
std::optional<QString> homeFolder();

/// Makes folder and each missing folder above it, private to the user (mode 0700) whatever the
/// umask, and checks the folder and every folder above it: each the user's or root's, and none
/// that another user can write to, unless only the owner of an entry may remove it there (the
/// sticky bit, as on /tmp); the folder itself the user's own and writable by the user alone.
std::optional<QString> unsafePrivateFolder(const QString &folder);

/// Checks the file at path, if there is one: a regular file, not a link, the user's own and
/// writable by the user alone.
std::optional<QString> unsafePrivateFile(const QString &path);
