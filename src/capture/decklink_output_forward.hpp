// Types of the DeckLink output that the player only holds, declared here so
// their holders compile before the output backend arrives. Hold them by
// std::shared_ptr (which accepts an incomplete type): an absent pointer is
// "no discovery running".
#pragma once

namespace qel::capture {

// Follows DeckLink cards arriving and leaving and tells a delegate.
class QELDeckLinkDiscovery;

}  // namespace qel::capture
