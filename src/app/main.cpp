// The process entry: everything happens in run().
#include "app/startup.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
    int code = varn::run();
    std::fflush(nullptr);
    // The windows, web processes and worker threads end with the process;
    // tearing them down one by one could wait on work that no longer matters.
    // What must not outlive it, the commands' process trees, run() has ended.
    _exit(code);
}
