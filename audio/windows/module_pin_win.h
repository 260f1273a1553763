#pragma once
// Keeps the module that holds this code mapped until the process ends. Code
// of ours that Windows or a parked worker may still run after the host has
// called FreeLibrary (a worker blocked inside an audio call, a completion
// handler Windows still holds) must not be unmapped under it; a host that
// unloads the library then gets a module that stays loaded instead of a
// crash.
void keep_module_loaded() noexcept;

// Whether keep_module_loaded has pinned the module in this process.
bool module_pinned() noexcept;
