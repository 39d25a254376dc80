// Answers the program's message box for the tests under Wine, as a user would: waits for a dialog with
// this caption, prints what it shows as one JSON line ({"text", "buttons", "mainWindowLeft"}), then
// presses the named button. Prints {"found": false} and exits 1 when none comes in time.
// Usage: answer_dialog.exe CAPTION yes|no|ok SECONDS

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

// The program's main window class (src/platform/win32/win32_backend.hpp).
static const wchar_t kMainWindowClass[] = L"QuilletWindowsMain";

static void printText(const wchar_t* text) {
  char utf8[8192];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  putchar('"');
  for (int i = 0; i + 1 < length; ++i) {
    unsigned char c = (unsigned char)utf8[i];
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

struct Found {
  wchar_t text[4096];
  wchar_t buttons[8][64];
  int buttonCount;
};

static BOOL CALLBACK onChild(HWND child, LPARAM data) {
  struct Found* found = (struct Found*)data;
  wchar_t kind[32], text[4096];
  GetClassNameW(child, kind, 32);
  GetWindowTextW(child, text, 4096);
  if (_wcsicmp(kind, L"Button") == 0 && found->buttonCount < 8) {
    wcsncpy(found->buttons[found->buttonCount++], text, 63);
  } else if (_wcsicmp(kind, L"Static") == 0 && text[0] != 0 && found->text[0] == 0) {
    wcsncpy(found->text, text, 4095);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: answer_dialog.exe CAPTION yes|no|ok SECONDS\n");
    return 2;
  }
  wchar_t caption[256];
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, caption, 256);
  int button = strcmp(argv[2], "yes") == 0 ? IDYES : strcmp(argv[2], "no") == 0 ? IDNO : IDOK;
  HWND dialog = NULL;
  for (int waited = 0; waited < atoi(argv[3]) * 1000 && dialog == NULL; waited += 50) {
    dialog = FindWindowW(L"#32770", caption);
    if (dialog != NULL && !IsWindowVisible(dialog)) dialog = NULL;
    if (dialog == NULL) Sleep(50);
  }
  if (dialog == NULL) {
    printf("{\"found\": false}\n");
    return 1;
  }
  struct Found found;
  memset(&found, 0, sizeof found);
  EnumChildWindows(dialog, onChild, (LPARAM)&found);
  printf("{\"found\": true, \"text\": ");
  printText(found.text);
  printf(", \"buttons\": [");
  for (int i = 0; i < found.buttonCount; ++i) {
    if (i > 0) printf(", ");
    printText(found.buttons[i]);
  }
  printf("], \"mainWindowLeft\": %s}\n", FindWindowW(kMainWindowClass, NULL) != NULL ? "true" : "false");
  fflush(stdout);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), (LPARAM)GetDlgItem(dialog, button));
  return 0;
}
