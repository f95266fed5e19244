#pragma once

#include "platform/self_confinement.hpp"

namespace kuv::extension {

// Confines kuv-extension-host, before it reads its first message, to what its
// job writes: the Downloads folder (made first when missing, as saving would
// make it) and the private staging folder of unfinished archives and image
// bodies, with moves from one into the other; the only program it may
// execute is kuv-extension-host-net beside it, which inherits the
// confinement. A Downloads folder named differently later, while the host
// runs, gets nothing: saving there fails as it fails for a folder the user
// cannot write. Without Landlock the host runs as before and says so once on
// stderr.
platform::Confinement confineExtensionHost();

}  // namespace kuv::extension
