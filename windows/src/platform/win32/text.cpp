/*
 * Converts text between UTF-8 and UTF-16, calling Win32 once to measure and once to fill, and
 * turns an HRESULT into a readable message. describe passes the system's UTF-16 text through
 * narrow, so its result is UTF-8.
 */
#include "platform/win32/text.hpp"

#include <cstdio>

namespace quillet {

std::wstring widen(std::string_view text) {
  // Empty text returns early because the conversion call treats a length of zero as an error.
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

std::string describe(HRESULT result) {
  wchar_t* message = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  std::string text = message != nullptr ? narrow(message) : std::string();
  // The system allocated this buffer, so it is freed once narrow has copied it; it is still null
  // when no message was found, which LocalFree accepts.
  LocalFree(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

}  // namespace quillet
