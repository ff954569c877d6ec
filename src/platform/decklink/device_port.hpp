// The card side of the DeckLink port: the API's entry points, its device
// discovery and iteration, and one device with its attribute and
// configuration interfaces.
//
// These are our own abstract classes, declared only for the calls the
// application makes; their methods carry the API's call names so that an
// adapter over the vendor's library maps one to one and the simulator's
// journal reads like a trace of the real calls. Objects travel as
// std::shared_ptr; an interface a device lacks is an empty pointer.
//
// Threads: calls may come from any thread; sinks are called on the API's
// own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/decklink/decklink_result.hpp"

namespace qel::platform::decklink {

class Output;
class Input;
class HDMIInputEDID;
class Status;
class VideoConversion;
class GpuScreenPreviewHelper;
class ScreenPreviewSink;

// Attribute reads of a device's current profile.
class ProfileAttributes {
 public:
  virtual ~ProfileAttributes() = default;
  virtual DeckLinkResult GetFlag(ItemId id, bool& value) = 0;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
};

// The same reads through the older attribute interface that some drivers
// still answer when the profile interface does not.
class LegacyAttributes {
 public:
  virtual ~LegacyAttributes() = default;
  virtual DeckLinkResult GetFlag(ItemId id, bool& value) = 0;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
};

class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual DeckLinkResult GetFlag(ItemId id, bool& value) = 0;
  virtual DeckLinkResult SetFlag(ItemId id, bool value) = 0;
  virtual DeckLinkResult GetInt(ItemId id, std::int64_t& value) = 0;
  virtual DeckLinkResult SetInt(ItemId id, std::int64_t value) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // Stable for the underlying card object, however many handles point at
  // it: what "the very same device" means.
  virtual const void* identity() const noexcept = 0;

  virtual DeckLinkResult GetDisplayName(std::string& name) = 0;
  virtual DeckLinkResult GetModelName(std::string& name) = 0;

  // Interface queries: empty when the device has no such interface.
  virtual std::shared_ptr<ProfileAttributes> QueryProfileAttributes() = 0;
  virtual std::shared_ptr<LegacyAttributes> QueryLegacyAttributes() = 0;
  virtual std::shared_ptr<Configuration> QueryConfiguration() = 0;
  virtual std::shared_ptr<Output> QueryOutput() = 0;
  // Whether the device captures, without taking its input interface.
  virtual bool HasInput() = 0;
  virtual std::shared_ptr<Input> QueryInput() = 0;
  virtual std::shared_ptr<HDMIInputEDID> QueryHDMIInputEDID() = 0;
  virtual std::shared_ptr<Status> QueryStatus() = 0;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  // kResultOk with the next device, anything else when there are no more.
  virtual DeckLinkResult Next(std::shared_ptr<Device>& device) = 0;
};

// Called on the API's own thread. Implementations are noexcept: nothing may
// unwind into the API.
class DeviceNotificationSink {
 public:
  virtual ~DeviceNotificationSink() = default;
  virtual DeckLinkResult DeckLinkDeviceArrived(std::shared_ptr<Device> device) noexcept = 0;
  virtual DeckLinkResult DeckLinkDeviceRemoved(std::shared_ptr<Device> device) noexcept = 0;
};

class Discovery {
 public:
  virtual ~Discovery() = default;
  virtual DeckLinkResult InstallDeviceNotifications(std::shared_ptr<DeviceNotificationSink> sink) = 0;
  virtual DeckLinkResult UninstallDeviceNotifications() = 0;
};

// The API's factories and entry points. An empty answer means no API (or,
// for an entry point, that the API lacks it).
class Api {
 public:
  virtual ~Api() = default;
  virtual std::shared_ptr<Discovery> CreateDeckLinkDiscoveryInstance() = 0;
  virtual std::shared_ptr<Iterator> CreateDeckLinkIteratorInstance() = 0;
  virtual std::shared_ptr<VideoConversion> CreateVideoConversionInstance() = 0;
  // The preview entries draw into a window system's view or with the GPU;
  // no port offers them on this platform, so they answer none.
  virtual std::shared_ptr<GpuScreenPreviewHelper> CreateGpuScreenPreviewHelper() = 0;
  virtual std::shared_ptr<ScreenPreviewSink> CreateDesktopScreenPreview(void* view) = 0;
};

}  // namespace qel::platform::decklink
