// Stand-in for one run of the archiving engine pntar, as far as the engine
// spawner needs one: it shows how it was started and ends as told. It does
// not call back over the control channel yet.
//
// Output on standard output, one line each, in this order:
//   argv <i> <argument>     every argument as received, argv[0] included
//   option <name> <value>   every "--name=value" or "--name" argument, the
//                           value with one enclosing pair of quotes taken
//                           off, as the engine's option parser reads it
// Its own options (it reads them after printing):
//   --standin-sleep=S       sleeps S seconds before it ends (a kill ends it)
//   --standin-exit=N        ends with status N (0 without it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// One enclosing pair of double or single quotes comes off.
std::string unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

int number(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    int exitcode = 0;
    int sleepsecs = 0;
    for (int i = 0; i < argc; ++i) std::printf("argv %d %s\n", i, argv[i]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 2, "--") != 0) continue;
        const std::string::size_type eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string value = eq == std::string::npos ? std::string() : unquote(arg.substr(eq + 1));
        std::printf("option %s %s\n", name.c_str(), value.c_str());
        if (name == "standin-exit") exitcode = number(value);
        if (name == "standin-sleep") sleepsecs = number(value);
    }
    std::fflush(stdout);
    while (sleepsecs > 0) sleepsecs = static_cast<int>(::sleep(static_cast<unsigned>(sleepsecs)));
    return exitcode;
}
