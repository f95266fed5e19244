#pragma once

// What root starts or names for every user must be what root alone can
// change: otherwise whoever can change it decides what runs as root, or for
// everyone.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/path_walk.hpp"

namespace kuv::registration {

// "name (uid N)", or "uid N" for a uid without an account.
[[nodiscard]] std::string ownerName(uid_t uid);

// Why someone other than root could change what `walked` leads to, or
// empty: every folder from / down, each link on the way and the entry itself
// must belong to root, and none may be written by others. A folder anyone
// may write keeps others' entries safe only with its sticky bit, as /tmp
// has, and only above the last `strictLast` entries: those are what is used
// (a program and the folder its partners are found in), where anything added
// counts. Else a sentence part naming what was found ("/x belongs to u (uid
// 1000)").
[[nodiscard]] std::string changeableByOthers(const platform::WalkedPath& walked,
                                             std::size_t strictLast);

}  // namespace kuv::registration
