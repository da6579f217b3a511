#include "clipboard.hpp"

namespace veltor_agent::platform {

std::string ClipboardError::text() const {
    switch (fault) {
    case ClipboardFault::NotAvailable:
        return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardFault::NotSupported:
        return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardFault::Occupied:
        return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardFault::Conversion:
        return "The image or the text that was about the be transferred to/from the clipboard could not be "
               "converted to the appropriate format.";
    case ClipboardFault::Other: break;
    }
    return "Unknown error while interacting with the clipboard: " + detail;
}

}  // namespace veltor_agent::platform
