// Load and unload of the library, called by the platform's load entry
// (DllMain on Windows, the shared object's constructor and destructor on
// POSIX).
#ifndef ZARIDERE_API_LIBRARY_H_
#define ZARIDERE_API_LIBRARY_H_

namespace zaridere {

// Creates ListLock. Safe to call once per load.
void LibraryAttach();
// Disconnects every listed session, frees the list and closes ListLock.
void LibraryDetach();

}  // namespace zaridere

#endif  // ZARIDERE_API_LIBRARY_H_
