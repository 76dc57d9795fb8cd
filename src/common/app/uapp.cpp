#include "common/app/uapp.h"

namespace {

struct toolrow {
    const char* name;
    bool recognised;  // whether tool_value answers this name
};

// Indexed by uapp::toolnames.
constexpr toolrow tooltable[] = {
    {"", false},           {"", false},          {"pntar", true},          {"pnscan", true},
    {"pnmgr", true},       {"pnmaint", true},    {"rawclient", true},      {"dorn", true},
    {"pnagent", true},     {"pnscc", true},      {"pnrunner", true},       {"pnsql", true},
    {"pnexchange", true},  {"pnoracle", true},   {"keltofs", true},        {"pnndmp", true},
    {"glaszenfs", true},   {"pnlotus", true},    {"pnexchangedb", true},   {"zzzctlpluginzzz", true},
    {"pnvss", true},       {"pnvcbimage", true}, {"pnmoss", true},         {"pnexvss", true},
    {"pnsqlvss", true},    {"pndb2", true},      {"pnvmwfile", true},      {"pncheck", true},
    {"vsrmaint", true},    {"pnmossvss", true},  {"pnexchglr", true},      {"pnmossglr", true},
    {"pnsybase", true},    {"pnupdate", true},   {"pndto", true},          {"pnmsgprint", false},
    {"pnsap", true},       {"backint", false},   {"pnhypervvss", true},    {"pnhypervglr", true},
    {"pnmapi", true},      {"vdrconvey", true},  {"pnwinclusterfs", false}, {"pnqscomm", true},
    {"qsrpncomm", true},   {"pnrepl", true},     {"vmquick", true},        {"vmwsetimage", true},
    {"pnwinvmglr", false}, {"vcsbundle", true},  {"appgauge", true},       {"pnmigrate", true},
    {"pncloud", true},     {"ostackdisk", true}, {"pnsqltlr", true},       {"pntier", true},
    {"pnmsappagent", true},
};
constexpr int ntools = sizeof(tooltable) / sizeof(tooltable[0]);
static_assert(ntools == uapp::tool_pnmsappagent + 1, "one row per tool");

}  // namespace

uapp* uapp::app = nullptr;
RunStage uapp::simple_staging;

uapp::uapp(int argc, char** argv) : argc_(argc), argv_(argv) {}

uapp::~uapp() {
    if (app == this) {
        app = nullptr;
    }
}

RunStage& uapp::staging_object() { return simple_staging; }

RunStage* uapp::staging() { return app != nullptr ? &app->staging_object() : &simple_staging; }

ustring uapp::image(toolnames tool) {
    if (tool < tool_pntar || tool >= ntools) return ustring();
    return ustring(tooltable[tool].name);
}

uapp::toolnames uapp::tool_value(const ustring& path) {
    const ustring name = path.stripdir().stripext();
    for (int t = tool_pntar; t < ntools; ++t) {
        if (tooltable[t].recognised && name == ustring(tooltable[t].name)) return static_cast<toolnames>(t);
    }
    return tool_none;
}
