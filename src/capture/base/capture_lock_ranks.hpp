// Lock ranks of the capture module's objects, for platform::OrderedMutex.
//
// The block 970-999 sits above the view model's locks (the player calls an
// output device while it holds its audio state, 930, and DeckLink output,
// 940, locks, and the NDI output lock is 960) and below the media module's
// (1010 and up), which nothing here takes. Within the block an object's own
// lock ranks below the locks of what it calls while holding it.
//
//   970       DeckLink output device
//   972       its completion handler slot
//   974       DeckLink output ownership   kDeckLinkOutputOwnership
//   976       DeckLink bridge handler slot
//   977-978   DeckLink capture source: lifecycle, then its buffers
//   980-982   GPU converter packs, texture pools
//   984-988   NDI output wrapper, sender, runtime manager
//   990       simulated card
//   977-983   NDI capture source: receiver slot, discovery list, callbacks
//   991       NDI discovery start/stop
//   992-996   NDI discovery finder, NDI receiver state, NDI bridge delegate slots
#pragma once

namespace qel::capture::lock_rank {

// A DeckLink output device's session lock, and the slot of its completion
// handler, which a completion takes alone on the card's thread.
inline constexpr int kDeckLinkOutputDevice = 970;
inline constexpr int kDeckLinkOutputCompletion = 972;

// Taken inside the output device's lock (970) when it claims its card.
inline constexpr int kDeckLinkOutputOwnership = 974;
// The output bridge's completion handler and delegate, read on the card's
// completion thread; nothing is called while it is held.
inline constexpr int kDeckLinkBridgeHandlerSlot = 976;
// The DeckLink capture source: start and stop hold its lifecycle lock while
// the input bridge opens or closes; its buffers' lock nests inside and is
// the only one the card's delivery threads take.
inline constexpr int kBlackmagicSourceLifecycle = 977;
inline constexpr int kBlackmagicSourceCondition = 978;
// The output converter's packs (with their buffer and sequence) and its pools.
inline constexpr int kGpuConverterPack = 980;
inline constexpr int kGpuConverterPools = 982;
// An NDI output wrapper's lock; its sender's lock nests inside it, and the
// runtime manager's inside both (a start may load the runtime).
inline constexpr int kNDIOutputSender = 984;
inline constexpr int kNDISender = 986;
inline constexpr int kNDIManager = 988;
// The NDI capture source's locks. None is held while another of them is
// taken or while a bridge is called, except that the discovery list's lock
// is held around the discovery bridge's start and stop (991, 992).
inline constexpr int kNDISourceReceiver = 977;
inline constexpr int kNDISourceDiscovery = 978;
inline constexpr int kNDISourceCallbacks = 983;
// The discovery bridge's start/stop (held across a stop's wait), its finder (taken around the runtime's find calls), the
// receive bridge's instance and its hand-over on disconnect, and the slot
// that holds either bridge's delegate (read, then let go, before a call).
inline constexpr int kNDIDiscoveryLifecycle = 991;
inline constexpr int kNDIDiscoveryFinder = 992;
inline constexpr int kNDIReceiverState = 994;
inline constexpr int kNDIBridgeDelegate = 996;

}  // namespace qel::capture::lock_rank
