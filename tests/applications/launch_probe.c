/* A program for the launch tests: records how it was started into
 * "launched.txt" in its working directory, then exits. */
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argv;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return 1;
    struct stat in, null_dev;
    int stdin_null = fstat(0, &in) == 0 && stat("/dev/null", &null_dev) == 0 && in.st_rdev == null_dev.st_rdev;
    FILE* f = fopen("launched.txt.part", "w");
    if (!f) return 1;
    fprintf(f, "argc=%d\ncwd=%s\nstdin_null=%d\nsid=%d\n", argc, cwd, stdin_null, (int)getsid(0));
    fclose(f);
    rename("launched.txt.part", "launched.txt");
    return 0;
}
