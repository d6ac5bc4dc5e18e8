/* SPDX-License-Identifier: MIT */
/* Two processes share items through one session. The program stores a
 * greeting, runs itself again as the reader, which fetches the greeting and
 * stores a reply, and then fetches the reply.
 *
 *   share_c            run both sides
 *   share_c --reader   the reader alone (what the first one starts) */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "zaridere/zaridere.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

static const char kHost[] = "localhost";
static const char kService[] = "example-c";

/* Stores text as the item; answers the status. */
static unsigned Put(SmHandle* h, const char* item, const char* text) {
  DataBuffer in;
  snprintf(h->item_name, sizeof h->item_name, "%s", item);
  in.length = (int32_t)strlen(text);
  in.bytes = (unsigned char*)text;
  ov_sm_tcp_putdata(h, &in);
  return h->status;
}

/* Prints the item; answers the status. */
static unsigned Show(SmHandle* h, const char* who, const char* item) {
  DataBuffer out;
  snprintf(h->item_name, sizeof h->item_name, "%s", item);
  ov_sm_tcp_getdata(h, &out);
  if (h->status == SM_OK) {
    printf("%s got %s: %.*s\n", who, item, (int)out.length,
           (const char*)out.bytes);
    ov_sm_MemFree(out.bytes);
  } else {
    printf("%s got no %s (status %u)\n", who, item, h->status);
  }
  return h->status;
}

/* Runs this program again with --reader and answers its exit code. */
static int RunReader(void) {
#if defined(_WIN32)
  char self[MAX_PATH];
  char line[MAX_PATH + 16];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  DWORD code = 1;
  DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
  if (n == 0 || n >= sizeof self) return 1;
  snprintf(line, sizeof line, "\"%s\" --reader", self);
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(self, line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return (int)code;
#else
  char self[4096];
  char flag[] = "--reader";
  char* argv[3];
  pid_t pid;
  int status = 0;
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  argv[0] = self;
  argv[1] = flag;
  argv[2] = NULL;
  if (posix_spawn(&pid, self, NULL, NULL, argv, environ) != 0) return 1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
#endif
}

int main(int argc, char** argv) {
  bool reader = argc > 1 && strcmp(argv[1], "--reader") == 0;
  bool failed = false;
  SmHandle h;
  memset(&h, 0, sizeof h); /* a record must be zeroed before first use */
  ov_sm_tcp_create(&h, kHost, kService);
  if (reader) {
    failed = Show(&h, "reader", "greeting") != SM_OK ||
             Put(&h, "reply", "hello back") != SM_OK;
  } else {
    failed = Put(&h, "greeting", "hello from the writer") != SM_OK ||
             RunReader() != 0 || Show(&h, "writer", "reply") != SM_OK;
  }
  /* The last binding to let go removes the session and its items. */
  ov_sm_tcp_delete(&h);
  return failed ? 1 : 0;
}
