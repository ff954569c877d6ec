/*
 * Runs the media of one call: sends the local tracks and plays or shows the subscribed ones.
 * setSending starts and stops the publishers, one per video source and one for the microphone, and
 * their packets leave through outlet_.send. received makes a subscriber on a track's first unit
 * and passes it that unit and the later ones; pictures and levels come back through the outlet.
 * ended drops a track, while its entry in volumes_ stays. makeSession gives each session its own
 * copy of the engine's settings.
 */
#include "codecs/call/codec_call_media_engine.hpp"

#include <map>
#include <string>

#include "codecs/call/call_audio_publisher.hpp"
#include "codecs/call/call_audio_subscriber.hpp"
#include "codecs/call/call_video_subscriber.hpp"
#include "platform/capture/capture_devices.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {

namespace room = platform::room;
namespace capture = platform::capture;

namespace {

// Loss is reported per participant after this many units of a track.
constexpr std::uint64_t kUnitsPerLossReport = 50;

class Session final : public room::CallMediaSession {
 public:
  Session(const CallMediaSettings& settings, room::CallMediaOutlet outlet)
      : settings_(settings), outlet_(std::move(outlet)) {}

  ~Session() override {
    // Sources stop (their threads joined) before the outlet goes.
    videoPublishers_.clear();
    audioPublisher_.reset();
  }

  void setSending(room::TrackSource source, std::optional<std::string> trackSid, bool on) override {
    if (!on || !trackSid) {
      stop(source);
      return;
    }
    if (room::trackKindOf(source) == room::TrackKind::audio) {
      // The sid is not compared here as it is for video: a microphone already running carries on,
      // and its packets are labelled by source alone.
      if (!audioPublisher_) startMicrophone();
      return;
    }
    auto& running = videoPublishers_[source];
    // The same track again leaves the publisher running. Another sid replaces it, since the
    // preview callback holds the sid it was started with.
    if (running.publisher && running.trackSid == *trackSid) return;
    // Emptied first, so that the old publisher stops its source before a new one is opened. If
    // startVideo then fails, the entry stays without a publisher and the next setSending for this
    // source tries again.
    running = {};
    startVideo(source, *trackSid, running);
  }

  void keyframeRequested(room::TrackSource source) override {
    const auto found = videoPublishers_.find(source);
    if (found != videoPublishers_.end() && found->second.publisher) found->second.publisher->requestKeyframe();
  }

  void received(const std::string& trackSid, const std::string& participantSid, room::TrackKind kind,
                room::wire::MediaFrame frame) override {
    auto& track = tracks_[trackSid];
    track.participantSid = participantSid;
    if (kind == room::TrackKind::video) {
      if (!track.video) {
        // The callbacks copy the outlet's functions and the sid instead of pointing at the
        // session, as pictures arrive on the decoder's own queue.
        track.video = std::make_unique<CallVideoSubscriber>(
            [picture = outlet_.picture, trackSid](std::shared_ptr<platform::PixelBuffer> p) {
              if (picture) picture(trackSid, std::move(p));
            },
            [want = outlet_.wantKeyframe, trackSid] {
              if (want) want(trackSid);
            });
      }
      track.video->received(std::move(frame));
    } else {
      if (!track.audio) {
        track.audio = std::make_unique<CallAudioSubscriber>(
            output()->open(CallAudioSubscriber::kSampleRate, 1),
            [level = outlet_.audioLevel, participantSid](float value) {
              if (level) level(participantSid, value);
            });
        // A volume may be set before the first packet has made the subscriber; setVolume keeps it
        // by track sid and it is applied here.
        const auto volume = volumes_.find(trackSid);
        if (volume != volumes_.end()) track.audio->setVolume(volume->second);
      }
      track.audio->received(frame);
    }
    // Counts received units only: when 2 of the first 52 are missing, 50 have arrived and the
    // report gives 2 / 52, about 0.04. takeLossRate clears its counts, so each report covers the
    // units since the previous one.
    if (++track.units % kUnitsPerLossReport == 0 && outlet_.loss) {
      outlet_.loss(participantSid, track.video ? track.video->takeLossRate() : track.audio->takeLossRate());
    }
  }

  void ended(const std::string& trackSid) override {
    const auto found = tracks_.find(trackSid);
    if (found == tracks_.end()) return;
    // A microphone no longer heard is no longer speaking.
    if (found->second.audio && outlet_.audioLevel) outlet_.audioLevel(found->second.participantSid, 0);
    tracks_.erase(found);
  }

  void setVolume(const std::string& trackSid, double volume) override {
    volumes_[trackSid] = volume;
    const auto found = tracks_.find(trackSid);
    if (found != tracks_.end() && found->second.audio) found->second.audio->setVolume(volume);
  }

 private:
  struct RunningVideo {
    std::string trackSid;
    std::unique_ptr<CallVideoPublisher> publisher;
  };
  struct Track {
    std::string participantSid;
    std::unique_ptr<CallVideoSubscriber> video;
    std::unique_ptr<CallAudioSubscriber> audio;
    std::uint64_t units = 0;
  };

  void stop(room::TrackSource source) {
    if (room::trackKindOf(source) == room::TrackKind::audio) {
      audioPublisher_.reset();
    } else {
      videoPublishers_.erase(source);
    }
  }

  void startVideo(room::TrackSource source, const std::string& trackSid, RunningVideo& running) {
    const bool screen = source == room::TrackSource::screenShare;
    const auto& call = screen ? settings_.screen : settings_.camera;
    capture::VideoCaptureSettings capture{call.width, call.height, call.framesPerSecond, {}, settings_.synthetic};
    // A supplied opener takes precedence over the devices. The local variable named capture does
    // not hide the namespace, because lookup of a name before :: skips variables.
    auto device = settings_.openVideo ? settings_.openVideo(source, capture)
                  : screen            ? capture::openScreen(capture)
                                      : capture::openCamera(capture);
    if (!device) return;
    auto send = [send = outlet_.send, source](room::wire::MediaFrame frame) {
      if (send) send(source, std::move(frame));
    };
    // The caller's own pictures go to the same outlet function as the subscribed ones, told apart
    // by the sid of the local track.
    auto preview = [picture = outlet_.picture, trackSid](std::shared_ptr<platform::PixelBuffer> p) {
      if (picture) picture(trackSid, std::move(p));
    };
    auto publisher = CallVideoPublisher::start(std::move(device), call, std::move(send), std::move(preview));
    if (!publisher) {
      platform::logger("qel.codecs.call")->warn("cannot send the {}: {}", room::trackSourceName(source),
                                                publisher.error());
      return;
    }
    running.trackSid = trackSid;
    running.publisher = std::move(*publisher);
  }

  void startMicrophone() {
    capture::AudioCaptureSettings capture{CallAudioSubscriber::kSampleRate, settings_.microphoneChannels, {},
                                          settings_.synthetic};
    auto device = settings_.openAudio ? settings_.openAudio(capture) : capture::openMicrophone(capture);
    if (!device) return;
    auto send = [send = outlet_.send](room::wire::MediaFrame frame) {
      if (send) send(room::TrackSource::microphone, std::move(frame));
    };
    auto publisher = CallAudioPublisher::start(std::move(device), capture.sampleRate, capture.channels,
                                               settings_.microphoneBitrate, std::move(send));
    if (!publisher) {
      platform::logger("qel.codecs.call")->warn("cannot send the microphone: {}", publisher.error());
      return;
    }
    audioPublisher_ = std::move(*publisher);
  }

  CallAudioOutput* output() {
    // Fetched on first use and kept in the session's copy of the settings, so the tracks of a
    // session share one output. An output given in the engine's settings is a shared pointer, so
    // the sessions of that engine use the same one.
    if (!settings_.audioOutput) settings_.audioOutput = systemCallAudioOutput();
    return settings_.audioOutput.get();
  }

  CallMediaSettings settings_;
  room::CallMediaOutlet outlet_;
  std::map<room::TrackSource, RunningVideo> videoPublishers_;
  std::unique_ptr<CallAudioPublisher> audioPublisher_;
  std::map<std::string, Track> tracks_;
  std::map<std::string, double> volumes_;
};

}  // namespace

CodecCallMediaEngine::CodecCallMediaEngine(CallMediaSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<room::CallMediaSession> CodecCallMediaEngine::makeSession(room::CallMediaOutlet outlet) {
  return std::make_unique<Session>(settings_, std::move(outlet));
}

}  // namespace qel::codecs
