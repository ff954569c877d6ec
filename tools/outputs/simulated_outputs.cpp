/*
 * Describes one output card as plain data, with its limits, connectors, configuration and modes,
 * and adds it to a new simulated DeckLink. The caller gets shared ownership; runTestSignal takes
 * the same object to run its clock and keep its frames.
 */
#include "outputs/simulated_outputs.hpp"

namespace qel::tools::outputs {

namespace dl = platform::decklink;

std::shared_ptr<dl::SimulatedDeckLink> makeSimulatedOutputs() {
  dl::SimulatedDeviceDescription card;
  card.displayName = "DeckLink Sim";
  card.modelName = "DeckLink Sim";
  card.persistentID = 1;
  card.supportsHDRMetadata = true;
  card.supportsHighFrameRateTimecode = true;
  // The card as a whole allows 16 channels, while its HDMI limit is set lower, to 8.
  card.maximumAudioChannels = 16;
  card.maximumHDMIAudioChannels = 8;
  card.videoOutputConnections = 1 | 2;  // SDI and HDMI
  card.configuration[dl::fourCC("vocn")] = {1};
  card.configuration[dl::fourCC("rec2")] = {0};
  constexpr auto p = dl::kFieldDominanceProgressive;
  // After the size come the frame duration and the time scale, and the rate is the second divided
  // by the first: 60000 / 1001 is 59.94, 50000 / 1000 is 50. All modes are progressive.
  card.modes = {
      {dl::fourCC("hp50"), "720p50", 1280, 720, 1000, 50000, p},
      {dl::fourCC("hp59"), "720p59.94", 1280, 720, 1001, 60000, p},
      {dl::fourCC("hp60"), "720p60", 1280, 720, 1000, 60000, p},
      {dl::fourCC("Hp23"), "1080p23.98", 1920, 1080, 1001, 24000, p},
      {dl::fourCC("Hp24"), "1080p24", 1920, 1080, 1000, 24000, p},
      {dl::fourCC("Hp25"), "1080p25", 1920, 1080, 1000, 25000, p},
      {dl::fourCC("Hp29"), "1080p29.97", 1920, 1080, 1001, 30000, p},
      {dl::fourCC("Hp30"), "1080p30", 1920, 1080, 1000, 30000, p},
      {dl::fourCC("Hp50"), "1080p50", 1920, 1080, 1000, 50000, p},
      {dl::fourCC("Hp59"), "1080p59.94", 1920, 1080, 1001, 60000, p},
      {dl::fourCC("Hp60"), "1080p60", 1920, 1080, 1000, 60000, p},
      {dl::fourCC("4k23"), "2160p23.98", 3840, 2160, 1001, 24000, p},
      {dl::fourCC("4k25"), "2160p25", 3840, 2160, 1000, 25000, p},
      {dl::fourCC("4k29"), "2160p29.97", 3840, 2160, 1001, 30000, p},
      {dl::fourCC("4k50"), "2160p50", 3840, 2160, 1000, 50000, p},
      {dl::fourCC("4k59"), "2160p59.94", 3840, 2160, 1001, 60000, p},
      {dl::fourCC("tp25"), "360p25", 640, 360, 1000, 25000, p},
      {dl::fourCC("tp29"), "360p29.97", 640, 360, 1001, 30000, p},
      {dl::fourCC("tp59"), "360p59.94", 640, 360, 1001, 60000, p},
  };
  auto simulated = std::make_shared<dl::SimulatedDeckLink>();
  // The description is moved in, so it must be complete by this point and not be used afterwards.
  simulated->addDevice(std::move(card));
  return simulated;
}

}  // namespace qel::tools::outputs
