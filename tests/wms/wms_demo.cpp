// Walks the whole link once against whatever listens on 127.0.0.1:17254 (for
// the demo: tests/fakes/fake_wms.py --port 17254), with the credential in the
// session's keyring, printing each answer:
//   wms_demo [CODE [NUMBER...]]      defaults: 12345678, A1 B2
#include "app/wirings/wms.hpp"
#include "wms/connection.hpp"
#include "wms/query.hpp"

#include <cstdio>
#include <string>

namespace {

void show(const char* step, const varn::Result<varn::json::Value>& got) {
    if (got)
        std::printf("%s: %s\n", step, varn::json::dump(*got).c_str());
    else
        std::printf("%s failed: %s\n", step, got.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace varn::wms;
    const std::string owner = "demo-account";
    const std::string code = argc > 1 ? argv[1] : "12345678";
    varn::json::Value numbers = varn::json::Value::array();
    for (int i = 2; i < argc; ++i) numbers.push_back(argv[i]);
    if (numbers.empty()) numbers = {"A1", "B2"};

    auto env = default_wms_environment();
    show("connect", wms_connection(*env->store, env->query.link, owner, "connect", code, "main"));
    show("status", wms_connection(*env->store, env->query.link, owner, "status", std::nullopt, "main"));
    show("wms.query", run_wms_query(
                          *env->store, owner, varn::json::Value{{"mode", "tracking"}, {"numbers", numbers}},
                          [] { return false; }, env->query));
    show("disconnect", wms_connection(*env->store, env->query.link, owner, "disconnect", std::nullopt, "main"));
    return 0;
}
