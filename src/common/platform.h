// SPDX-License-Identifier: MIT
// The platform seam: every system service the library relies on, and nothing
// more. Exactly one implementation is compiled into each target:
// src/platform/win32 wraps the real Win32 services, src/platform/posix is our
// own. The portable modules include this header and nothing under platform/.
//
// Errors, in one style. A service that can fail answers `bool` (true: it
// did its work) when the caller only needs to know whether it worked, and
// one code of one space, the Win32 one (kError* below, 0 for success), when
// the caller tells failures apart: as its answer (the registry) or, beside a
// null handle, in an `error` out-parameter (the named objects). A service
// whose answer has more meanings than success and failure answers an enum
// (ConditionalWrite, SessionHolders) or a wait result, and says which of
// them is the failure. The POSIX layer maps errno into the code space in
// one place. No exception leaves a service.
//
// The portable modules reach every service through one replaceable table
// (Services, at the end of this header): a test can wrap it to fail the
// Nth call of a kind, deterministically.
//
// Both implementations keep to the contract written here, and
// common/platform_test.cc holds them to it on both targets. Unless a
// service says otherwise:
//  - it is safe to call from any thread;
//  - every pointer argument must be non-null, and every text argument is
//    NUL-terminated; the services that accept a null pointer say what it
//    means;
//  - an out-parameter is written only as the service says, and on failure
//    is left as stated there (nothing is promised beyond that);
//  - a returned text that the caller must release says so (Free); any other
//    returned text stays valid, unchanged, until the process ends or
//    the library is unloaded.
#ifndef ZARIDERE_COMMON_PLATFORM_H_
#define ZARIDERE_COMMON_PLATFORM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/function_ref.h"

namespace zaridere::platform {

// Error codes the core looks at.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorTooManyPosts = 298;

// Wait results.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Registry value types.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;

// ---------------------------------------------------------------------------
// Heap. The library's own heap: what Alloc hands out is released with Free
// and with nothing else (ov_sm_MemFree forwards to Free).

// Zero-filled block of `size` bytes (size 0 gives a valid 1-byte block), or
// null when memory is exhausted.
void* Alloc(size_t size);
// Releases a block from Alloc. Null does nothing.
void Free(void* block);

// ---------------------------------------------------------------------------
// Profile files: INI-style text files of sections and key=value lines, read
// and written as the Windows profile services do it. Section and key names
// compare without regard to ASCII case; names and values are trimmed of
// blanks (Ctrl-Z counts as one) on read, and so are the names asked for;
// the first matching section and key win. Values come back byte for byte as
// written (one outer pair of quotes aside). Every write rewrites the whole
// file in the services' own form (CR LF line ends, "key=value", no blank
// lines); a file with a UTF-8 or UTF-16 byte-order mark keeps its encoding,
// its text converted to and from the 8-bit text callers use. A null section
// or key reads as a missing one on both targets (the Win32 service itself
// would list names instead).
//
// Safe across threads and processes. On POSIX every write is atomic (a
// reader sees the old file or the new one, whole), no concurrent update is
// lost, and a write waits at most a few seconds for another writer of the
// same file (atomic_file.h): behind a writer that stopped, it fails. Reads
// never wait. On Win32 see ProfileRewritesInPlace.
//
// POSIX: no file at a profile path makes a call wait. A FIFO, socket,
// device or symbolic link there reads as an unreadable file (every key
// missing) and makes every write fail, at once. So does a damaged file: a
// session file (".svc") over 3 GiB, any other profile file over 16 MiB, or
// one of a megabyte or more with holes in it; a write that would pass its
// bound fails and changes nothing.

// The decimal value of the key, parsed with base prefixes, wrapping mod 2^32;
// `def` when the file, section or key is missing.
uint32_t GetProfileInt(const char* section, const char* key, int32_t def,
                       const char* file);

// Copies the key's value (or `def`, trailing blanks and one outer pair of
// quotes removed, when the key is missing) into buf, cut to size - 1 bytes,
// and a terminator. Answers the number of bytes copied. size 0 or a null
// buf leaves buf untouched and answers 0.
uint32_t GetProfileString(const char* section, const char* key, const char* def,
                          char* buf, uint32_t size, const char* file);

// Reads several keys of one section from one snapshot of the file, so that
// values written together by WriteProfileStrings are seen together (on Win32
// only while the caller holds its own lock, see ProfileRewritesInPlace).
// values[i] receives the whole value, however long, as a new Alloc'd text
// (release with Free), or null when the key is missing or keys[i] is null;
// lengths (may be null) receives each value's length. Answers false, with
// every values[i] null, when memory is exhausted. A missing file reads as
// every key missing (true).
bool GetProfileStrings(const char* section, const char* const* keys,
                       size_t count, char** values, uint32_t* lengths,
                       const char* file);

// The names of the keys of the first section of that name, in file order,
// each followed by a NUL and the list by one more, as a new Alloc'd text
// (release with Free). A missing file or section gives the empty list (one
// NUL). Null for a null section or when memory is exhausted.
char* GetProfileKeys(const char* section, const char* file);

// One section and key for GetProfileValues.
namespace os::types {
struct ProfileKey {
  const char* section;
  const char* key;
};
}  // namespace os::types
using os::types::ProfileKey;

// As GetProfileStrings, for keys that may lie in different sections: every
// value comes from one snapshot of the file (on Win32 only while the caller
// holds its own lock, see ProfileRewritesInPlace). A null section or key
// stands for a missing key. On POSIX a file that is there but cannot be
// read (no descriptor left, say) answers false too, never "every key
// missing". On failure *error (may be null) receives the reason:
// kErrorFileTooLarge for a damaged file (POSIX: as said above; Win32: one
// over the bound of the DLL's own reads), kErrorNotEnoughMemory, or the
// code of the failed step; after a success it is unspecified.
bool GetProfileValues(const ProfileKey* keys, size_t count, char** values,
                      uint32_t* lengths, const char* file,
                      uint32_t* error = nullptr);

// Creates the file, section and key as needed or replaces the key's value;
// a null value deletes the key, a null key deletes the section. Every other
// key of the file stays. A value that is already stored writes nothing.
// Answers false when nothing was written: a missing directory, a null
// section, a write that could not get the writer lock in time (POSIX), or
// (POSIX) a name or value that would break the line structure (CR or LF
// anywhere, ']' in the section, '=' in the key, a key that starts with '['
// or ';').
bool WriteProfileString(const char* section, const char* key, const char* value,
                        const char* file);

// True when a profile write rewrites the file in place, so that a reader in
// another process can see it half-written (Win32). Callers then serialize
// every access to a shared profile file with a cross-process lock. False
// on POSIX, where writes replace the file atomically.
bool ProfileRewritesInPlace();

// Open and close one view of the profile files on the calling thread, for
// the reads of one call of the library. Reads inside a view may take what
// changed from one look, made at the view's first read: a change another
// process finished before the view began is always seen, one that
// finishes during it may not be. Writes and their expectations always look
// afresh. Views nest; the outermost one counts. No-ops on Win32.
void BeginFilesView();
void EndFilesView();

// Creates an empty file of that name unless an entry of that name exists.
// True only when this call created it.
bool CreateFileExclusive(const char* path);

// A claim of a new file: the file CreateFileExclusive would make, together
// with what it takes to remove that file again, so that a caller whose next
// steps fail (no descriptor or memory left) can still take back what it
// made. POSIX: the claim holds a descriptor of the file's folder
// (close-on-exec), opened before the file is made, and the file's name.
namespace os::types {
struct FileClaimObject;  // opaque, defined by the platform's code
}  // namespace os::types
using os::types::FileClaimObject;
using FileClaim = FileClaimObject*;

// Creates an empty file of that name unless an entry of that name exists,
// as CreateFileExclusive does. The claim when this call created it, else
// null (nothing was created then).
FileClaim ClaimFile(const char* path);
// Ends the claim; the file stays. Null does nothing.
void KeepClaimedFile(FileClaim claim);
// Ends the claim and removes the entry at the claimed name, through what
// the claim holds: it opens nothing and allocates nothing, so it works
// when nothing else can be had. True when an entry was removed. Null
// answers false.
bool RemoveClaimedFile(FileClaim claim);

// One key and value for WriteProfileStrings.
namespace os::types {
struct ProfileEntry {
  const char* key;
  const char* value;
};
}  // namespace os::types
using os::types::ProfileEntry;

// Writes several keys of one section, in order, as one update: on POSIX all
// of them land in one atomic rewrite or none do. On Win32 they are written
// one by one; callers that need them seen together hold a lock of their own.
// Answers true when every entry was written; false as WriteProfileString,
// and on POSIX for the whole batch when one entry is refused.
bool WriteProfileStrings(const char* section, const ProfileEntry* entries,
                         size_t count, const char* file);

// A value that WriteProfileStringsIf expects to find: the key's value as
// GetProfileValues reads it, or null for a key that must be missing.
namespace os::types {
struct ProfileExpectation {
  const char* section;
  const char* key;
  const char* value;
};
}  // namespace os::types
using os::types::ProfileExpectation;

enum class ConditionalWrite {
  kWritten,  // every expectation held and the entries were written
  kChanged,  // the file is missing or an expectation failed: nothing written
  kFailed,   // as WriteProfileStrings failing
};

// As WriteProfileStrings, but only into a file that exists and in which
// every expectation holds: a compare-and-write for values that several
// writers update. On POSIX the check and the write are one update, so no
// other write of the file comes between them; on Win32 only the caller's
// own lock keeps them together (see ProfileRewritesInPlace). A missing
// file is never created.
ConditionalWrite WriteProfileStringsIf(const ProfileExpectation* expected,
                                       size_t expected_count,
                                       const char* section,
                                       const ProfileEntry* entries,
                                       size_t count, const char* file);

// ---------------------------------------------------------------------------
// Named semaphores and the named mutex. Names are byte strings; an object
// lives while any handle of it, in any process, is open (also when a process
// dies). Handles are not shared by fork: a child owns none of its parent's.
// Semaphores and mutexes share one name space: opening a name that exists as
// the other kind fails with kErrorInvalidHandle.
//
// A null or empty name makes an unnamed object that only its handle knows.
// A name of more than kLongestSyncName characters is refused with
// kErrorFilenameTooLong. Win32 counts the characters after the ANSI code
// page's conversion (Wine takes one more for a mutex). POSIX has no code page:
// it counts a byte from 0x81 up together with the byte after it as one
// character, as the double-byte code pages do, so it takes every name that
// Windows takes in a single-byte or double-byte code page, whatever its length
// in bytes. Win32 gives "\" a meaning (kErrorPathNotFound for "a\b"); on POSIX
// it is an ordinary byte.
inline constexpr size_t kLongestSyncName = 259;

namespace os::types {
struct SyncObject;  // opaque, defined by the platform's code
}  // namespace os::types
using os::types::SyncObject;
using SyncHandle = SyncObject*;

// Creates the semaphore `name` with the given counts, or opens it when it
// exists, in which case the counts are ignored and *error is
// kErrorAlreadyExists (183); a new object leaves *error 0. Answers null on
// failure with the reason in *error (kErrorFilenameTooLong for a name that
// is too long, kErrorInvalidParameter for bad counts: initial below 0 or
// above maximum, maximum below 1). `error` must not be null.
// Creating with initial 0 and maximum 1 makes the creator the holder from the
// moment the object exists: no other handle gets in before the creator
// releases it (on POSIX the release must then come through this handle).
// POSIX: the maximum is at most 32; above that kErrorInvalidParameter.
SyncHandle CreateSemaphore(const char* name, int32_t initial, int32_t maximum,
                           uint32_t* error);

// Waits at most `ms` milliseconds (kInfinite: no limit) for one count.
// Answers kWaitObject0, kWaitTimeout or kWaitFailed (also for a null
// handle); for a mutex also kWaitAbandoned (the caller now owns it; the
// previous owner ended without releasing it).
uint32_t Wait(SyncHandle handle, uint32_t ms);

// Gives back `count` counts; a count of 0 changes nothing and succeeds.
// Answers false, with the reason in *error (may be null; what it holds
// after a success is unspecified), when that would pass the maximum or (POSIX)
// when this handle holds fewer counts (kErrorTooManyPosts), or for a null
// handle or one of a mutex (kErrorInvalidHandle); the count is unchanged then.
bool ReleaseSemaphore(SyncHandle handle, int32_t count, uint32_t* error);

// Creates or opens the named mutex, not owned. *error as for
// CreateSemaphore; `error` must not be null. Null on failure. POSIX:
// ownership is per thread and per handle, so two handles of one mutex
// exclude each other even on one thread; never wait on a second handle of a
// mutex the thread owns.
SyncHandle CreateMutex(const char* name, uint32_t* error);

// Gives up ownership; false when the calling thread does not own it, and
// for a null handle.
bool ReleaseMutex(SyncHandle handle);

// Closes a semaphore or mutex handle. Null does nothing.
void CloseSync(SyncHandle handle);

// ---------------------------------------------------------------------------
// Session holders: evidence, kept beside the session files, of which
// sessions still have a live holder, so that a clean-up never takes away a
// session that someone holds, whatever happened to the named locks.
//
// POSIX: the session folder holds "holders.lck" (0600, never renamed or
// removed by the library), whose content names its epoch, a number drawn
// when the file was made. Every process holding a session holds a read lock
// on the byte at the session's id, through one open description per
// process; its death releases them. Win32: one named kernel object per
// session folder and id, kept open by every holding process.

namespace os::types {
struct SessionHoldObject;  // opaque, defined by the platform's code
}  // namespace os::types
using os::types::SessionHoldObject;
using SessionHold = SessionHoldObject*;

// Takes the calling process's hold on session `id` (above 0) of the session
// folder `directory`. Holds of one id in one process are counted and share
// one lock. *epoch (may be null) receives the epoch of the record the hold
// is in, which a new session writes down so that a later probe can tell
// whether the record is still the one its holders use; 0 when something
// that is not a record stands in its place, so that no probe trusts it,
// the hold then holding nothing. Null on failure (the record could not be
// used, or it is missing and cannot be made). Not inherited by fork: a
// child holds none of its parent's sessions, and releasing a copy it
// inherited changes nothing.
SessionHold HoldSession(const char* directory, int32_t id, uint64_t* epoch);

// Gives the hold back; the lock goes with the process's last hold of that
// id. Null does nothing.
void ReleaseSessionHold(SessionHold hold);

enum class SessionHolders {
  kLive,     // some process holds the session
  kNone,     // no process holds it
  kUnknown,  // no evidence either way: treat as held
};

// Whether any process (this one included) holds session `id` of
// `directory`. `epoch` is the one the session's file recorded when it was
// made; 0 (nothing recorded), an unreadable or missing record, or a record
// of another epoch (it was removed and made again, so holders of the old
// one are out of sight) answer kUnknown, never kNone.
SessionHolders ProbeSessionHolders(const char* directory, int32_t id,
                                   uint64_t epoch);

// The epoch of `directory`'s holders' record as it stands now, for a
// session that recorded none: a probe with it asks the record as it is,
// which shows every holder that took its hold in this very record. POSIX:
// the record's own epoch; 0 when it is missing or is not a whole record of
// ours. Win32: the fixed epoch while the folder is there (the objects
// cannot be removed from under their holders), else 0. Creates nothing.
uint64_t CurrentHoldersEpoch(const char* directory);

// ---------------------------------------------------------------------------
// Registry: a lasting per-user store of keys holding typed values. Key paths
// use "\" between levels and are relative to the user's root; key and value
// names compare without regard to ASCII case. A null value name names the
// key's default value, as the empty name does.

namespace os::types {
struct RegistryKeyObject;  // opaque, defined by the platform's code
}  // namespace os::types
using os::types::RegistryKeyObject;
using RegistryKey = RegistryKeyObject*;

// Opens the key for reading and writing, creating it and every missing
// parent. Answers 0 with *key set, or an error code with *key null. A null
// path or a null `key` answers kErrorInvalidParameter (and writes nothing
// through a null `key`).
uint32_t RegistryCreateKey(const char* path, RegistryKey* key);

// As RegistryCreateKey, but only opens a key that is there: a missing key
// (or parent) answers kErrorFileNotFound, and nothing is created or
// written, on POSIX not even the store's folder.
uint32_t RegistryOpenKey(const char* path, RegistryKey* key);

// Reads the value. `type` may be null. `data` may be null to ask for the
// type and size only; `size` (capacity in, byte count out) may be null only
// when `data` is (else kErrorInvalidParameter).
//  - 0: *type, the bytes in data and their count in *size.
//  - kErrorFileNotFound: no such value; nothing is written.
//  - kErrorMoreData: it does not fit; data is untouched, *size receives the
//    byte count needed and *type the type.
//  - kErrorInvalidHandle for a null key; other codes for other failures,
//    with nothing written.
uint32_t RegistryQueryValue(RegistryKey key, const char* name, uint32_t* type,
                            uint8_t* data, uint32_t* size);

// Creates or replaces the value with exactly these bytes. `data` may be null
// only with size 0. Answers 0 or an error code (kErrorInvalidHandle for a
// null key, kErrorInvalidParameter for null data of a non-zero size).
uint32_t RegistrySetValue(RegistryKey key, const char* name, uint32_t type,
                          const uint8_t* data, uint32_t size);

// Closes the key. Null does nothing.
void RegistryCloseKey(RegistryKey key);

// Where the registry lives, for people: a path or a description. POSIX
// works it out afresh at every call (it follows XDG_CONFIG_HOME); every text
// answered stays valid until the process ends or the library is unloaded.
const char* RegistryLocation();

// ---------------------------------------------------------------------------
// System information and folders.

// The system version: platform id and major version, from the extended
// record when `extended` is true, else from the basic one. False when the
// query fails (the outputs are then unspecified). POSIX answers platform id
// 0 (not the NT family).
bool QueryOsVersion(bool extended, uint32_t* platform_id, uint32_t* major);

// The folder that takes the Windows directory's place: copies it into buf
// (at most size - 1 bytes and a terminator) and answers its length. Answers
// 0 when it fails or does not fit, leaving buf "" (when size > 0); buf may
// be null only with size 0. On POSIX it is created 0700 when missing and
// refused (0) when it is a symbolic link or belongs to another user.
uint32_t WindowsDirectory(char* buf, uint32_t size);
// As WindowsDirectory, but only asks: nothing is created or changed. On
// POSIX a folder that is there must pass the same checks; a missing one is
// still named. Under Windows the two are the same.
uint32_t WindowsDirectoryPath(char* buf, uint32_t size);

// The roaming application-data folder into buf of `size` bytes; only
// looked up, so a missing folder is named and nothing is created. False when
// the lookup fails or the path does not fit (buf then holds "" when size > 0);
// buf may be null only with size 0. POSIX has no such folder and always answers
// false.
bool AppDataFolder(char* buf, uint32_t size);

// The separator the session paths are built with: '\' on Win32, '/' on POSIX.
char PathSeparator();

// The most bytes one file name (a path component) may hold, or 0 when the
// platform sets no limit of its own in bytes: POSIX 255; Win32 0 (its limits
// are in characters, on the component and the whole path, and the file
// services answer them as errors).
size_t LongestFileName();

// Folds the letter case of a name the way the platform's file names ignore
// it, in place and without changing its length, so that two names which
// reach one file are equal afterwards. Win32: lower case, converted
// through the process's ANSI code page as the file services convert names
// (CharLowerBuffA); in an ASCII name only the letters change, and a name of
// more than 4 * kLongestSyncName bytes, which no object could carry, stays
// as it is. POSIX: nothing changes, because file names there are
// case-sensitive. Null does nothing.
void FoldNameCase(char* name);

// How many bytes the character at the start of text[0, n) takes when the
// process's ANSI code page carries it, that is, converts it to Unicode and
// back to the same bytes; 0 when no such character starts there. In a
// double-byte code page that is 0 for a lead byte at the end, a lead byte
// whose next byte is no trail byte of it, a byte or pair the code page leaves
// undefined, and a pair that comes back as another pair. Win32: as the
// system converts (MultiByteToWideChar with MB_ERR_INVALID_CHARS, then
// WideCharToMultiByte), 1 for every byte below 0x80. POSIX: 1, as every
// byte stands for one character there (Windows-1252, as the profile model
// converts). n 0 answers 0.
size_t CarriedCharLength(const char* text, size_t n);

// Shows the message (code page 949 text) without waiting on POSIX (a line on
// standard error) and modally on Win32. The answer is not returned. Null
// texts show as empty. `detail` (null: none), text in the system's own
// bytes such as a path and a reason, follows the text on the POSIX line
// after a blank, unconverted; the Win32 box shows the text alone.
void ShowMessage(const char* text, const char* caption, uint32_t style,
                 const char* detail);

// The system's text for an error code, as a new Alloc'd text (release with
// Free), or null when there is none or memory is exhausted.
char* SystemErrorText(uint32_t code);

// The system's own text and symbolic name of one of its error codes as its
// calls report them (POSIX: an errno value; Win32: a GetLastError code),
// for people: "Permission denied" and "EACCES"; "Access is denied" and
// "ERROR_ACCESS_DENIED". Without a text or a name of its own a code gets
// "error N" for it. Both are cut to fit and terminated (sizes above 0);
// nothing is allocated.
void DescribeSystemCode(uint32_t code, char* text, size_t text_size, char* name,
                        size_t name_size);

// Writes the line, and a line feed, where a developer looks for the
// library's diagnostics: standard error, and on Win32 the debugger's
// output (OutputDebugStringA) too. Line breaks in it become blanks.
void WriteDiagnosticLine(const char* line);

// The calling process's id.
uint32_t ProcessId();

// True when the calling process is not the one the library was loaded
// into (a child made by fork()); such a process owns no links.
bool IsForkedChild();

// The default path of the log file; the text stays valid until the process
// ends.
const char* DefaultLogFile();
// The same path, only named: nothing is created (POSIX: DefaultLogFile
// makes the log's folder on the way).
const char* DefaultLogFilePath();

// ---------------------------------------------------------------------------
// Files and clock.
//
// POSIX: a path below the base folder (WindowsDirectory) is reached through
// the descriptor of the base as it was checked, beneath it and through no
// symbolic link, so a folder above the base that is renamed or swapped
// later leads nowhere else; while the base at its name fails its check and
// none was checked before, every path below it fails.

// Removes a file. False (with nothing removed) on failure, a missing file
// included.
bool RemoveFile(const char* path);
// True when any file-system entry of that name exists.
bool PathExists(const char* path);
// The names of the regular files in `folder` whose names end in `suffix`
// (case as written), each followed by a NUL and the list by one more, as a
// new Alloc'd text (release with Free). A missing folder gives the empty
// list (one NUL). Null when the folder cannot be read or memory is
// exhausted.
char* ListFiles(const char* folder, const char* suffix);
// Calls `may_remove` with the name of each empty regular file in `folder`
// whose name ends in `suffix`, and removes the file when it answers true,
// but only while the name still leads to the file that was judged, still
// empty: a file removed and made again, or written, meanwhile stays. The
// file is held open while it is judged (so that no other file can take its
// identity); one that cannot be opened is left alone, as is everything in
// a folder that cannot be read.
namespace os::types {
using EmptyFileCheck = zaridere::FunctionRef<bool(const char* name)>;
}  // namespace os::types
using os::types::EmptyFileCheck;
void RemoveEmptyFiles(const char* folder, const char* suffix,
                      EmptyFileCheck may_remove);
// Creates one directory level (POSIX: mode 0700). False on failure: the
// entry exists already, or its parent is missing.
bool MakeDirectory(const char* path);
// Opens the file for appending (creating it, POSIX: 0600), writes the
// text's bytes at its end, unchanged on both targets, and closes it. False
// when the file cannot be opened or is no disk file: a device, a pipe, a
// FIFO or a socket is refused without waiting (POSIX: a symbolic link too).
bool AppendText(const char* path, const char* text);

// Seconds since 1970-01-01 UTC.
int64_t Now();
// Local calendar fields of `t`: years since 1900, month 0-11, day, hour,
// minute, second. False on failure, with *out unspecified.
namespace os::types {
struct CalendarTime {
  int year, month, day, hour, minute, second;
};
}  // namespace os::types
using os::types::CalendarTime;
bool LocalCalendar(int64_t t, CalendarTime* out);

// ---------------------------------------------------------------------------
// The table. Each service above forwards, in one indirect call, to the
// Services in use; their defaults are the platform's own implementation
// (platform::os::, in src/platform/<target>). A test installs a
// ServicesWrapper subclass that changes the calls it cares about and passes
// the rest on. The platform's code calls its own os:: services directly, so
// a wrapper sees exactly what the portable modules ask for. The seam's
// types live in os::types, where no service is declared, so that an
// unqualified call finds one service only: the forwarder from the portable
// modules, the os:: one inside the platform.

// Every service: its result, name, parameters and arguments. The table, the
// wrapper and the forwarders are made from this one list, so none of them
// can drift from another.
#define ZARIDERE_PLATFORM_SERVICES(X)                                        \
  X(void*, Alloc, (size_t size), (size))                                     \
  X(void, Free, (void* block), (block))                                      \
  X(uint32_t, GetProfileInt,                                                 \
    (const char* section, const char* key, int32_t def, const char* file),   \
    (section, key, def, file))                                               \
  X(uint32_t, GetProfileString,                                              \
    (const char* section, const char* key, const char* def, char* buf,       \
     uint32_t size, const char* file),                                       \
    (section, key, def, buf, size, file))                                    \
  X(bool, GetProfileStrings,                                                 \
    (const char* section, const char* const* keys, size_t count,             \
     char** values, uint32_t* lengths, const char* file),                    \
    (section, keys, count, values, lengths, file))                           \
  X(char*, GetProfileKeys, (const char* section, const char* file),          \
    (section, file))                                                         \
  X(bool, GetProfileValues,                                                  \
    (const ProfileKey* keys, size_t count, char** values, uint32_t* lengths, \
     const char* file, uint32_t* error),                                     \
    (keys, count, values, lengths, file, error))                             \
  X(bool, WriteProfileString,                                                \
    (const char* section, const char* key, const char* value,                \
     const char* file),                                                      \
    (section, key, value, file))                                             \
  X(bool, ProfileRewritesInPlace, (), ())                                    \
  X(void, BeginFilesView, (), ())                                            \
  X(void, EndFilesView, (), ())                                              \
  X(bool, CreateFileExclusive, (const char* path), (path))                   \
  X(FileClaim, ClaimFile, (const char* path), (path))                        \
  X(void, KeepClaimedFile, (FileClaim claim), (claim))                       \
  X(bool, RemoveClaimedFile, (FileClaim claim), (claim))                     \
  X(bool, WriteProfileStrings,                                               \
    (const char* section, const ProfileEntry* entries, size_t count,         \
     const char* file),                                                      \
    (section, entries, count, file))                                         \
  X(ConditionalWrite, WriteProfileStringsIf,                                 \
    (const ProfileExpectation* expected, size_t expected_count,              \
     const char* section, const ProfileEntry* entries, size_t count,         \
     const char* file),                                                      \
    (expected, expected_count, section, entries, count, file))               \
  X(SyncHandle, CreateSemaphore,                                             \
    (const char* name, int32_t initial, int32_t maximum, uint32_t* error),   \
    (name, initial, maximum, error))                                         \
  X(uint32_t, Wait, (SyncHandle handle, uint32_t ms), (handle, ms))          \
  X(bool, ReleaseSemaphore,                                                  \
    (SyncHandle handle, int32_t count, uint32_t * error),                    \
    (handle, count, error))                                                  \
  X(SyncHandle, CreateMutex, (const char* name, uint32_t* error),            \
    (name, error))                                                           \
  X(bool, ReleaseMutex, (SyncHandle handle), (handle))                       \
  X(void, CloseSync, (SyncHandle handle), (handle))                          \
  X(SessionHold, HoldSession,                                                \
    (const char* directory, int32_t id, uint64_t* epoch),                    \
    (directory, id, epoch))                                                  \
  X(void, ReleaseSessionHold, (SessionHold hold), (hold))                    \
  X(SessionHolders, ProbeSessionHolders,                                     \
    (const char* directory, int32_t id, uint64_t epoch),                     \
    (directory, id, epoch))                                                  \
  X(uint64_t, CurrentHoldersEpoch, (const char* directory), (directory))     \
  X(uint32_t, RegistryCreateKey, (const char* path, RegistryKey* key),       \
    (path, key))                                                             \
  X(uint32_t, RegistryOpenKey, (const char* path, RegistryKey* key),         \
    (path, key))                                                             \
  X(uint32_t, RegistryQueryValue,                                            \
    (RegistryKey key, const char* name, uint32_t* type, uint8_t* data,       \
     uint32_t* size),                                                        \
    (key, name, type, data, size))                                           \
  X(uint32_t, RegistrySetValue,                                              \
    (RegistryKey key, const char* name, uint32_t type, const uint8_t* data,  \
     uint32_t size),                                                         \
    (key, name, type, data, size))                                           \
  X(void, RegistryCloseKey, (RegistryKey key), (key))                        \
  X(const char*, RegistryLocation, (), ())                                   \
  X(bool, QueryOsVersion,                                                    \
    (bool extended, uint32_t* platform_id, uint32_t* major),                 \
    (extended, platform_id, major))                                          \
  X(uint32_t, WindowsDirectory, (char* buf, uint32_t size), (buf, size))     \
  X(uint32_t, WindowsDirectoryPath, (char* buf, uint32_t size), (buf, size)) \
  X(bool, AppDataFolder, (char* buf, uint32_t size), (buf, size))            \
  X(char, PathSeparator, (), ())                                             \
  X(size_t, LongestFileName, (), ())                                         \
  X(void, FoldNameCase, (char* name), (name))                                \
  X(size_t, CarriedCharLength, (const char* text, size_t n), (text, n))      \
  X(void, ShowMessage,                                                       \
    (const char* text, const char* caption, uint32_t style,                  \
     const char* detail),                                                    \
    (text, caption, style, detail))                                          \
  X(char*, SystemErrorText, (uint32_t code), (code))                         \
  X(void, DescribeSystemCode,                                                \
    (uint32_t code, char* text, size_t text_size, char* name,                \
     size_t name_size),                                                      \
    (code, text, text_size, name, name_size))                                \
  X(void, WriteDiagnosticLine, (const char* line), (line))                   \
  X(uint32_t, ProcessId, (), ())                                             \
  X(bool, IsForkedChild, (), ())                                             \
  X(const char*, DefaultLogFile, (), ())                                     \
  X(const char*, DefaultLogFilePath, (), ())                                 \
  X(bool, RemoveFile, (const char* path), (path))                            \
  X(bool, PathExists, (const char* path), (path))                            \
  X(char*, ListFiles, (const char* folder, const char* suffix),              \
    (folder, suffix))                                                        \
  X(void, RemoveEmptyFiles,                                                  \
    (const char* folder, const char* suffix, EmptyFileCheck may_remove),     \
    (folder, suffix, may_remove))                                            \
  X(bool, MakeDirectory, (const char* path), (path))                         \
  X(bool, AppendText, (const char* path, const char* text), (path, text))    \
  X(int64_t, Now, (), ())                                                    \
  X(bool, LocalCalendar, (int64_t t, CalendarTime * out), (t, out))

// The platform's own implementation of every service, defined in
// src/platform/<target>. Only the table and the platform's code call these.
namespace os {
#define ZARIDERE_DECLARE_SERVICE(result, name, params, args) result name params;
ZARIDERE_PLATFORM_SERVICES(ZARIDERE_DECLARE_SERVICE)
#undef ZARIDERE_DECLARE_SERVICE
}  // namespace os

// The table: every service as a virtual call, the platform's own by
// default.
class Services {
 public:
#define ZARIDERE_DECLARE_SERVICE(result, name, params, args) \
  virtual result name params;
  ZARIDERE_PLATFORM_SERVICES(ZARIDERE_DECLARE_SERVICE)
#undef ZARIDERE_DECLARE_SERVICE

 protected:
  ~Services() = default;
};

// Passes every call on to the services it wraps; a test's wrapper overrides
// what it changes.
class ServicesWrapper : public Services {
 public:
  explicit ServicesWrapper(Services* target) : target_(target) {}
#define ZARIDERE_FORWARD_SERVICE(result, name, params, args) \
  result name params override { return target_->name args; }
  ZARIDERE_PLATFORM_SERVICES(ZARIDERE_FORWARD_SERVICE)
#undef ZARIDERE_FORWARD_SERVICE

  Services* target() const { return target_; }

 protected:
  ~ServicesWrapper() = default;

 private:
  Services* target_;
};

// The services in use; never null.
extern std::atomic<Services*> g_services;
inline Services& CurrentServices() {
  return *g_services.load(std::memory_order_acquire);
}

// Puts `services` in use (null: the platform's own) and answers the ones
// that were. For tests: the caller keeps them alive while they are in use,
// and changes them only while no other thread is inside a call.
Services* InstallServices(Services* services);

#define ZARIDERE_FORWARD_SERVICE(result, name, params, args) \
  inline result name params { return CurrentServices().name args; }
ZARIDERE_PLATFORM_SERVICES(ZARIDERE_FORWARD_SERVICE)
#undef ZARIDERE_FORWARD_SERVICE

}  // namespace zaridere::platform

#endif  // ZARIDERE_COMMON_PLATFORM_H_
