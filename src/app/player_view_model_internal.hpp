// The view model with its stored state: the main loop's fields behind
// mainState(), and the complete types of what it runs on and owns (the
// roads, whose state() holds the guarded video and audio state). For the view model's own files and white-box tests;
// everything else includes player_view_model.hpp alone.
#pragma once

#include "app/audio_road/player_audio_road.hpp"
#include "app/automation/player_automation.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/call/player_call.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model.hpp"
#include "app/player_view_model_state.hpp"
#include "app/call/remote_call_audio_gate.hpp"
#include "app/session/player_receiver_wiring.hpp"
#include "app/session/player_session.hpp"
#include "app/video_road/player_video_road.hpp"
#include "media/player_video_decoder.hpp"
