// Option settings carried by a work order, applied to the running program.
#include <strings.h>

#include <cstdio>
#include <string>

#include "common/app/client_config_flags.h"
#include "common/log/debug.h"

namespace {

// Text shown in place of a secret value.
constexpr const char* masked = "*****";

// Compared case-blind; the "[pntar]" forms are the same options scoped to one tool.
const char* const imulock_family[] = {"imulock",          "[pntar]imulock",         "imulock-weeks",
                                      "[pntar]imulock-weeks", "force-no-imulock", "[pntar]force-no-imulock"};

bool is_imulock(const ustring& name) {
    for (const char* n : imulock_family)
        if (strcasecmp(name.tostr(), n) == 0) return true;
    return false;
}

// text with every occurrence of secret replaced by the mask.
ustring mask(const ustring& text, const ustring& secret) {
    // An empty secret would match everywhere, so the text is returned unchanged. Each search
    // resumes after the inserted mask: with secret "pw", "a=pw b=pw" becomes "a=***** b=*****".
    if (secret.isempty()) return text;
    std::string s = text.tostdstr();
    const std::string v = secret.tostdstr();
    for (size_t at = s.find(v); at != std::string::npos; at = s.find(v, at + strlen(masked)))
        s.replace(at, v.size(), masked);
    return ustring(s);
}

// A flag whose value must not be shown: typed as a password or naming a
// secret option.
bool is_secret(const xml_messagep& e) {
    if (strcasecmp(e->getrawstring(ustring("type")).tostr(), "PASSWORD") == 0) return true;
    return e->defined(ustring("name")) &&
           hiddenstringflag::is_password(uflags::decodeentities(e->getrawstring(ustring("name"))));
}

}  // namespace

// Masks the value currently being applied, so a rejected password is never echoed in error text.
void client_config_flags::error(const ustring& text) { uflags::error(mask(text, applying_secret)); }

bool client_config_flags::parsexml(const xml_messagev& flags, int pidnum, const ustring& dbmsg) {
    if (showdebug != 0) {
        ustring shown = dbmsg;
        for (size_t i = 0; i < flags.size(); ++i) {
            const xml_messagep& e = flags[i];
            if (e.isnull() || !e->defined(ustring("value")) || !is_secret(e)) continue;
            // Both the raw and the entity-decoded forms are masked, since either may appear in the
            // message.
            shown = mask(shown, e->getrawstring(ustring("value")));
            shown = mask(shown, decodeentities(e->getrawstring(ustring("value"))));
        }
        printf("flags: parsing xml string %s'\n", shown.tostr());
    }
    // A bad setting fails the job, never the process.
    const bool keep_exit = exit_on_error;
    exit_on_error = false;
    bool ok = true;
    for (size_t i = 0; i < flags.size(); ++i) {
        const xml_messagep& e = flags[i];
        if (e.isnull()) continue;
        debug::verify(strcasecmp(e->getcommand().tostr(), "flag") == 0, "flags[i]->getcommand() == \"flag\"",
                      __FILE__, __LINE__);
        const bool has_name = e->defined(ustring("name"));
        const ustring name = has_name ? decodeentities(e->getrawstring(ustring("name"))) : ustring();
        // pidnum 0 means every flag applies. A flag carrying another pidnum is skipped, unless it
        // is an imulock option and this job's pid is a filesystem kind.
        const bool imulock = pidnum != 0 && has_name && is_imulock(name);
        const bool forced = imulock && pidtype(pidnum).kind() == pidtype::filesystem;
        if (pidnum != 0 && e->defined(ustring("pidnum")) && e->ilookup(ustring("pidnum")) != pidnum && !forced) {
            if (showdebug != 0)
                printf("flags:  skipping non-applicable flag %d != %d\n", e->ilookup(ustring("pidnum")), pidnum);
            continue;
        }
        const bool secret = is_secret(e);
        const ustring value = e->defined(ustring("value")) ? decodeentities(e->getrawstring(ustring("value")))
                                                           : ustring();
        if (!has_name) {
            ustring image = e->simage(ustring("\n"), false);
            if (secret) image = mask(mask(image, e->getrawstring(ustring("value"))), value);
            printf("Error in flags %s\n", image.tostr());
            continue;
        }
        ustring word = name;
        // Names longer than one byte get "--", so name "retention-type" with value "daily" becomes
        // "--retention-type=daily". Single-character names stay bare.
        if (word.bytelength() > 1 && word.first() != '-') word = ustring("--") + word;
        if (e->defined(ustring("value"))) word = ustring::sprintf("%s=%s", word.tostr(), value.tostr());
        // The secret and the echo mask are set only around this one parse call and cleared right
        // after it.
        if (secret) applying_secret = value;
        mask_echo = secret;
        const int before = errorcount;
        parse(word, ustring(), true);
        mask_echo = false;
        applying_secret = ustring();
        // Success is judged by whether the error count rose, since exit_on_error is off.
        if (errorcount != before) ok = false;
    }
    exit_on_error = keep_exit;
    if (showdebug != 0) printf("parsexml done\n");
    return ok;
}
