// Loading DLLs of the system folder by name, for the Windows code. A DLL
// that is not one of the KnownDLLs is otherwise looked for first in the
// executable's own folder, so a copy planted beside the program (in
// Downloads, in the temporary folder) would run inside it. Only System32 is
// ever searched here.
#pragma once

#include <windows.h>

namespace quva::platform::win {

// LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32; null on failure, with
// GetLastError set. The module stays loaded for the life of the process.
HMODULE loadSystemLibrary(const wchar_t* name);

// The address of `symbol` in a loaded module, as a function pointer of type
// Fn (the documented signature of that export); null when it is missing.
template <class Fn>
Fn moduleFunction(HMODULE module, const char* symbol) {
    FARPROC p = ::GetProcAddress(module, symbol);
    if (!p) return nullptr;
    // Through a generic function pointer type, which GCC accepts for a cast
    // between unrelated function types without a warning.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

// The address of `symbol` in the system DLL `library`; null when either
// cannot be found.
template <class Fn>
Fn systemFunction(const wchar_t* library, const char* symbol) {
    HMODULE module = loadSystemLibrary(library);
    return module ? moduleFunction<Fn>(module, symbol) : nullptr;
}

}  // namespace quva::platform::win
