// The entries of the NDI runtime this program calls, filled one by one from
// the library's exports. The table the runtime's own load entry hands back is
// only checked for being there: its layout is the vendor's, and reading it
// by position would tie us to one release of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/ndi/ndi_receive_records.hpp"
#include "platform/ndi/ndi_records.hpp"

namespace qel::platform {

// The library's file name on this platform, in every path and message.
inline constexpr const char* kNDIRuntimeLibraryName = "libndi.so.6";
inline constexpr const char* kNDIRuntimeLoadSymbol = "NDIlib_v6_load";

struct NDIFunctionTable {
  bool (*initialize)() = nullptr;
  void (*destroy)() = nullptr;
  const char* (*version)() = nullptr;  // optional: older runtimes lack it
  NDISendInstance (*sendCreate)(const NDISendCreateSettings*) = nullptr;
  void (*sendDestroy)(NDISendInstance) = nullptr;
  int (*sendGetNoConnections)(NDISendInstance, std::uint32_t timeoutMs) = nullptr;
  void (*sendSendVideoV2)(NDISendInstance, const NDIVideoFrameV2*) = nullptr;
  void (*sendSendVideoAsyncV2)(NDISendInstance, const NDIVideoFrameV2*) = nullptr;
  void (*sendSendAudioV2)(NDISendInstance, const NDIAudioFrameV2*) = nullptr;

  // The receive and find side: filled when the library has all of them,
  // else all left null. Sending needs none of them, so their absence does not
  // fail the load; the input bridges check hasReceive()/hasFind() and behave
  // as without a runtime.
  NDIRecvInstance (*recvCreateV3)(const NDIRecvCreateV3Settings*) = nullptr;
  void (*recvDestroy)(NDIRecvInstance) = nullptr;
  NDIFrameType (*recvCaptureV2)(NDIRecvInstance, NDIVideoFrameV2*, NDIAudioFrameV2*, NDIMetadataFrame*,
                                std::uint32_t timeoutMs) = nullptr;
  void (*recvFreeVideoV2)(NDIRecvInstance, const NDIVideoFrameV2*) = nullptr;
  void (*recvFreeAudioV2)(NDIRecvInstance, const NDIAudioFrameV2*) = nullptr;
  NDIFindInstance (*findCreateV2)(const NDIFindCreateSettings*) = nullptr;
  void (*findDestroy)(NDIFindInstance) = nullptr;
  bool (*findWaitForSources)(NDIFindInstance, std::uint32_t timeoutMs) = nullptr;
  const NDISourceRecord* (*findGetCurrentSources)(NDIFindInstance, std::uint32_t* count) = nullptr;

  bool hasReceive() const { return recvCreateV3 != nullptr; }
  bool hasFind() const { return findCreateV2 != nullptr; }
};

// The table when it can receive, else null.
inline const NDIFunctionTable* receiveCapable(const NDIFunctionTable* table) {
  return table != nullptr && table->hasReceive() ? table : nullptr;
}
// The table when it can find sources, else null.
inline const NDIFunctionTable* findCapable(const NDIFunctionTable* table) {
  return table != nullptr && table->hasFind() ? table : nullptr;
}

// The table from the exports of an opened library; on a missing required
// export, its name.
std::expected<NDIFunctionTable, std::string> resolveNDIFunctionTable(void* libraryHandle);

}  // namespace qel::platform
