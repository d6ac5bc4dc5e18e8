/* SPDX-License-Identifier: MIT */
/* Zaridere: share the items of a security session between the processes of
 * one user.
 *
 * A caller zeroes an SmHandle, binds it with ov_sm_tcp_create, writes an item
 * name into item_name, and then stores and fetches byte items with
 * ov_sm_tcp_putdata and ov_sm_tcp_getdata. Every handle bound to the same
 * host and service, in any process of the user, sees the same items. The
 * calls return nothing; the outcome is the status field of the handle.
 *
 * Valid C and C++. */
#ifndef ZARIDERE_ZARIDERE_H_
#define ZARIDERE_ZARIDERE_H_

#include <stdint.h>

#include "zaridere/version.h"

#if defined(_WIN32)
#if defined(ZARIDERE_BUILDING)
#define ZARIDERE_API __declspec(dllexport)
#else
#define ZARIDERE_API __declspec(dllimport)
#endif
#define ZARIDERE_CALL __cdecl
#else
#define ZARIDERE_API __attribute__((visibility("default")))
#define ZARIDERE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes left at SmHandle.status.
 *
 * SM_OK            the call did its work.
 * SM_BAD_ARGUMENT  the handle is not bound (or names no live binding), the
 *                  buffer argument is null, a put's length is negative or
 *                  its bytes address is null while its length is above
 *                  zero (the stored item is left as it was), or the item
 *                  name field holds no terminator in its 524 bytes.
 * SM_NOT_CONNECTED the binding is still not connected to its session after
 *                  the connect attempt that every item call makes first
 *                  (its link could not be counted, or the host lock not be
 *                  had within about five seconds), or the session it was
 *                  connected to was deleted or replaced under it; in that
 *                  case its items may be gone, and the next call connects
 *                  to the session the host's files name now. Also left by
 *                  ov_sm_tcp_create when no binding could be made at all.
 * SM_NO_DATA       get: the session is connected but no item could be
 *                  delivered (never stored, empty, or damaged).
 *                  put: the item could not be stored (the session file
 *                  could not be written, or the item is too large); nothing
 *                  of it was stored. */
#define SM_OK 0u
#define SM_BAD_ARGUMENT 3u
#define SM_NOT_CONNECTED 6u
#define SM_NO_DATA 2507u

#define SM_ITEM_NAME_SIZE 524

/* The caller-owned handle record, 532 bytes. Zero it before first use.
 *
 * session is an opaque, nonzero token while the record is bound and 0 while
 * it is unbound; it names the library's session object in a process-wide
 * table, so a stale copy of a record can never reach freed memory: a token
 * that names no live binding counts as unbound. Tokens start at a random
 * point at each load of the library, so a copy kept across an unload and a
 * new load is most unlikely to name a new binding. A copy may be used on
 * another thread while the original is deleted: the calls on one binding
 * take turns. */
typedef struct SmHandle {
  uint32_t session;                  /* offset 0 */
  char item_name[SM_ITEM_NAME_SIZE]; /* offset 4, NUL-terminated */
  uint32_t status;                   /* offset 528 */
} SmHandle;

/* A length and the address of that many bytes. 8 bytes on 32-bit targets;
 * on 64-bit targets a 32-bit length, 4 bytes of padding, then the pointer
 * (16 bytes). */
typedef struct DataBuffer {
  int32_t length;
  unsigned char* bytes;
} DataBuffer;

/* Releases a buffer delivered by ov_sm_tcp_getdata. Null does nothing. */
ZARIDERE_API void ZARIDERE_CALL ov_sm_MemFree(void* bytes);

/* Binds handle to the session of (host, service); null or empty texts stand
 * for "localhost" and "default". A handle already bound to the same names
 * (letter case aside) is left as it is. Leaves SM_OK in the handle (a
 * binding that could not connect yet is kept, and every item call tries
 * again), or SM_NOT_CONNECTED when no binding could be made (out of memory;
 * the handle is then unbound). */
ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_create(SmHandle* handle,
                                                 const char* host,
                                                 const char* service);

/* Releases the binding and zeroes the record. Null or unbound: no effect. */
ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_delete(SmHandle* handle);

/* Fetches the item named by handle->item_name into out. On delivery
 * (SM_OK) out holds the length and a buffer with one zero byte after the
 * data, to be released with ov_sm_MemFree. On every other status, whatever
 * its reason (SM_BAD_ARGUMENT included), a non-null out is left as
 * (0, null); a null out is left alone. */
ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_getdata(SmHandle* handle,
                                                  DataBuffer* out);

/* Stores the bytes of in as the item named by handle->item_name. SM_OK
 * only when the item was written where a get finds it. */
ZARIDERE_API void ZARIDERE_CALL ov_sm_tcp_putdata(SmHandle* handle,
                                                  DataBuffer* in);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ZARIDERE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ZARIDERE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#include <stddef.h>
ZARIDERE_STATIC_ASSERT(sizeof(SmHandle) == 532, "SmHandle is 532 bytes");
ZARIDERE_STATIC_ASSERT(offsetof(SmHandle, session) == 0, "session at 0");
ZARIDERE_STATIC_ASSERT(offsetof(SmHandle, item_name) == 4, "item name at 4");
ZARIDERE_STATIC_ASSERT(offsetof(SmHandle, status) == 528, "status at 528");
ZARIDERE_STATIC_ASSERT(offsetof(DataBuffer, bytes) == sizeof(void*) ||
                           sizeof(void*) == 4,
                       "DataBuffer layout");
ZARIDERE_STATIC_ASSERT(sizeof(void*) != 4 || sizeof(DataBuffer) == 8,
                       "DataBuffer is 8 bytes on 32-bit targets");

#endif /* ZARIDERE_ZARIDERE_H_ */
