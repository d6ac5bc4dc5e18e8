/* SPDX-License-Identifier: MIT */
/* The public header compiles as C, and the five calls resolve by name (and,
 * on Windows, by ordinal) from the built library. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
static void* Resolve(void* lib, const char* name) {
  return (void*)GetProcAddress((HMODULE)lib, name);
}
static void* ResolveOrdinal(void* lib, int ordinal) {
  return (void*)GetProcAddress((HMODULE)lib, MAKEINTRESOURCEA(ordinal));
}
static void* OpenLibrary(void) { return (void*)LoadLibraryA("Zaridere.dll"); }
#else
#include <dlfcn.h>
static void* Resolve(void* lib, const char* name) { return dlsym(lib, name); }
static void* ResolveOrdinal(void* lib, int ordinal) {
  (void)lib;
  (void)ordinal;
  return NULL;
}
static void* OpenLibrary(void) {
  return dlopen("libzaridere.so.0", RTLD_NOW | RTLD_NOLOAD);
}
#endif

static int failures = 0;
static int passes = 0;

static void Check(bool ok, const char* what) {
  if (ok) {
    ++passes;
  } else {
    ++failures;
    printf("FAILED: %s\n", what);
  }
}

int main(void) {
  static const char* const names[5] = {"ov_sm_MemFree", "ov_sm_tcp_create",
                                       "ov_sm_tcp_delete", "ov_sm_tcp_getdata",
                                       "ov_sm_tcp_putdata"};
  void* direct[5];
  void* lib;
  int i;
  SmHandle h;
  DataBuffer out;

  direct[0] = (void*)&ov_sm_MemFree;
  direct[1] = (void*)&ov_sm_tcp_create;
  direct[2] = (void*)&ov_sm_tcp_delete;
  direct[3] = (void*)&ov_sm_tcp_getdata;
  direct[4] = (void*)&ov_sm_tcp_putdata;

  Check(sizeof(SmHandle) == 532, "SmHandle is 532 bytes");
  Check(sizeof(void*) != 4 || sizeof(DataBuffer) == 8, "DataBuffer size");

  lib = OpenLibrary();
  Check(lib != NULL, "library loads");
  if (lib != NULL) {
    for (i = 0; i < 5; ++i) {
      void* by_name = Resolve(lib, names[i]);
      Check(by_name != NULL, names[i]);
      /* The address the linker bound this program to is the export. */
      Check(direct[i] == by_name, "linked address matches the export");
#if defined(_WIN32)
      Check(ResolveOrdinal(lib, i + 1) == by_name, "ordinal matches name");
#else
      (void)ResolveOrdinal;
#endif
    }
  }

  /* A null record is accepted by every call. */
  ov_sm_tcp_delete(NULL);
  ov_sm_tcp_putdata(NULL, NULL);
  ov_sm_tcp_getdata(NULL, NULL);
  ov_sm_MemFree(NULL);

  /* An unbound record gets SM_BAD_ARGUMENT from get, out cleared. */
  memset(&h, 0, sizeof h);
  out.length = 7;
  out.bytes = NULL;
  ov_sm_tcp_getdata(&h, &out);
  Check(h.status == SM_BAD_ARGUMENT, "unbound get is a bad argument");
  Check(out.length == 0 && out.bytes == NULL, "out cleared");

  printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
