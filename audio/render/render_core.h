#pragma once
// The decisions of the render worker, free of Windows: when the default
// output is due for a check, whether it changed, and how one write is filled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error_texts.h"
#include "streams/stream.h"

// A following stream looks up the default output after more than this.
inline constexpr std::chrono::nanoseconds kDefaultCheckInterval = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kRenderWait{50};

// Exactly 2 s is not due yet; 2 s and 1 ns is.
bool default_check_due(std::chrono::nanoseconds since_last_check);

// Whether a following stream looks the default output up on this turn: at
// once when Windows has reported a change of it, else once the last lookup
// is due again (the fallback for when no report comes).
bool default_lookup_due(bool change_reported, std::chrono::nanoseconds since_last_check);

// current_default is the id the lookup found, or nothing when the lookup or
// the id read failed, which never counts as a change.
bool default_output_changed(const std::optional<std::string>& current_default, std::string_view opened_id);

// Room left in the endpoint buffer; a padding beyond the buffer leaves none.
uint32_t free_frames(uint32_t buffer_frames, uint32_t padding);

// Makes scratch hold exactly frames samples: the oldest queued ones, removed
// from the queue under one hold of its lock, then 0.0 for the rest. scratch
// keeps its storage between calls, so a steady stream stops allocating.
void fill_render_scratch(StreamShared& shared, std::vector<float>& scratch, size_t frames);
