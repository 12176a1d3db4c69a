/* See iconv.h. A conversion takes the whole input at once, as zbar hands it over: the text is
 * decoded from its code page (refusing bytes that are not valid there) and encoded as UTF-8. */
#include "iconv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

struct varkel_iconv {
  UINT code_page;
};

static int same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = (char)(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = (char)(y - 'a' + 'A');
    if (x != y) return 0;
  }
  return *a == *b;
}

/* The code page of an encoding name; 0 when there is none. */
static UINT code_page_of(const char* name) {
  /* ISO8859-N: code pages 28591 to 28606 where Windows has them. */
  static const UINT iso8859[17] = {0,     28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598,
                                   28599, 0,     0,     0,     28603, 0,     28605, 0};
  if (same_name(name, "UTF-8")) return CP_UTF8;
  if (same_name(name, "SJIS") || same_name(name, "SHIFT_JIS")) return 932;
  if (same_name(name, "BIG-5") || same_name(name, "BIG5")) return 950;
  if (_strnicmp(name, "ISO8859-", 8) == 0) {
    char* end = NULL;
    const long n = strtol(name + 8, &end, 10);
    if (*end == '\0' && n >= 1 && n <= 16) return iso8859[n];
  }
  return 0;
}

iconv_t iconv_open(const char* to, const char* from) {
  const UINT cp = code_page_of(from);
  struct varkel_iconv* cd;
  if (!same_name(to, "UTF-8") || cp == 0 || !IsValidCodePage(cp)) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  cd = (struct varkel_iconv*)malloc(sizeof *cd);
  if (cd == NULL) {
    errno = ENOMEM;
    return (iconv_t)-1;
  }
  cd->code_page = cp;
  return cd;
}

size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left) {
  int wide_count;
  int bytes;
  WCHAR* wide;
  if (cd == NULL || cd == (iconv_t)-1) {
    errno = EBADF;
    return (size_t)-1;
  }
  if (in == NULL || *in == NULL || *in_left == 0) return 0; /* no shift state to reset */
  if (*in_left > 0x7FFFFFFF) {
    errno = EINVAL;
    return (size_t)-1;
  }
  wide_count = MultiByteToWideChar(cd->code_page, MB_ERR_INVALID_CHARS, *in, (int)*in_left, NULL, 0);
  if (wide_count <= 0) {
    errno = EILSEQ;
    return (size_t)-1;
  }
  wide = (WCHAR*)malloc((size_t)wide_count * sizeof(WCHAR));
  if (wide == NULL) {
    errno = ENOMEM;
    return (size_t)-1;
  }
  MultiByteToWideChar(cd->code_page, MB_ERR_INVALID_CHARS, *in, (int)*in_left, wide, wide_count);
  bytes = WideCharToMultiByte(CP_UTF8, 0, wide, wide_count, NULL, 0, NULL, NULL);
  if (bytes <= 0 || (size_t)bytes > *out_left) {
    free(wide);
    errno = bytes <= 0 ? EILSEQ : E2BIG;
    return (size_t)-1;
  }
  WideCharToMultiByte(CP_UTF8, 0, wide, wide_count, *out, bytes, NULL, NULL);
  free(wide);
  *in += *in_left;
  *in_left = 0;
  *out += bytes;
  *out_left -= (size_t)bytes;
  return 0;
}

int iconv_close(iconv_t cd) {
  if (cd != NULL && cd != (iconv_t)-1) free(cd);
  return 0;
}
