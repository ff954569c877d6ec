// The simulator as a port library: what QEL_DECKLINK_RUNTIME loads in tests
// to run the same path a vendor library takes. Its API starts without cards;
// the loader's caller adds them through the simulator it gets back.
#include "platform/decklink/port_library_abi.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace {

qel::platform::decklink::Api* createApi() { return new qel::platform::decklink::SimulatedDeckLink(); }

const qel::platform::decklink::PortLibraryEntry kEntry{qel::platform::decklink::kPortAbiVersion,
                                                       sizeof(qel::platform::decklink::PortLibraryEntry), &createApi};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::platform::decklink::PortLibraryEntry*
qel_decklink_port_entry() {
  return &kEntry;
}
