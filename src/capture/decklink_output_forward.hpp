// Types of the DeckLink output that the player only holds, declared here so
// their holders compile before the output backend arrives. Hold them by
// std::shared_ptr (which accepts an incomplete type): an absent pointer is
// "no output format state".
#pragma once

namespace qel::capture {

// The running state of one active DeckLink output: what the stream is, what
// the card is set to, and the bookkeeping that keeps the two in step.
struct DeckLinkOutputFormatState;

}  // namespace qel::capture
