/* A Windows program for the installer tests: writes what it was given (its
   working folder, the installer's two variables and each argument, in UTF-8)
   to the file that PROBE names, and ends with the code of its first
   argument when that is a number. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static void put(FILE* f, const char* before, const wchar_t* text, const char* after) {
  char utf8[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text ? text : L"", -1, utf8, sizeof utf8, NULL, NULL);
  fprintf(f, "%s%s%s", before, n > 0 ? utf8 : "?", after);
}

int wmain(int argc, wchar_t** argv) {
  wchar_t cwd[2048];
  FILE* f = _wfopen(_wgetenv(L"PROBE"), L"wb");
  if (f == NULL) return 99;
  GetCurrentDirectoryW(2048, cwd);
  put(f, "cwd=", cwd, "\n");
  put(f, "file=", _wgetenv(L"VUVODO_FILE"), "\n");
  put(f, "start=", _wgetenv(L"VUVODO_START_DIR"), "\n");
  for (int i = 1; i < argc; i++) put(f, "[", argv[i], "]\n");
  fclose(f);
  return argc > 1 && argv[1][0] >= L'0' && argv[1][0] <= L'9' ? (int)wcstoul(argv[1], NULL, 0) : 0;
}
