/* SPDX-License-Identifier: MIT */
/* What a program built by an MSVC-style toolchain does with the zip: it is
 * compiled for the MSVC target and linked by lld-link under its default
 * checks (/SAFESEH on x86) against lib/Zaridere.lib alone, with no C
 * runtime. It stores an item, gets it back, lets go, and exits 0 when all
 * of it worked. */
#include "zaridere/zaridere.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static SmHandle handle; /* zeroed, as the header asks */

void __cdecl start(void) {
  static const char name[] = "msvc-linked";
  unsigned char bytes[] = {'o', 'k', 0, 0xff};
  DataBuffer in = {4, bytes};
  DataBuffer out = {0, 0};
  int ok;
  int i;
  ov_sm_tcp_create(&handle, "msvclink", ZARIDERE_VERSION);
  for (i = 0; name[i] != 0; ++i) handle.item_name[i] = name[i];
  ov_sm_tcp_putdata(&handle, &in);
  ok = handle.status == SM_OK;
  ov_sm_tcp_getdata(&handle, &out);
  ok = ok && handle.status == SM_OK && out.length == 4;
  for (i = 0; ok && i < 4; ++i) ok = out.bytes[i] == bytes[i];
  ov_sm_MemFree(out.bytes);
  ov_sm_tcp_delete(&handle);
  ExitProcess(ok && ZARIDERE_VERSION_NUMBER > 0 ? 0 : 1);
}
