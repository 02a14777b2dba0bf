/*
 * Base type names shared by every module of the gateway.
 *
 * The widths are fixed: the wire formats, the record layouts and the relocatable
 * objects that link into the board's C code all depend on them, so they are built on
 * <stdint.h> rather than on `int` and `long`, whose sizes change between ARM and x86-64.
 */
#ifndef MYTYPE_H
#define MYTYPE_H

#include <stdint.h>

typedef uint8_t BOOL;
typedef char CHAR;
typedef uint8_t UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int64_t LLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
static_assert(sizeof(UCHAR) == 1 && sizeof(CHAR) == 1, "8-bit characters");
static_assert(sizeof(SHORT) == 2 && sizeof(USHORT) == 2, "16-bit shorts");
static_assert(sizeof(UINT) == 4 && sizeof(ULONG) == 4, "UINT and ULONG are 32-bit");
static_assert(sizeof(LLONG) == 8, "64-bit time stamps");
#endif

#endif /* MYTYPE_H */
