/* The floor of the Windows benchmark: the bare exchanges of a shell line on Windows. It prints
 * the prompt, then answers each line with the version text and the prompt, with the same calls
 * the shell's console uses (ReadFile and WriteFile on the standard handles). */
#include <windows.h>

int main(void) {
  static const char answer[] = " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n";
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[65536];
  DWORD n = 0;
  DWORD written = 0;
  WriteFile(out, ">>>", 3, &written, NULL);
  while (ReadFile(in, buf, sizeof buf, &n, NULL) && n > 0) {
    for (DWORD i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      WriteFile(out, answer, sizeof answer - 1, &written, NULL);
      WriteFile(out, ">>>", 3, &written, NULL);
    }
  }
  return 0;
}
