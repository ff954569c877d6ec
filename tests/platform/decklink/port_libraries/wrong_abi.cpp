#include "platform/decklink/port_library_abi.hpp"

namespace {

qel::platform::decklink::Api* createNothing() { return nullptr; }

const qel::platform::decklink::PortLibraryEntry kEntry{
    qel::platform::decklink::kPortAbiVersion + 1, sizeof(qel::platform::decklink::PortLibraryEntry), &createNothing};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::platform::decklink::PortLibraryEntry*
qel_decklink_port_entry() {
  return &kEntry;
}
