// Body keys of the control channel and of agent messages. Versions 2 and 3
// of a control frame obfuscate the body under one of these keys; the
// protection of a link is TLS, not this cipher. Each key is a setting over
// a built-in default: an environment variable holding 32 hexadecimal
// digits, read once at first use and never logged. A malformed value is
// reported by the variable's name and leaves the key unusable, so that
// enciphered frames are refused rather than sent under a key the peer does
// not hold.
//
// Threads: the first use reads the setting under a once-flag; afterwards
// the key is read-only.
#pragma once

#include <mutex>

class obk_setting {
public:
    obk_setting(const char* envname, const char* defaulthex) : env(envname), dflt(defaulthex) {}
    obk_setting(const obk_setting&) = delete;
    obk_setting& operator=(const obk_setting&) = delete;

    // The 16 key bytes; null when the setting is malformed.
    const unsigned char* bytes() const;
    const char* envname() const { return env; }

    // 32 hexadecimal digits (either case) into out; false otherwise.
    static bool parsehex(const char* text, unsigned char out[16]);

private:
    void load() const;

    const char* env;
    const char* dflt;
    mutable std::once_flag once;
    mutable unsigned char key[16] = {};
    mutable bool usable = false;
};

// The key of control-message bodies: PNORACLE_CTL_KEY.
const obk_setting& ctl_message_obk();
