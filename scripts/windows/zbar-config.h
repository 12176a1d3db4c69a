/* zbar's configuration for the Windows build of its library (scripts/build-windows.sh): the
 * symbologies Debian's build enables, and what mingw-w64 has. Only the image scanner is built:
 * no video, window or processor. */
#define ENABLE_EAN 1
#define ENABLE_DATABAR 1
#define ENABLE_CODE128 1
#define ENABLE_CODE93 1
#define ENABLE_CODE39 1
#define ENABLE_CODABAR 1
#define ENABLE_I25 1
#define ENABLE_PDF417 0
#define ENABLE_QRCODE 1
#define ENABLE_SQCODE 1
#define HAVE_ERRNO_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_UNISTD_H 1
#define HAVE_ICONV 1
#define ICONV_CONST
#define NDEBUG 1
