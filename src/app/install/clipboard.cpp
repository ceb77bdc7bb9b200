/*
 * Routes the copy_image_to_clipboard operation to the clipboard module, passing the data URL
 * unchanged.
 */
#include "app/install/clipboard.hpp"

#include "clipboard/clipboard.hpp"

namespace varn::clipboard {

void install_clipboard(Operations& ops) {
    ops.copy_image_to_clipboard = [](std::string data_url) { return copy_image_to_clipboard(data_url); };
}

}  // namespace varn::clipboard
