/* The floor of the Windows benchmark: the bare exchanges of a shell line on Windows. It prints
 * the prompt, then answers each line with the version text and the prompt, with the calls the
 * shell makes for them: ReadFile and WriteFile on the standard handles, and the device lock (a
 * named mutex, taken before the answer and released after it). */
#include <stdio.h>
#include <windows.h>

int main(void) {
  static const char answer[] = " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n";
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char name[64];
  char buf[65536];
  DWORD n = 0;
  DWORD written = 0;
  HANDLE lock;
  snprintf(name, sizeof name, "Local\\varkel-bench-floor.%lu", (unsigned long)GetCurrentProcessId());
  lock = CreateMutexA(NULL, FALSE, name);
  WriteFile(out, ">>>", 3, &written, NULL);
  while (ReadFile(in, buf, sizeof buf, &n, NULL) && n > 0) {
    for (DWORD i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      WaitForSingleObject(lock, INFINITE);
      WriteFile(out, answer, sizeof answer - 1, &written, NULL);
      ReleaseMutex(lock);
      WriteFile(out, ">>>", 3, &written, NULL);
    }
  }
  return 0;
}
