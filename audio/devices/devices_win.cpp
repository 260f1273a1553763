// ka_devices: the active endpoints of one direction as JSON.
#include "devices/core_audio_win.h"

#include <propsys.h>
#include <propvarutil.h>
// Defines PKEY_Device_FriendlyName here; MinGW's libraries lack it.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include "windows/com_thread_win.h"
#include "devices/device_list.h"
#include "errors/error_texts.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// The default endpoint's id, or nothing when there is none or it is unreadable.
std::optional<std::string> default_endpoint_id(IMMDeviceEnumerator* enumerator, EDataFlow flow) {
    ComPtr<IMMDevice> device;
    // The console role decides the default; an endpoint that is the default only for
    // communications is not marked.
    if (FAILED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device)) || !device) return passed_over();
    return read_endpoint_id(device.Get());
}

// PKEY_Device_FriendlyName as strict UTF-8; nothing when any step fails.
std::optional<std::string> read_friendly_name(IMMDevice* device) {
    ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return passed_over();
    PropVariant value;
    if (FAILED(store->GetValue(PKEY_Device_FriendlyName, value.get()))) return passed_over();
    // PropVariantToStringAlloc allocates its result with the COM task allocator, so the text needs
    // an owner that matches it.
    CoTaskMemText text;
    const HRESULT hr = PropVariantToStringAlloc(*value, out_param(text));
    if (FAILED(hr) || !text) return passed_over();
    return utf16_to_utf8_strict(as_u16(text.get()));
}

// The default id is read once, before the loop, and compared with each endpoint's id. Failing to
// create the enumerator, list the endpoints or count them fails the whole call; trouble with a
// single endpoint only leaves that one out.
Result<std::string> list_devices(EDataFlow flow) {
    Result<ComPtr<IMMDeviceEnumerator>> created = create_device_enumerator();
    if (!created) return created.forward_failure();
    const ComPtr<IMMDeviceEnumerator> enumerator = std::move(*created);
    const std::optional<std::string> default_id = default_endpoint_id(enumerator.Get(), flow);

    ComPtr<IMMDeviceCollection> collection;
    // Disabled and unplugged endpoints are not in this collection.
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
    if (const auto failed = step_failure(hr, collection)) return failure(windows_error(kListDevicesContext, *failed));
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return failure(windows_error_text(hr));  // deliberately without a context

    std::vector<DeviceInfo> devices;
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(index, &device)) || !device) {
            passed_over();
            continue;
        }
        std::optional<std::string> id = read_endpoint_id(device.Get());
        if (!id) continue;
        std::optional<std::string> name = read_friendly_name(device.Get());
        // An endpoint without a readable name is dropped even when it is the default, so the list
        // may hold no entry marked as default.
        if (!name) continue;
        // Compared before the next line moves the id away.
        const bool is_default = is_default_endpoint(*id, default_id);
        devices.push_back({std::move(*id), std::move(*name), is_default});
    }
    return device_list_json(devices);
}

}  // namespace

extern "C" char* ka_devices(int32_t outputs) noexcept {
    // Declared outside the guarded lambda, so it outlives every COM pointer that list_devices
    // holds.
    const HostCallCom com;
    return guarded_export<char*>(nullptr, [&]() -> char* {
        // Both 1 and -1 list outputs (eRender); only 0 lists inputs (eCapture).
        Result<std::string> json = list_devices(lists_outputs(outputs) ? eRender : eCapture);
        // Having no endpoints is no failure: the host then gets "[]", not null.
        if (!json) {
            set_last_error(json.error());
            return nullptr;
        }
        return hand_out_text(*json);
    });
}
