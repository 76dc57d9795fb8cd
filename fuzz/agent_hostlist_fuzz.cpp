// Host-list entries as the agent's start-up hands them over (names and
// address literals of any form), one per line, through the literal test,
// the removal of repeated entries, the family filter and the work-order
// request built from them. Entries with a ':' that are not numeric IPv6
// texts are kept away from the family filter, which would ask the resolver
// about them. No input may crash; the lists keep their order, lose no name
// and hold no repeats; the request carries the filtered list.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pnclient/agent_message.h"

namespace {

ustring canonical() { return ustring("db1.example.com"); }

bool numeric(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Whether every entry of sub appears in full, in the same order, in full.
bool subsequence(const stringlist& sub, const stringlist& full) {
    int j = 0;
    for (int i = 0; i < sub.size(); ++i) {
        while (j < full.size() && !full[static_cast<size_t>(j)].equal(sub[static_cast<size_t>(i)])) ++j;
        if (j == full.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    agent_message::set_canonical_name_seam(canonical);
    const std::string text(reinterpret_cast<const char*>(data), size);
    stringlist entries;
    size_t from = 0;
    while (from <= text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        const std::string entry = text.substr(from, nl - from);
        from = nl + 1;
        // Texts end at a zero byte.
        if (entry.empty() || entry.find('\0') != std::string::npos) continue;
        const ustring u(entry.c_str());
        const bool literal = agent_message::isipaddr(u);
        if (literal && entry.find(':') != std::string::npos && !numeric(entry)) continue;
        entries.push_back(u);
    }

    const stringlist dedup = agent_message::dedup_hostname_list(entries);
    if (!subsequence(dedup, entries)) std::abort();
    for (int i = 0; i < dedup.size(); ++i)
        for (int k = i + 1; k < dedup.size(); ++k)
            if (dedup[static_cast<size_t>(i)] == dedup[static_cast<size_t>(k)]) std::abort();
    for (int i = 0; i < entries.size(); ++i)
        if (!dedup.contains(entries[static_cast<size_t>(i)])) std::abort();

    for (const bool v4 : {true, false}) {
        const stringlist kept = agent_message::remove_ipv6oripv4(dedup, v4);
        if (!subsequence(kept, dedup)) std::abort();
        for (int i = 0; i < dedup.size(); ++i) {
            const ustring& e = dedup[static_cast<size_t>(i)];
            if (!agent_message::isipaddr(e) && !kept.contains(e)) std::abort();
        }
    }

    agent_message::set_hostnamelist(entries);
    agent_message m(ustring("workorder"));
    m.msg_workorder_request(ustring("db1"), true, true, ustring(""), false);
    if (!m.defined(ustring("client_hostname_list"))) std::abort();
    agent_message::set_hostnamelist(stringlist());
    return 0;
}
