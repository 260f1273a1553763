// The output steps: the endpoints, the round trip by loopback, the silent
// loopback's pace and the change of the default output.
#include "check/check_run.h"

namespace check_run {

void Check::step_endpoints() {
    char* outputs = api_.devices(1);
    const std::string outputs_error = outputs ? "" : error_text();
    char* inputs = api_.devices(0);
    const std::string inputs_error = inputs ? "" : error_text();
    const std::string outputs_json = take(outputs), inputs_json = take(inputs);
    if (!outputs || !inputs) {
        CheckRow row = new_row();
        open_failed(row, outputs ? "ka_devices(0)" : "ka_devices(1)", outputs ? inputs_error : outputs_error);
        add(std::move(row));
        return;
    }
    CheckRow row = judge_endpoints(outputs_json, inputs_json, command_.device_id, lists_);
    row.step = step_->number;
    row.name = step_->name;
    if (row.status == RowStatus::Pass) output_ = output_to_check(lists_, command_.device_id);
    // What the check ran on goes with the rows, also in the JSON.
    row.figures = system_text(system_) + "; " + row.figures;
    row.counts.push_back({"windows_major", system_.major});
    row.counts.push_back({"windows_minor", system_.minor});
    row.counts.push_back({"windows_build", system_.build});
    row.flags.push_back({"wine", !system_.wine.empty()});
    row.texts.push_back({"wine_version", system_.wine.empty() ? std::nullopt : std::optional(system_.wine)});
    row.texts.push_back({"tool_version", versions_.tool});
    row.texts.push_back({"dll_version", versions_.library});
    row.texts.push_back({"tool_build", versions_.tool_build});
    row.texts.push_back({"dll_build", versions_.library_build});
    if (output_) row.texts.push_back({"output_id", output_->id});
    // What kind of output and input these are, read with the check's own calls.
    if (output_) describe_endpoint(row, "output", output_->name, host_.endpoint_facts(output_->id));
    if (row.status == RowStatus::Pass) {
        const auto input = std::find_if(lists_.inputs.begin(), lists_.inputs.end(), [](const auto& e) { return e.is_default; });
        if (input != lists_.inputs.end()) {
            describe_endpoint(row, "input", input->name, host_.endpoint_facts(input->id));
            row.texts.push_back({"input_id", input->id});
        }
        else describe_endpoint(row, "input", "(no input is the default)", {});
    }
    add(std::move(row));
}

void Check::step_round_trip() {
    if (!output_) return add(skipped(no_output()));
    if (!output_still_there()) return;
    CheckRow row = new_row();
    Stream capture_stream(holdings_, nullptr);
    if (!hear_output(*output_, capture_stream, row)) return add(std::move(row));
    Stream render(holdings_, api_.open_render(output_->id.c_str()));
    if (!render) {
        open_failed(row, Capability::Render, "ka_open_render", error_text());
        return add(std::move(row));
    }
    // The capture settles first; the first write is then placed on the capture's own count.
    Capture settled = capture(capture_stream.get(), 0.2);
    if (!settled.error.empty()) {
        fail(row, settled.error);
        return add(std::move(row));
    }
    ToneGenerator tone(kToneHz, kToneHz, kToneSeconds, from_dbfs(kToneDbfs));
    std::vector<float> played(tone.total());
    tone.fill(played.data(), played.size());
    const size_t written_at = settled.samples.size() + api_.queued(capture_stream.get());
    if (api_.write(render.get(), played.data(), played.size()) != 0) {
        fail(row, "ka_write: " + error_text());
        return add(std::move(row));
    }
    std::string write_error;
    Capture rest = capture(capture_stream.get(), kToneSeconds + kMaxDelay + 0.2, [&] {
        float probe = 0;
        if (write_error.empty() && api_.write(render.get(), &probe, 0) != 0) write_error = "ka_write: " + error_text();
    });
    render.close();
    capture_stream.close();
    std::vector<float> recorded = std::move(settled.samples);
    recorded.insert(recorded.end(), rest.samples.begin(), rest.samples.end());
    keep("round-trip.wav", recorded);
    if (!rest.error.empty()) fail(row, rest.error);
    if (!write_error.empty()) fail(row, write_error);
    if (row.status != RowStatus::Pass) return add(std::move(row));
    const std::span<const float> after(recorded.data() + std::min(written_at, recorded.size()),
                                       recorded.size() - std::min(written_at, recorded.size()));
    judge_round_trip(row, after, kToneHz, kToneDbfs, host_.master_volume(output_->id));
    add(std::move(row));
}

void Check::step_silent_loopback() {
    if (!output_) return add(skipped(no_output()));
    if (!output_still_there()) return;
    CheckRow row = new_row();
    row.figures = "loopback of " + output_->name;
    Stream stream(holdings_, api_.open_capture(output_->id.c_str(), 1));
    if (!stream) {
        open_failed(row, "ka_open_capture (loopback)", error_text());
        return add(std::move(row));
    }
    pace_row(row, stream.get(), true, "silent-loopback.wav");
    add(std::move(row));
}

void Check::step_default_change() {
    // The children have done their part: nothing of them plays while a person changes the default.
    clean_up();
    CheckRow row = new_row();
    if (lists_.outputs.size() < 2) {
        row.status = RowStatus::Unavailable;
        row.error = "one output";
        return add(std::move(row));
    }
    const auto default_id = [this]() -> std::optional<std::string> {
        char* json = api_.devices(1);
        if (!json) return std::nullopt;
        EndpointLists now_lists;
        (void)judge_endpoints(take(json), "[]", "", now_lists);
        for (const auto& e : now_lists.outputs)
            if (e.is_default) return e.id;
        return std::string();
    };
    const auto first_default = default_id();
    Stream stream(holdings_, api_.open_render(nullptr));
    if (!stream) {
        open_failed(row, "ka_open_render (default output)", error_text());
        return add(std::move(row));
    }
    host_.discard_typed_keys();
    c_.err.write("check: make another output the default in the system's sound settings now (waiting up to " +
                 fixed_text(kDefaultChangeWait, 0) + " s; Enter skips this step)\n");
    std::optional<double> switched_at, failed_at;
    std::string failure_text;
    double last_look = -1;
    bool skipped_by_enter = false;
    std::vector<float> silence(2400, 0.0f);
    poll_until(kDefaultChangeWait, 0.02, [&] {
        const double t = now();
        // Enter before the switch skips the step; other keys are passed over.
        if (!switched_at && host_.key(0) == '\r') {
            skipped_by_enter = true;
            return true;
        }
        if (!failed_at) {
            const bool feed = api_.queued(stream.get()) < 4800;
            if (api_.write(stream.get(), silence.data(), feed ? silence.size() : 0) != 0) {
                failed_at = t;
                failure_text = error_text();
            }
        }
        if (!switched_at && t - last_look >= 0.1) {
            last_look = t;
            const auto id = default_id();
            if (id && first_default && *id != *first_default) switched_at = t;
        }
        return (failed_at && switched_at) || (failed_at && t - *failed_at > kDefaultChangeDelay);
    });
    stream.close();
    if (skipped_by_enter) {
        row.status = RowStatus::Skipped;
        row.error = "skipped with Enter";
        return add(std::move(row));
    }
    if (!switched_at && !failed_at) {
        fail(row, "the default output did not change within " + fixed_text(kDefaultChangeWait, 0) + " s");
    } else if (!switched_at) {
        fail(row, "the stream failed with \"" + failure_text + "\" while the default output stayed the same");
    } else {
        std::optional<double> after;
        if (failed_at) after = std::max(0.0, *failed_at - *switched_at);
        judge_default_change(row, after, failure_text);
    }
    const std::string first_name = default_name(first_default);
    add(std::move(row));
    if (switched_at) {
        c_.err.write("check: set the default output back" + (first_name.empty() ? std::string() : " to " + first_name) +
                     " in the system's sound settings\n");
    }
}

std::string Check::default_name(const std::optional<std::string>& id) const {
    if (!id) return "";
    for (const auto& e : lists_.outputs)
        if (e.id == *id) return e.name;
    return "";
}

}  // namespace check_run
