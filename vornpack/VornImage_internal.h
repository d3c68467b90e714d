#pragma once

// Shared between the files of the image layer only.

#include <string>

namespace vornpack::detail {

/// The module's message text (the full name of the file being created, or a conversion error),
/// recorded as error message.
std::string& vorn_image_message();

/// Returns the image layer to its initial state: message cleared, reusable buffers released.
void vorn_image_reset_state();

/// Clears the modes of the image loop (single-to-multi, multi-to-single).
void vorn_image_loop_reset_state();

}  // namespace vornpack::detail
