/* The iconv interface over Windows' code page conversions, for building the zbar library for
 * Windows, where no iconv library is at hand. Only conversions to UTF-8 are offered (all zbar
 * asks for), from the encodings Windows has code pages for: UTF-8, ISO8859-1 to ISO8859-16,
 * SJIS and BIG-5. */
#ifndef VARKEL_WINDOWS_ICONV_H
#define VARKEL_WINDOWS_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct varkel_iconv* iconv_t;

iconv_t iconv_open(const char* to, const char* from);
size_t iconv(iconv_t cd, char** in, size_t* in_left, char** out, size_t* out_left);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif
