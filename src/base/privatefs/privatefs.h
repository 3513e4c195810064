// Folders and files of the current user in places that other local users can reach as well (the
// temporary directory is shared by every user of the machine). Both operations accept only what
// the current user alone controls and never follow a symbolic link at the last step, so that
// another user cannot plant a folder, a link or a file there first and read or redirect what the
// application writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/errors/errors.h"

namespace tav::privatefs {

// Makes `dir` a folder that only the current user can reach: creates it with mode 0700 (missing
// parents with the ordinary modes) or accepts an existing one. Refused, never repaired:
//   - a symbolic link, or anything that is not a folder;
//   - a folder owned by another user, or one that group or others may access in any way;
//   - a folder whose parent other users may change (a parent owned by neither the current user
//     nor root, or one writable by group or others without the sticky bit).
// Errors begin with "refusing folder <path quoted>: " and say which of these it was; creation
// failures begin with "create folder <path quoted>: ".
Error EnsurePrivateDir(const std::filesystem::path& dir);

// Writes `bytes` as the whole content of the regular file `file`, readable and writable by the
// current user only (0600). The parent folder has to satisfy the parent rule above. An existing
// file is reused only when it is the current user's own regular file with a single name; one that
// group or others could access is replaced by a new file (whoever opened the old one keeps
// seeing only the old content). Refused: a symbolic link, anything but a regular file, another
// user's file, a file with further hard links. Errors begin with "refusing file <path quoted>: "
// or "write file <path quoted>: ".
Error WritePrivateFile(const std::filesystem::path& file, std::string_view bytes);

// What RemoveOwned and RemoveOwnedTree did.
enum class Removal {
  kRemoved,  // the entry was the current user's and is gone
  kMissing,  // there was nothing to remove
  kNotOurs,  // the entry belongs to another user and was left alone
};

// Removes the entry `path` names itself (a file, or a symbolic link but never what it points to)
// when it belongs to the current user; another user's entry is left in place (kNotOurs): in a
// folder that every user shares it is not one of ours. Errors (a folder included) read
// "remove <path quoted>: <cause>".
Result<Removal> RemoveOwned(const std::filesystem::path& path);

// Deletes the folder `name` directly inside the folder `base`, with its whole content, working on
// open descriptors only: no step follows a symbolic link (a link inside is removed, its target is
// not touched) or descends into another file system. `base` must be the current user's real
// folder (not a link), and so must the folder `name`; otherwise nothing is deleted and the error
// says why ("refusing folder <path quoted>: ..."). A folder that is already gone is kMissing.
// A failure part-way leaves the rest for a later call, which finishes it.
Result<Removal> RemoveOwnedTree(const std::filesystem::path& base, std::string_view name);

}  // namespace tav::privatefs
