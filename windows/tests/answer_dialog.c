// Answers the program's message box for the tests under Wine, as a user would: waits for a dialog with
// this caption ("*": any, as the system's save dialog is titled in the system's language), prints what it
// shows as one JSON line ({"text", "buttons", "fileName", "mainWindowLeft"}; "fileName" is what a save
// dialog's name box offers, else ""), then presses the named button. Prints {"found": false} and exits 1
// when none comes in time.
// Usage: answer_dialog.exe CAPTION yes|no|ok|cancel SECONDS

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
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
  wchar_t fileName[1024];
};

static BOOL CALLBACK onChild(HWND child, LPARAM data) {
  struct Found* found = (struct Found*)data;
  wchar_t kind[32], text[4096];
  GetClassNameW(child, kind, 32);
  GetWindowTextW(child, text, 4096);
  // The file name box of the system's save dialog: the edit field of cmb13, or edt1 in the old style.
  const int id = GetDlgCtrlID(child);
  if (_wcsicmp(kind, L"Edit") == 0 && (id == 0x47c || id == 0x480)) {
    // An edit field of another process answers only when asked itself.
    SendMessageW(child, WM_GETTEXT, 1024, (LPARAM)found->fileName);
  } else if (_wcsicmp(kind, L"Button") == 0 && found->buttonCount < 8) {
    wcsncpy(found->buttons[found->buttonCount++], text, 63);
  } else if (_wcsicmp(kind, L"Static") == 0 && text[0] != 0 && found->text[0] == 0) {
    wcsncpy(found->text, text, 4095);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: answer_dialog.exe CAPTION yes|no|ok|cancel SECONDS\n");
    return 2;
  }
  wchar_t caption[256];
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, caption, 256);
  int button = strcmp(argv[2], "yes") == 0      ? IDYES
               : strcmp(argv[2], "no") == 0     ? IDNO
               : strcmp(argv[2], "cancel") == 0 ? IDCANCEL
                                                : IDOK;
  HWND dialog = NULL;
  for (int waited = 0; waited < atoi(argv[3]) * 1000 && dialog == NULL; waited += 50) {
    dialog = FindWindowW(L"#32770", wcscmp(caption, L"*") == 0 ? NULL : caption);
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
  printf("], \"fileName\": ");
  printText(found.fileName);
  printf(", \"mainWindowLeft\": %s}\n", FindWindowW(kMainWindowClass, NULL) != NULL ? "true" : "false");
  fflush(stdout);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), (LPARAM)GetDlgItem(dialog, button));
  return 0;
}
