// The ranks of the view model's locks, in one table with the locks of the
// modules around them (platform::OrderedMutex: a thread takes locks in
// strictly increasing rank; debug builds abort otherwise).
//
//   600-670   streamer: session orchestrator, video pipeline state, a video
//             run's condition, video source leases
//             (services/streamer/streamer_lock_ranks.hpp)
//   760-770   conference: editorial inbound admission, admission lease
//             (conference/base/conference_lock_ranks.hpp; leaves)
//   780       remote call audio gate (app/call/remote_call_audio_gate.hpp)
//   800-920   room (loopback room, port, room, participant, publication)
//   925       video presenter gate (media; below every view-model lock, so
//             its target and playout calls never run under one)
//   930       audio state        kAudioState
//   940       DeckLink output    kDeckLinkOutput (the outputs')
//   950       video state        kVideoState
//   960       NDI output         kNdiOutput (the outputs')
//   970-999   capture: DeckLink output devices, card ownership, bridges,
//             GPU converter, NDI wrapper and sender
//             (capture/base/capture_lock_ranks.hpp); the player calls an output
//             device under DeckLink output alone
//   1004      video presenter state (media; a leaf for its fields)
//   1010-1050 external playout, playback clock (media)
//   1200      audio ring (media)
//   1300-1399 renderer (media; its scope-state lock is held when it calls
//             into scope)
//   1392      on-screen view port drawables (ui/video/video_view_lock_ranks.hpp)
//   1394      on-screen presentation layer  (taken inside the renderer's
//             render() and present(), after its buffer lock 1390; nothing is
//             called under either)
//   1395      scope engine (media; a leaf, taken under the renderer's
//             drawable and render locks)
//   1400      scope              kScope
//   1500-1520 room video views: frame path, delivery, inbox
//             (ui/video/video_view_lock_ranks.hpp; leaves but for the
//             inbox taken under the delivery)
//   1600      hybrid transport: statistics, back-pressure, fan-out
//             (transport/transport_lock_ranks.hpp; leaves of one rank)
//
// No media lock is taken under a view-model lock (930-960): the roads copy
// what they need out under their locks and call media after releasing them,
// and assertNoViewModelLockHeld() says so before each such call in debug
// builds. The DeckLink card is called under the DeckLink output lock alone
// (assertNoViewModelLockHeldButDeckLinkOutput()), never under audio, video
// or NDI state. The media rows stay in the table because the renderer calls back
// into scope under its own lock.
//
// Why this order:
// - A DeckLink frame is scheduled under DeckLink output alone (which also
//   holds the output's sound and its timeline), after the audio figures it
//   needs were copied under audio state and let go; it takes video state
//   briefly inside DeckLink output to re-check the colour settings and lets
//   it go before the card is called. Applying look-up table settings takes
//   DeckLink output before video state, so a schedule sees one setting; the
//   audio road takes DeckLink output inside audio state only to set the
//   sound's layout or forget its configuration (nothing is called). Binding
//   the NDI sender takes video state before NDI output.
// - Under the audio state lock the audio road calls nothing: it checks and
//   copies. It decodes, routes, makes and starts a new speaker player after
//   the lock is released (decided under it, booked under it again), and
//   writes the speaker player, sets its delay, stops retired players, and
//   feeds and reads the meter after it too, so neither a packet nor a start
//   reaches a decoder, the audio ring or the playback clock under it. It
//   hands the DeckLink output's sound its block under DeckLink output alone,
//   which calls the card and the audio module's timeline and converter
//   (they take no media lock).
// - The video road calls its presenter with no view-model lock held, and
//   answers each unit's decode job (media) only after letting its lock go:
//   the job calls the decoder and the presenter between those answers.
// - The presenter's gate (media) is held across a picture's hand-off to the
//   playout buffer and the external playouts and its submission to the
//   renderer; it ranks below every view-model lock, so a renderer or playout
//   call inside it is never under one (the road's tests check that).
// - The colour publication updates the scope signal while it holds video
//   state, and the renderer calls the scope pixel-format handler from its
//   threads while it may hold its own scope-state lock, so scope ranks above
//   video state and above the renderer. Nothing is taken while scope is held.
// - The view model never calls a room while it holds one of its locks (room
//   calls happen on the main loop with no lock held); the room's locks rank
//   below, so a room callback that hops into the view model under its own
//   lock would still be in order.
#pragma once

namespace qel::app::lock_rank {

// Below the room's locks: the gate reads and sets publications under it.
inline constexpr int kRemoteCallAudioGate = 780;
inline constexpr int kAudioState = 930;
inline constexpr int kDeckLinkOutput = 940;
inline constexpr int kVideoState = 950;
inline constexpr int kNdiOutput = 960;
inline constexpr int kScope = 1400;

}  // namespace qel::app::lock_rank

namespace qel::app {

// Debug builds: aborts when this thread holds one of the view model's locks
// (a blocking stop, or a call into media, must not run under them).
void assertNoViewModelLockHeld();
// Debug builds: the same, but the DeckLink output lock may be held: the
// outputs call the card under their own lock (the card's locks rank above
// it), never under the audio, video or NDI state.
void assertNoViewModelLockHeldButDeckLinkOutput();

}  // namespace qel::app
