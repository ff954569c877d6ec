/*
 * Fills a function table by looking up each export by name in an already opened library. Required
 * entries are looked up in sequence, and the first one missing ends the work with its name as the
 * error. The receive and find entries go through resolveGroup, which cannot fail the call. The
 * table holds plain addresses into the library, so the handle must stay open while they are in
 * use.
 */
#include "platform/ndi/ndi_function_table.hpp"

#include <utility>

#include "platform/ndi/dynamic_library.hpp"

namespace qel::platform {

namespace {

template <class Function>
bool resolve(void* handle, const char* name, Function& entry) {
  entry = reinterpret_cast<Function>(dynamicLibrarySymbol(handle, name));
  return entry != nullptr;
}

// All of a group's entries, or none of them: a half-filled group would let a
// bridge call a null entry.
template <class... Function>
void resolveGroup(void* handle, std::pair<const char*, Function*>... entries) {
  // The && fold stops at the first missing name, leaving later entries untouched while earlier
  // ones are already set. If the third of five is absent, two hold addresses, so the next line
  // nulls all five. This is what lets hasReceive() and hasFind() test a single pointer.
  const bool complete = (resolve(handle, entries.first, *entries.second) && ...);
  if (!complete) ((*entries.second = nullptr), ...);
}

}  // namespace

std::expected<NDIFunctionTable, std::string> resolveNDIFunctionTable(void* libraryHandle) {
  NDIFunctionTable table;
  // The result is ignored on purpose: without this export the entry stays null and callers must
  // check it.
  resolve(libraryHandle, "NDIlib_version", table.version);
  const auto missing = [](const char* name) { return std::unexpected(std::string(name)); };
  if (!resolve(libraryHandle, "NDIlib_initialize", table.initialize)) return missing("NDIlib_initialize");
  if (!resolve(libraryHandle, "NDIlib_destroy", table.destroy)) return missing("NDIlib_destroy");
  if (!resolve(libraryHandle, "NDIlib_send_create", table.sendCreate)) return missing("NDIlib_send_create");
  if (!resolve(libraryHandle, "NDIlib_send_destroy", table.sendDestroy)) return missing("NDIlib_send_destroy");
  if (!resolve(libraryHandle, "NDIlib_send_get_no_connections", table.sendGetNoConnections)) {
    return missing("NDIlib_send_get_no_connections");
  }
  if (!resolve(libraryHandle, "NDIlib_send_send_video_v2", table.sendSendVideoV2)) {
    return missing("NDIlib_send_send_video_v2");
  }
  if (!resolve(libraryHandle, "NDIlib_send_send_video_async_v2", table.sendSendVideoAsyncV2)) {
    return missing("NDIlib_send_send_video_async_v2");
  }
  if (!resolve(libraryHandle, "NDIlib_send_send_audio_v2", table.sendSendAudioV2)) {
    return missing("NDIlib_send_send_audio_v2");
  }
  resolveGroup(libraryHandle, std::pair{"NDIlib_recv_create_v3", &table.recvCreateV3},
               std::pair{"NDIlib_recv_destroy", &table.recvDestroy},
               std::pair{"NDIlib_recv_capture_v2", &table.recvCaptureV2},
               std::pair{"NDIlib_recv_free_video_v2", &table.recvFreeVideoV2},
               std::pair{"NDIlib_recv_free_audio_v2", &table.recvFreeAudioV2});
  resolveGroup(libraryHandle, std::pair{"NDIlib_find_create_v2", &table.findCreateV2},
               std::pair{"NDIlib_find_destroy", &table.findDestroy},
               std::pair{"NDIlib_find_wait_for_sources", &table.findWaitForSources},
               std::pair{"NDIlib_find_get_current_sources", &table.findGetCurrentSources});
  return table;
}

}  // namespace qel::platform
