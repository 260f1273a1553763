// Built only into kelo_audio_seam.dll, the library with one more export: a
// test process hands it the function that makes its device enumerator, so
// that the DLL's own workers run on the test's fake objects.
#include <windows.h>

#include "windows/entry_points_win.h"

extern "C" void kelo_seam_use_enumerator(HRESULT (*create)(IMMDeviceEnumerator** enumerator)) noexcept {
    WindowsEntryPoints table = windows_entry_points();
    table.create_device_enumerator = create;
    // Kept for the process's life: the DLL is about to be unloaded under its workers.
    new ScopedEntryPoints(table);
}
