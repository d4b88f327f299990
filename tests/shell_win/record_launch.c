/* Stands in for a browser in the launch tests: started as
 *   record_launch.exe DIR ADDRESS
 * it writes ADDRESS into a file of its own in DIR, named after its process
 * id, so that launches arriving at the same moment each leave their own. */
#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR line, int show) {
  (void)instance;
  (void)previous;
  (void)line;
  (void)show;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 3) return 2;
  wchar_t path[MAX_PATH * 2];
  wsprintfW(path, L"%s\\launch-%lu.txt", argv[1], GetCurrentProcessId());
  char text[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, text, sizeof text, NULL, NULL);
  if (n <= 0) return 3;
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD wrote = 0;
  const BOOL ok = WriteFile(f, text, (DWORD)(n - 1), &wrote, NULL);
  CloseHandle(f);
  return ok ? 0 : 5;
}
