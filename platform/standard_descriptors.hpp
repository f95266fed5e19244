#pragma once

namespace kuv::platform {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. A program
// started with one of them closed would otherwise hand that number to the next
// file or pipe it opens, and output meant for the terminal would land there.
void openMissingStandardDescriptors();

}  // namespace kuv::platform
