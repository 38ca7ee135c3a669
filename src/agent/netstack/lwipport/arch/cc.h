/* The C library and the compiler as lwIP sees them on Linux. */
#ifndef VL_LWIPPORT_ARCH_CC_H
#define VL_LWIPPORT_ARCH_CC_H

#include <stdlib.h>
#include <sys/types.h>

/* <errno.h> from the C library, and its byte order functions: lwIP's own
   htons() macros would collide with the system headers our code includes. */
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

/* Initial sequence numbers and ephemeral ports; the loop seeds rand() from
   the system's random source before the stack starts. */
#define LWIP_RAND() ((u32_t)rand())

#endif
