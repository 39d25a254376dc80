#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quillet {

// UTF-8 ↔ UTF-16 for the Win32 and WebView2 calls; invalid input becomes U+FFFD rather than failing.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's description of an error code, with the code.
std::string describe(HRESULT result);

}  // namespace quillet
