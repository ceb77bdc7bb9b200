// Prints the page-injection script exactly as the program assembles it, for
// the page-script tests that inject it into Chromium. Argument: "main" or
// "zorlet".
#include "app/page_scripts.hpp"

#include <cstdio>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 2 || (std::string_view(argv[1]) != "main" && std::string_view(argv[1]) != "zorlet")) {
        std::fputs("usage: print_bridge_script main|zorlet\n", stderr);
        return 2;
    }
    std::string script = varn::build_bridge_script(std::string_view(argv[1]) == "zorlet");
    return std::fwrite(script.data(), 1, script.size(), stdout) == script.size() ? 0 : 1;
}
