// Account option texts: each input line "<option>=<value>" sets one of the
// account options by name (no other option, so no file is ever opened);
// then the account path is completed and the plug-in filter built. A value
// that the enumerated options take shows an image that they take again
// with the same result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/app/flags_account.h"
#include "common/storage/tappconsistenttype.h"
#include "common/storage/tbackuptype.h"
#include "common/storage/tsealstate.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

const char* const names[] = {"id",          "password",    "account",       "catalog-user",
                             "expires",     "retention-type", "pluginid-list", "exclude-pluginid-list",
                             "acntver",     "backup-type", "app-consistent", "seal-state"};

class fuzzaccount : public flags_account {
public:
    fuzzaccount() {
        exit_on_error = false;
        exit_on_help = false;
    }
    void output(const ustring&) override {}
    void error(const ustring&) override { ++errors; }
    int errors = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzaccount f;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const char* name = names[static_cast<unsigned char>(line[0]) % (sizeof names / sizeof names[0])];
        const std::string value = line.substr(1);
        if (value.find('\0') != std::string::npos) continue;
        f.set(ustring(name), ustring(value.c_str()), ustring());
    }
    f.verify_required_acnt_flags();
    pluginidlist list;
    f.parse_pluginid_flags(list);

    // The names of the values the enumerated options hold read back as the
    // same values.
    fuzzaccount g;
    g.set(ustring("backup-type"), tbackuptype(static_cast<unsigned char>(f.backuptype)).image(), ustring());
    g.set(ustring("app-consistent"),
          tappconsistenttype::image(static_cast<tappconsistenttype::atypes>(f.app_consistent)), ustring());
    g.set(ustring("seal-state"), tsealstate::image(static_cast<tsealstate::sealstate>(f.seal_state)), ustring());
    check(g.backuptype == f.backuptype);
    check(g.app_consistent == f.app_consistent);
    check(g.seal_state == f.seal_state);
    check(g.errors == 0);
    return 0;
}
