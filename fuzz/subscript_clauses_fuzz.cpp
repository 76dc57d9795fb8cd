// Script hook clauses: a clauses list from the options, one clause per
// line, whatever its bytes, parses without harm; variables only come from
// "env" clauses, never with an empty name or one the loader or a shell
// reads at start-up; a clause read twice changes nothing more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/containers/assoc.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "pnclient/subscript.h"

namespace {

bool sameclauses(const subscript::scripting_clauses& a, const subscript::scripting_clauses& b) {
    return a.description_text.equal(b.description_text) &&
           a.exit_on_error_clause_specified == b.exit_on_error_clause_specified &&
           a.exit_on_error_value == b.exit_on_error_value && a.skip_on_error_value == b.skip_on_error_value &&
           a.stringlist_args == b.stringlist_args && a.use_cscript == b.use_cscript &&
           a.use_cscript_raw == b.use_cscript_raw && a.timeout_seconds == b.timeout_seconds &&
           a.create_stdout_pipe == b.create_stdout_pipe && a.create_stderr_pipe == b.create_stderr_pipe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    stringlist clauses;
    size_t at = 0;
    while (at < in.size()) {
        size_t end = in.find('\n', at);
        if (end == std::string::npos) end = in.size();
        if (end > at) clauses.push_back(ustring(in.substr(at, end - at)));
        at = end + 1;
    }
    subscript::scripting_clauses parsed;
    assoc env;
    const bool known = subscript::parse_scripting_clauses(clauses, parsed, env);
    bool anyenv = false;
    for (int i = 0; i < clauses.size(); ++i) anyenv |= clauses[static_cast<size_t>(i)].hasString(ustring("="));
    if (env.size() > 0 && !anyenv) abort();
    const ortle::vector<ustring> keys = env.keys();
    for (const ustring& k : keys) {
        if (k.isempty() || !subscript::env_name_allowed(k)) abort();
    }
    // Parsing is idempotent: the same list over its own result changes nothing.
    subscript::scripting_clauses again = parsed;
    assoc env2;
    if (subscript::parse_scripting_clauses(clauses, again, env2) != known) abort();
    if (!sameclauses(parsed, again) || env2.size() != env.size()) abort();
    return 0;
}
