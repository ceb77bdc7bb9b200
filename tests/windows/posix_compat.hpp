#pragma once
// Included first in every test program of the Windows build: the POSIX calls
// the portable tests use for their scratch folders, which mingw's runtime
// lacks.
#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Replaces the trailing "XXXXXX" with a unique name and creates the folder.
inline char* mkdtemp(char* pattern) {
    const std::size_t n = std::strlen(pattern);
    if (n < 6 || std::strcmp(pattern + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    char* const tail = pattern + n - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::memcpy(tail, "XXXXXX", 6);
        if (::_mktemp_s(pattern, n + 1) != 0) return nullptr;
        if (::_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
// The C runtime's environment, which getenv reads (and the system's, which
// child processes get).
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return ::_putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }
#endif
