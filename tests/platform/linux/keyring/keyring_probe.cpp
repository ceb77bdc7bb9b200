// Runs one mode of the WMS credential against the session's Secret Service
// and prints the outcome; the keyring tests start it with an environment of
// their choosing (for example a session bus that does not exist).
//   wms_keyring_probe read ACCOUNT | write ACCOUNT SECRET | delete ACCOUNT
// Prints "ok <value>" or "error <text>".
#include "platform/linux/keyring/secret_credential_store.hpp"
#include "wms/credential.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string account = argv[2];
    auto store = varn::platform::keyring::make_secret_credential_store();
    varn::Result<std::string> got;
    if (mode == "read") {
        got = varn::wms::wms_credential(*store, account, std::nullopt, false);
    } else if (mode == "write" && argc == 4) {
        got = varn::wms::wms_credential(*store, account, std::string(argv[3]), false);
    } else if (mode == "delete") {
        got = varn::wms::wms_credential(*store, account, std::nullopt, true);
    } else {
        return 2;
    }
    if (got)
        std::printf("ok %s", got->c_str());
    else
        std::printf("error %s", got.error().c_str());
    return 0;
}
