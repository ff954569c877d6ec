// The one C function a DeckLink port library exports, and what it returns.
//
// A port library (the vendor adapter, or the simulator built as a library)
// is a shared object built with this tree's compiler and standard library
// against the port's headers. The loader checks the version and the size
// before it touches the factory, so a library built against another layout
// of the port is refused rather than called.
#pragma once

#include <cstdint>

namespace qel::platform::decklink {

class Api;

// Bump whenever a class of the port changes its virtual methods.
inline constexpr std::uint32_t kPortAbiVersion = 2;

struct PortLibraryEntry {
  std::uint32_t abiVersion;
  std::uint32_t size;  // sizeof(PortLibraryEntry) as the library saw it
  // A new API object, owned by the caller (deleted through Api's virtual
  // destructor); null when the library finds no driver.
  Api* (*createApi)();
};

}  // namespace qel::platform::decklink

// The exported symbol's name, looked up with dlsym.
#define QEL_DECKLINK_PORT_ENTRY_NAME "qel_decklink_port_entry"

extern "C" {
using QelDeckLinkPortEntryFunction = const qel::platform::decklink::PortLibraryEntry* (*)();
}
