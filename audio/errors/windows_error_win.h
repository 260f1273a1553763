#pragma once
// The Windows error text of a failed call, made in this one place.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// "Windows returned an error: ..." for hr, with the message from the thread's
// COM error information, else the system message in the user's language.
std::string windows_error_text(HRESULT hr);

// context + ": " + windows_error_text(hr).
std::string windows_error(std::string_view context, HRESULT hr);

// Forgets the COM error information of a failure that is passed over, so
// that a later failure's text never takes it for its own description.
void discard_windows_error_info();

// The code a failed Win32 call leaves, as an HRESULT (HRESULT_FROM_WIN32).
HRESULT last_error_hresult();

// "Success without an object" counts as a failure with code 0.
inline constexpr HRESULT kNoObject = S_OK;

// How a step that hands out an object failed: FAILED(hr), or a success
// without the object (kNoObject). Nothing when it succeeded. Every step
// checks its result this one way:
//   if (const auto failed = step_failure(hr, device)) return failure(windows_error(context, *failed));
template <class Object>
std::optional<HRESULT> step_failure(HRESULT hr, const Object& object) {
    if (FAILED(hr)) return hr;
    if (!object) return kNoObject;
    return std::nullopt;
}

// What a step that an enumeration passes over returns: its COM error
// information goes, so that a later failure never describes it.
std::nullopt_t passed_over();
