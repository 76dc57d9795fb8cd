#include "common/strings/encodings.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/records/direlem.h"
#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/xml/xml_message.h"

extern char** environ;

ustring encodings::fspaths_encoding("UTF-8");
ustring encodings::names_encoding("UTF-8");
ustring encodings::env_locale_setting;
ustring encodings::dump_msg;
const char* encodings::locale_tool = "/usr/bin/locale";

namespace {

const char* const utf8name = "UTF-8";

// ---- reading a description --------------------------------------------------

// The root element of an XML text, parsed without ticket capture; its
// attribute values stay in their escaped form. Null when the text is not
// well formed or holds no element.
class xmlroot {
public:
    explicit xmlroot(const ustring& text) : root(new xml_message()) {
        root->parse_ticket = false;
        if (!root->parse(text) || root->getcommand().isempty()) {
            debug::msg("encodings: unreadable description");
            root.free();
        }
    }

    // The stored (escaped) text of the attribute, if the element has it.
    bool lookup(const char* name, ustring& stored) const {
        return root.isdefined() && root->lookup(ustring(name), stored);
    }

    bool find(const char* name, ustring& out) const {
        ustring stored;
        if (!lookup(name, stored)) return false;
        out = xml_message::convert_xmlstring(stored);
        return true;
    }

private:
    xml_messagep root;
};

// Looks up attrname in the description the option gives: inline XML or the
// path of a file holding it.
bool find_encodings(const ustring& option, const char* attrname, ustring& out) {
    if (option.isempty()) return false;
    std::string text(option.tostr(), static_cast<size_t>(option.bytelength()));
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    text = text.substr(b, text.find_last_not_of(' ') - b + 1);

    if (text[0] != '<' || text.find("encodings") == std::string::npos) {
        ustring path(text);
        if (!DIRELEM::queryfileexists(upath(path, upath::kind_unix))) return false;
        fileref disk;
        disk.initdisk(path, true, false);
        ustring content;
        disk.getdata(content);
        if (disk.iserror(filebase::ERRCODE_WARN)) return false;
        text.assign(content.tostr(), static_cast<size_t>(content.bytelength()));
    }
    xmlroot x{ustring(text)};
    return x.find(attrname, out);
}

// Takes attrname from a backup's description into target.
void restore_encoding(const fileref& encodings_xml, const char* attrname, ustring& target) {
    if (encodings_xml.isnull() || encodings_xml.size() == 0) {
        target = utf8name;
        return;
    }
    ustring all;
    encodings_xml.getdata(all);
    xmlroot x(all);
    if (x.find(attrname, target)) return;
    ustring ansi;
    if (x.lookup("codepage-ansi", ansi)) target = ansi;
}

// ---- the environment code set -------------------------------------------------

// Runs the locale tool and returns the code set of its first "charmap=" line;
// note receives how it was found. Empty when the tool gives nothing.
ustring charmap_from_locale_tool(ustring& note) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ustring();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char arg0[] = "locale";
    char arg1[] = "-k";
    char arg2[] = "LC_CTYPE";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, encodings::locale_tool, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return ustring();
    }

    ustring found;
    FILE* f = fdopen(fds[0], "r");
    if (f == nullptr) {
        close(fds[0]);
    } else {
        char line[79];
        while (fgets(line, sizeof line, f) != nullptr) {
            const char* p = strstr(line, "charmap=\"");
            if (p == nullptr) continue;
            note = ustring(std::string("encodings::set_env_locale_cs: found charmap '") + line + "'");
            std::string name(p + 9);
            size_t q = name.rfind('"');
            if (q != std::string::npos) name.resize(q);
            found = ustring(name);
            break;
        }
        // Closing before the tool is done makes its further writes fail,
        // so it ends and can be reaped.
        fclose(f);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return found;
}

}  // namespace

// ---- encodings ----------------------------------------------------------------

ustring encodings::value() const {
    switch (static_cast<int>(entype)) {
    case -1:
        if (!fspaths_encoding.isempty()) return fspaths_encoding;
        break;
    case filesystem:
        if (!names_encoding.isempty()) return names_encoding;
        break;
    default: break;
    }
    return ustring(utf8name);
}

void encodings::set_encodings(const ustring& encodings_option) {
    if (!find_encodings(encodings_option, "fs-paths", fspaths_encoding)) fspaths_encoding = utf8name;
    if (!find_encodings(encodings_option, "names", names_encoding)) names_encoding = utf8name;
}

void encodings::restore_encodings(const ustring& encodings_option, const ustring& /*osname*/,
                                  const fileref& encodings_xml) {
    if (!find_encodings(encodings_option, "fs-paths", fspaths_encoding))
        restore_encoding(encodings_xml, "fs-paths", fspaths_encoding);
    if (!find_encodings(encodings_option, "names", names_encoding))
        restore_encoding(encodings_xml, "names", names_encoding);
}

fileref encodings::state_xml() const {
    xml_messagep x(new xml_message(ustring("encodings")));
    x->enter(ustring("fs-paths"), encodings(fspaths).value());
    x->enter(ustring("names"), encodings(filesystem).value());
    return x->fimage(ustring("\n"), false);
}

ustring encodings::env_locale_cs() {
    if (env_locale_setting.isnull()) set_env_locale_cs(ustring());
    return env_locale_setting;
}

bool encodings::set_env_locale_cs(ustring els) {
    if (!env_locale_setting.isnull()) return false;
    if (!els.isempty()) {
        dump_msg = ustring(std::string("encodings::set_env_locale_cs('") + els.tostr() + "')");
        env_locale_setting = els;
        return false;
    }
    env_locale_setting = charmap_from_locale_tool(dump_msg);
    if (env_locale_setting.isempty()) {
        const char* lang = getenv("LANG");
        std::string l = lang != nullptr ? lang : "";
        dump_msg = ustring("encodings::set_env_locale_cs: using LANG='" + l + "'");
        env_locale_setting = ustring(l);
    }
    // An empty name stays unknown, so the next call detects again.
    if (env_locale_setting.isempty()) env_locale_setting = ustring();
    return !env_locale_setting.isempty();
}

void encodings::debug_dump() {
    if (!dump_msg.isempty()) debug::msg("%s", dump_msg.tostr());
    dump_msg = ustring();
}
